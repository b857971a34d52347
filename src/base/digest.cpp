// libcrypto's low-level SHA-256: unlike the EVP interface (and the one-shot
// SHA256(), which goes through it) it does not load the library's
// configuration first, which costs a short run more than hashing its input
// (about 2 ms per process).
#define OPENSSL_SUPPRESS_DEPRECATED
#include "base/digest.h"

#include <openssl/sha.h>

std::string Sha256Hex(ByteView bytes) {
    unsigned char md[SHA256_DIGEST_LENGTH];
    SHA256_CTX ctx;
    SHA256_Init(&ctx);
    SHA256_Update(&ctx, bytes.data, bytes.size);
    SHA256_Final(md, &ctx);
    static const char kHex[] = "0123456789abcdef";
    std::string out;
    out.reserve(2 * SHA256_DIGEST_LENGTH);
    for (unsigned char b : md) {
        out += kHex[b >> 4];
        out += kHex[b & 0xF];
    }
    return out;
}
