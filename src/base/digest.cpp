// The one-shot SHA-256 of libcrypto: unlike the EVP interface it does not
// initialise the library's configuration first, which would cost a short run
// more than hashing its input (about 2 ms per process).
#define OPENSSL_SUPPRESS_DEPRECATED
#include "base/digest.h"

#include <openssl/sha.h>

std::string Sha256Hex(ByteView bytes) {
    unsigned char md[SHA256_DIGEST_LENGTH];
    SHA256(bytes.data, bytes.size, md);
    static const char kHex[] = "0123456789abcdef";
    std::string out;
    out.reserve(2 * SHA256_DIGEST_LENGTH);
    for (unsigned char b : md) {
        out += kHex[b >> 4];
        out += kHex[b & 0xF];
    }
    return out;
}
