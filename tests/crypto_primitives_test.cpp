// The primitives under the decryptors: RC4 against RFC 6229's vectors, and
// the promise that decrypting never brings a second libcrypto (or any
// OpenSSL provider module) into the process.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include "crypto/crypto_primitives.h"
#include "crypto/office_crypto.h"
#include "crypto/rc4.h"
#include "support/office_crypto_builder.h"

namespace {

std::vector<uint8_t> FromHex(const char* hex) {
    std::vector<uint8_t> out;
    unsigned v = 0;
    for (int n = 0; std::sscanf(hex, " %2x%n", &v, &n) == 1; hex += n) out.push_back(static_cast<uint8_t>(v));
    return out;
}

// RFC 6229, section 2: the key stream of the keys 01 02 03 ... of each
// length, 16 bytes at several offsets, the last ones past the 4096th byte.
struct Rc4Vector {
    size_t KeyBytes;
    uint32_t Offset;
    const char* Stream;
};

const Rc4Vector kRfc6229[] = {
    {5, 0, "b2 39 63 05 f0 3d c0 27 cc c3 52 4a 0a 11 18 a8"},
    {5, 0x3f0, "45 12 90 48 e6 a0 ed 0b 56 b4 90 33 8f 07 8d a5"},
    {5, 0xbf0, "f2 e3 0f 9b d1 02 ec bf 75 aa ad e9 bc 35 c4 3c"},
    {5, 0xff0, "06 83 26 a2 11 84 16 d2 1f 9d 04 b2 cd 1c a0 50"},
    {5, 0x1000, "ff 25 b5 89 95 99 67 07 e5 1f bd f0 8b 34 d8 75"},
    {7, 0, "29 3f 02 d4 7f 37 c9 b6 33 f2 af 52 85 fe b4 6b"},
    {7, 0x5f0, "d2 aa 90 2b d4 2d 0d 7c fd 34 0c d4 58 10 52 9f"},
    {7, 0x1000, "e7 4b 0b 97 31 22 7f d3 7c 0e c0 8a 47 dd d8 b8"},
    {8, 0, "97 ab 8a 1b f0 af b9 61 32 f2 f6 72 58 da 15 a8"},
    {8, 0x7f0, "0a 01 27 ab b4 44 84 b9 fb ef 5a bc ae 1b 57 9f"},
    {8, 0x1000, "3f b4 6e 2c 8f 0f 06 8e dc e8 cd cd 7d fc 58 62"},
    {10, 0, "ed e3 b0 46 43 e5 86 cc 90 7d c2 18 51 70 99 02"},
    {10, 0xc00, "7e 82 cb ab fc 95 38 1b 08 09 98 44 21 29 c2 f8"},
    {10, 0x1000, "08 b6 be 45 12 4a 43 e2 eb 77 95 3f 84 dc 85 53"},
    {16, 0, "9a c7 cc 9a 60 9d 1e f7 b2 93 28 99 cd e4 1b 97"},
    {16, 0xf0, "06 59 02 e4 b6 20 f6 cc 36 c8 58 9f 66 43 2f 2b"},
    {16, 0x400, "bd f0 32 4e 60 83 dc c6 d3 ce dd 3c a8 c5 3c 16"},
    {16, 0xff0, "ff 38 26 5c 16 42 c1 ab e8 d3 c2 fe 5e 57 2b f8"},
    {16, 0x1000, "a3 6a 4c 30 1a e8 ac 13 61 0c cb c1 22 56 ca cc"},
    {24, 0, "05 95 e5 7f e5 f0 bb 3c 70 6e da c8 a4 b2 db 11"},
    {24, 0x800, "88 a2 18 b6 e2 ec e1 e6 24 6d 44 c7 59 d1 9b 10"},
    {24, 0x1000, "3c b0 f3 b5 02 0a 98 b8 2a f9 fe 15 44 84 a1 68"},
    {32, 0, "ea a6 bd 25 88 0b f9 3d 3f 5d 1e 4c a2 61 1d 91"},
    {32, 0x2f0, "87 08 4b 3b a7 00 ba de 95 56 10 67 27 45 b3 74"},
    {32, 0x1000, "f3 e4 c0 a2 e0 2d 1d 01 f7 f0 a7 46 18 af 2b 48"},
};

std::vector<uint8_t> CountingKey(size_t n) {
    std::vector<uint8_t> key(n);
    for (size_t i = 0; i < n; ++i) key[i] = static_cast<uint8_t>(i + 1);
    return key;
}

TEST(Rc4, Rfc6229Vectors) {
    constexpr size_t kLength = 0x1010;
    for (const Rc4Vector& v : kRfc6229) {
        SCOPED_TRACE(std::to_string(v.KeyBytes * 8) + " bits at " + std::to_string(v.Offset));
        const std::vector<uint8_t> key = CountingKey(v.KeyBytes);
        std::vector<uint8_t> stream(kLength);
        ASSERT_TRUE(Rc4Stream(key.data(), key.size(), stream.data(), stream.size()));
        EXPECT_EQ(std::vector<uint8_t>(stream.begin() + v.Offset, stream.begin() + v.Offset + 16), FromHex(v.Stream));

        // The state carries over between calls: the stream made in uneven
        // pieces is the same stream.
        Rc4State st;
        Rc4Init(&st, key.data(), key.size());
        std::vector<uint8_t> pieces(kLength, 0);
        size_t at = 0;
        for (size_t step = 1; at < kLength; step = step * 3 + 1) {
            const size_t n = std::min(step, kLength - at);
            Rc4Apply(&st, pieces.data() + at, n);
            at += n;
        }
        EXPECT_EQ(pieces, stream);
    }
    uint8_t out[4];
    const std::vector<uint8_t> longKey(257, 1);
    EXPECT_FALSE(Rc4Stream(longKey.data(), 0, out, 4));
    EXPECT_FALSE(Rc4Stream(longKey.data(), 257, out, 4));
}

// Every file mapped into the process whose name holds `part`.
std::set<std::string> MappedFiles(const std::string& part) {
    std::set<std::string> files;
    std::ifstream maps("/proc/self/maps");
    std::string line;
    while (std::getline(maps, line)) {
        const size_t slash = line.find('/');
        if (slash != std::string::npos && line.find(part, slash) != std::string::npos) files.insert(line.substr(slash));
    }
    return files;
}

// After RC4 and CryptoAPI RC4 workbooks and an AES package were decrypted,
// the process holds at most the libcrypto it was linked with (none when the
// static archive is linked in) and no provider module.
TEST(CryptoLibrary, DecryptionLoadsNoSecondLibcrypto) {
    using namespace cryptofix;
    for (const Rc4Setup& setup : {Rc4FilePass(kDefaultOfficePassword), Rc4CryptoApiFilePass(kDefaultOfficePassword, 128)}) {
        std::vector<uint8_t> book;
        Record(book, 0x0809, Bof());
        Record(book, 0x002F, setup.FilePass);
        Record(book, 0x003C, Pattern(100, 1));
        EncryptWorkbook(setup, book);
        const CryptoResult r = DecryptXlsWorkbook(ByteView{book.data(), book.size()}, kDefaultOfficePassword, nullptr);
        ASSERT_EQ(r.Status, CryptoStatus::Decrypted) << r.Why;
    }
    AgileSettings s;
    s.SpinCount = 10;
    const Encrypted e = Agile(kDefaultOfficePassword, s, Pattern(5000, 2));
    const CryptoResult r = DecryptOfficePackage(ByteView{e.Info.data(), e.Info.size()},
                                                ByteView{e.Package.data(), e.Package.size()}, kDefaultOfficePassword,
                                                nullptr);
    ASSERT_EQ(r.Status, CryptoStatus::Decrypted) << r.Why;

    const std::set<std::string> libcrypto = MappedFiles("libcrypto");
#ifdef TVQ_LIBCRYPTO_STATIC
    EXPECT_TRUE(libcrypto.empty()) << *libcrypto.begin();
#else
    EXPECT_LE(libcrypto.size(), 1u);
#endif
    const std::set<std::string> modules = MappedFiles("ossl-modules");
    EXPECT_TRUE(modules.empty()) << *modules.begin();
}

}  // namespace
