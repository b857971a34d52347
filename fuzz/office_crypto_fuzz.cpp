// OOXML package decryption on arbitrary bytes: the first byte's low bits say
// how many of the next bytes (times 64) form the EncryptionInfo stream, the
// rest is the EncryptedPackage stream. The spin count is capped at 64 so that
// agile inputs reach the package (standard encryption's fixed 50,000 rounds
// stop at the cap); the output at 64 KiB. Each input is decrypted three times
// with one small key-derivation budget: the second time must take the
// derivation from the budget's cache and end as the first did; the third,
// with another password, is refused when the budget cannot pay, and says so. Beyond the sanitizers it checks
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
    // 100 rounds pay for one capped agile derivation (at most 65 rounds): the
    // same call again takes it from the cache, another password may not fit.
    KeyDerivationBudget budget;
    budget.RoundsLeft = 100;
    const CryptoResult r = DecryptOfficePackage(info, package, kDefaultOfficePassword, &budget, limits);
    const CryptoResult again = DecryptOfficePackage(info, package, kDefaultOfficePassword, &budget, limits);
    if (again.Status != r.Status || again.Bytes != r.Bytes) Broken("a remembered derivation changed the result");
    const CryptoResult other = DecryptOfficePackage(info, package, u"other", &budget, limits);
    if (budget.Exhausted != (other.Why == "key derivation limit reached")) Broken("a refusal not said, or said wrongly");
    if (!r.Bytes.empty() && r.Status != CryptoStatus::Decrypted && r.Status != CryptoStatus::LimitReached)
        Broken("bytes with a failure");
    if (r.Bytes.size() > limits.OutputBytes || r.Bytes.size() > package.size) Broken("more bytes than allowed");
    if (r.Status == CryptoStatus::Decrypted && r.Bytes.size() > r.ClaimedSize) Broken("more bytes than claimed");
    if (r.Status != CryptoStatus::Decrypted && r.Why.empty()) Broken("no reason");
    if (budget.Cache.size() > kKeyDerivationCacheLimit) Broken("cache past its limit");
    return 0;
}
