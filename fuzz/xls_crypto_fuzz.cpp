// Workbook stream decryption on arbitrary bytes (the whole input is the
// Workbook stream), with the output capped at 64 KiB. Beyond the sanitizers
// it checks that the result keeps the stream's length (or the cap), that
// plain bytes come only with a decrypted (or cut) result, and that every
// failure gives its reason.
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "crypto/office_crypto.h"

namespace {

[[noreturn]] void Broken(const char* what) {
    std::fprintf(stderr, "workbook decryption: %s\n", what);
    std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    CryptoLimits limits;
    limits.OutputBytes = 64 * 1024;
    const CryptoResult r = DecryptXlsWorkbook(ByteView{data, size}, kDefaultOfficePassword, nullptr, limits);
    if (r.Status == CryptoStatus::Decrypted && r.Bytes.size() != size) Broken("length changed");
    if (r.Status == CryptoStatus::LimitReached && r.Bytes.size() != limits.OutputBytes) Broken("cut at the wrong length");
    if (!r.Bytes.empty() && r.Status != CryptoStatus::Decrypted && r.Status != CryptoStatus::LimitReached)
        Broken("bytes with a failure");
    if (r.Status != CryptoStatus::Decrypted && r.Why.empty()) Broken("no reason");
    return 0;
}
