// OOXML package decryption on arbitrary bytes: the first byte's low bits say
// how many of the next bytes (times 64) form the EncryptionInfo stream, the
// rest is the EncryptedPackage stream. The spin count is capped at 64 so that
// agile inputs reach the package (standard encryption's fixed 50,000 rounds
// stop at the cap); the output at 64 KiB. Beyond the sanitizers it checks
// that plain bytes come only with a decrypted (or cut) result and never
// exceed the package stream or the output cap.
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "crypto/office_crypto.h"

namespace {

[[noreturn]] void Broken(const char* what) {
    std::fprintf(stderr, "package decryption: %s\n", what);
    std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    size_t infoLen = size_t{data[0]} * 64;
    const ByteView rest{data + 1, size - 1};
    if (infoLen > rest.size) infoLen = rest.size;
    const ByteView info{rest.data, infoLen};
    const ByteView package{rest.data + infoLen, rest.size - infoLen};
    CryptoLimits limits;
    limits.SpinCount = 64;
    limits.OutputBytes = 64 * 1024;
    const CryptoResult r = DecryptOfficePackage(info, package, kDefaultOfficePassword, limits);
    if (!r.Bytes.empty() && r.Status != CryptoStatus::Decrypted && r.Status != CryptoStatus::LimitReached)
        Broken("bytes with a failure");
    if (r.Bytes.size() > limits.OutputBytes || r.Bytes.size() > package.size) Broken("more bytes than allowed");
    if (r.Status == CryptoStatus::Decrypted && r.Bytes.size() > r.ClaimedSize) Broken("more bytes than claimed");
    if (r.Why == nullptr) Broken("no reason");
    return 0;
}
