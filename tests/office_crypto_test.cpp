// Decryption of protected Office files: corpus files against the bytes a peer
// decryptor (msoffcrypto-tool) writes, hand-built standard and agile packages
// for every supported hash and key size, RC4 workbooks built here, and the
// ways a hostile header can be cut, bent or made expensive.
#include <unistd.h>

#include <gtest/gtest.h>

#include <openssl/evp.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "crypto/office_crypto.h"
#include "storage/cfb.h"
#include "support/cfb_builder.h"
#include "support/office_crypto_builder.h"

using namespace cryptofix;
namespace fs = std::filesystem;

namespace {

ByteView V(const std::vector<uint8_t>& v) { return ByteView{v.data(), v.size()}; }

std::string Sha256(const std::vector<uint8_t>& v) {
    unsigned char h[32];
    unsigned int n = 0;
    EVP_Digest(v.data(), v.size(), h, &n, EVP_sha256(), nullptr);
    std::string out;
    char buf[3];
    for (unsigned int i = 0; i < n; ++i) {
        std::snprintf(buf, sizeof buf, "%02x", h[i]);
        out += buf;
    }
    return out;
}

std::vector<uint8_t> ReadFile(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::vector<uint8_t>((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// A root stream of the compound file, by name; false when absent.
bool RootStream(CfbFile& f, std::u16string_view name, std::vector<uint8_t>* out) {
    const uint32_t id = FindCfbChild(f, kCfbRootId, name, kCfbTypeStream);
    return id != kCfbNoStream && ReadCfbStream(f, id, UINT64_MAX, out);
}

// Decrypts a corpus file the way a caller would: the package streams when
// present, else the workbook stream.
CryptoResult DecryptFile(const std::vector<uint8_t>& image, std::u16string_view password) {
    CfbFile f;
    if (OpenCfb(V(image), &f) != CfbOpenError::None) return {};
    std::vector<uint8_t> a, b;
    if (RootStream(f, u"EncryptionInfo", &a)) {
        RootStream(f, u"EncryptedPackage", &b);
        return DecryptOfficePackage(V(a), V(b), password, nullptr);
    }
    if (RootStream(f, u"Workbook", &a)) return DecryptXlsWorkbook(V(a), password, nullptr);
    return {};
}

const fs::path kCorpus = fs::path(TVQ_SHARED_DIR) / "corpus";

struct CorpusCase {
    const char* Path;
    const char16_t* Password;
    CryptoStatus Status;
    CryptoScheme Scheme;
    const char* Sha256;  // of the decrypted package, or of the Workbook stream msoffcrypto-tool writes
};

// Expected digests: tests/support/crypto_reference.sh prints them from
// msoffcrypto-tool's output (whose FILEPASS record is blanked, as ours is).
const CorpusCase kCorpusCases[] = {
    // The default password.
    {"other-cfb/autostart-encrypt-standardpassword.xlsm", kDefaultOfficePassword.data(), CryptoStatus::Decrypted, CryptoScheme::Agile,
     "027079190edb95f58efcaeee96245cd5a748d3f659252a536293fadbc9140efb"},
    {"other-cfb/autostart-encrypt-standardpassword.xlsb", kDefaultOfficePassword.data(), CryptoStatus::Decrypted, CryptoScheme::Agile,
     "dfa502a496833cc6c00631519aeba73120ec97354f8899aa784f7a039a3a9149"},
    {"other-cfb/dde-test-encrypt-standardpassword.xlsb", kDefaultOfficePassword.data(), CryptoStatus::Decrypted, CryptoScheme::Agile,
     "30c74172616134b9785b3bdd015f74c76b836ae1ffd12e7684db70ba3f7c99ff"},
    {"other-cfb/dde-test-encrypt-standardpassword.xlsm", kDefaultOfficePassword.data(), CryptoStatus::Decrypted, CryptoScheme::Agile,
     "dc8f022776e7f44e358cceca0a07895a91d4dfe1d2a3e9698644f6d879c695a1"},
    {"other-cfb/dde-test-encrypt-standardpassword.xlsx", kDefaultOfficePassword.data(), CryptoStatus::Decrypted, CryptoScheme::Agile,
     "4a84abb8fb172f556440e50e8eb9d97f3916d57a77ba1235d688f5fdfa8a2c2e"},
    {"other-cfb/58616.xlsx", kDefaultOfficePassword.data(), CryptoStatus::Decrypted, CryptoScheme::Standard,
     "2f5bc342ad84b8c49f53f1417d541f336cdf398e49c7d6725602108573cf560b"},
    {"other-cfb/protect.xlsx", kDefaultOfficePassword.data(), CryptoStatus::Decrypted, CryptoScheme::Standard,
     "d0cb0996f2dad255e9fe914675419286f049cbd933dd70f51074ed4f32aba42e"},
    {"xls/autostart-encrypt-standardpassword.xls", kDefaultOfficePassword.data(), CryptoStatus::Decrypted, CryptoScheme::Rc4,
     "842be60cc76ee77a1cc349dddd4a0dda3319f8eaa20ee839fdb500ee95dbdc63"},
    {"xls/dde-test-encrypt-standardpassword.xls", kDefaultOfficePassword.data(), CryptoStatus::Decrypted, CryptoScheme::Rc4,
     "f8d6440f4d534142af7056b03e6f4e4ab992c0721885f612b9e92becb2cdbad1"},
    {"xls/50833.xls", kDefaultOfficePassword.data(), CryptoStatus::Decrypted, CryptoScheme::Rc4,
     "1d05ca602b86c5caf9aed3299690ce51fc43f2f8d8964f17a466070efdb884c8"},
    {"xls/TestExcel_2040.xls", kDefaultOfficePassword.data(), CryptoStatus::Decrypted, CryptoScheme::Rc4,
     "46af7cdab1add0e3375ad558583d5c672716f4f7864226489c30524bfa4312e3"},
    {"xls/issue_385.xls", kDefaultOfficePassword.data(), CryptoStatus::Decrypted, CryptoScheme::Rc4,
     "b19abf08137cfeed61ce708cbce36a4595e660a611ccc636234350a65e7f8478"},
    {"xls/protectedsheet-xxx.xls", kDefaultOfficePassword.data(), CryptoStatus::Decrypted, CryptoScheme::Rc4,
     "60c1c4aeaffae2f79430ca147ac90514025a2faf6771e8ea3eb00e88da25a327"},
    // Other passwords, for the CryptoAPI key sizes and standard 4.2 that no
    // default-password file in the corpus has.
    {"doc/bug53475-password-is-solrcell.docx", u"solrcell", CryptoStatus::Decrypted, CryptoScheme::Standard,
     "2ff6f70927616e8e39d81ffddc17ad5980827a0e8f26034d394ea3326287e123"},
    {"xls/Test_git_issue_242_std_rc4_pwd_password.xls", u"password", CryptoStatus::Decrypted, CryptoScheme::Rc4CryptoApi,
     "d7e9a84a47d786b1c0eb8dac78c4dddafdd6d9e32ada79f3d93b677543deb555"},
    {"xls/Test_git_issue_477_crypto_keylength40.xls", u"password", CryptoStatus::Decrypted, CryptoScheme::Rc4CryptoApi,
     "554f0bbecd9fafb4bdc19d39ef79c47876f8da93feac6734f7fcde0b61543a73"},
    {"xls/password_2002_128_strong.xls", u"password", CryptoStatus::Decrypted, CryptoScheme::Rc4CryptoApi,
     "3d2476f5d09bf1a297c599f8970ab9fac86b93896e08ca365f2dfea0d422234f"},
    {"xls/password_2002_40_dss.xls", u"password", CryptoStatus::Decrypted, CryptoScheme::Rc4CryptoApi,
     "36a4ad713e82fc357c1f41ff961bf0ab708687243ca3619218f9731d9b80db58"},
    {"xls/password.xls", u"password", CryptoStatus::Decrypted, CryptoScheme::Rc4,
     "19940b738850612a01a3bc5da7129514570e06536841722d68c1173e7b650e86"},
    // Files protected by another password: the verifier says so.
    {"other-cfb/encrypted.docx", kDefaultOfficePassword.data(), CryptoStatus::WrongPassword, CryptoScheme::Agile, nullptr},
    {"doc/bug53475-password-is-solrcell.docx", kDefaultOfficePassword.data(), CryptoStatus::WrongPassword, CryptoScheme::Standard, nullptr},
    {"xls/password.xls", kDefaultOfficePassword.data(), CryptoStatus::WrongPassword, CryptoScheme::Rc4, nullptr},
    {"xls/rc4cryptoapi_password.xls", kDefaultOfficePassword.data(), CryptoStatus::WrongPassword, CryptoScheme::Rc4CryptoApi, nullptr},
    // What is not decrypted, and why.
    {"xls/xor-encryption-abc.xls", kDefaultOfficePassword.data(), CryptoStatus::Unsupported, CryptoScheme::Xor, nullptr},
    {"damaged/clusterfuzz-testcase-minimized-POIFuzzer-5681320547975168.ppt", kDefaultOfficePassword.data(),
     CryptoStatus::Damaged, CryptoScheme::Agile, nullptr},
};

TEST(OfficeCryptoCorpus, MatchesThePeerDecryptor) {
    if (!fs::is_directory(kCorpus)) GTEST_SKIP() << "no corpus at " << kCorpus;
    for (const CorpusCase& c : kCorpusCases) {
        SCOPED_TRACE(c.Path);
        const std::vector<uint8_t> image = ReadFile(kCorpus / c.Path);
        ASSERT_FALSE(image.empty());
        const CryptoResult r = DecryptFile(image, c.Password);
        EXPECT_EQ(CryptoStatusText(r.Status), std::string(CryptoStatusText(c.Status))) << r.Why;
        EXPECT_EQ(CryptoSchemeText(r.Scheme), std::string(CryptoSchemeText(c.Scheme)));
        if (c.Sha256 != nullptr) EXPECT_EQ(Sha256(r.Bytes), c.Sha256);
        else EXPECT_TRUE(r.Bytes.empty());
    }
}

// The peer decryptor itself, where Debian's python3-msoffcrypto-tool is
// installed (CI installs it): the packages it writes for the default-password
// files are the bytes this tool decrypts.
TEST(OfficeCryptoCorpus, PeerDecryptorRunNow) {
    if (!fs::is_directory(kCorpus)) GTEST_SKIP() << "no corpus at " << kCorpus;
    if (!fs::exists("/usr/bin/msoffcrypto-tool")) GTEST_SKIP() << "msoffcrypto-tool not installed";
    for (const char* path : {"other-cfb/autostart-encrypt-standardpassword.xlsm",
                             "other-cfb/autostart-encrypt-standardpassword.xlsb",
                             "other-cfb/dde-test-encrypt-standardpassword.xlsx"}) {
        SCOPED_TRACE(path);
        const fs::path out = fs::temp_directory_path() / ("tvq-peer-" + std::to_string(getpid()) + ".bin");
        const std::string cmd = "/usr/bin/msoffcrypto-tool -p VelvetSweatshop '" + (kCorpus / path).string() + "' '" +
                                out.string() + "' >/dev/null 2>&1";
        ASSERT_EQ(std::system(cmd.c_str()), 0);
        const std::vector<uint8_t> peer = ReadFile(out);
        fs::remove(out);
        const CryptoResult r = DecryptFile(ReadFile(kCorpus / path), kDefaultOfficePassword);
        ASSERT_EQ(r.Status, CryptoStatus::Decrypted) << r.Why;
        EXPECT_EQ(r.Bytes, peer);
    }
}

// ---- Hand-built packages ----------------------------------------------------

TEST(OfficeCryptoStandard, EveryAesKeySizeAndTheWrongPassword) {
    const std::vector<uint8_t> plain = Pattern(5000, 9);  // not a multiple of 16
    for (uint32_t bits : {128u, 192u, 256u}) {
        SCOPED_TRACE(bits);
        const Encrypted e = Standard(kDefaultOfficePassword, bits, plain);
        CryptoResult r = DecryptOfficePackage(V(e.Info), V(e.Package), kDefaultOfficePassword, nullptr);
        EXPECT_EQ(r.Status, CryptoStatus::Decrypted) << r.Why;
        EXPECT_EQ(r.KeyBits, bits);
        EXPECT_EQ(r.Bytes, plain);
        r = DecryptOfficePackage(V(e.Info), V(e.Package), u"VelvetSweatshoq", nullptr);
        EXPECT_EQ(r.Status, CryptoStatus::WrongPassword);
        EXPECT_TRUE(r.Bytes.empty());
    }
}

TEST(OfficeCryptoAgile, EveryHashAndKeySizeAndTheWrongPassword) {
    struct Row { HashAlg Hash; const char* Name; uint32_t Bits; };
    const Row rows[] = {{HashAlg::Sha1, "SHA1", 128},    {HashAlg::Sha256, "SHA256", 128},
                        {HashAlg::Sha384, "SHA384", 192}, {HashAlg::Sha512, "SHA512", 256},
                        {HashAlg::Sha1, "SHA1", 256}};  // a key longer than the hash: filled up with 0x36
    const std::vector<uint8_t> plain = Pattern(3 * 4096 + 100, 4);  // segments, the last one short
    for (const Row& row : rows) {
        SCOPED_TRACE(row.Name);
        AgileSettings s;
        s.Hash = row.Hash;
        s.HashName = row.Name;
        s.KeyBits = row.Bits;
        s.SpinCount = 1000;
        const Encrypted e = Agile(kDefaultOfficePassword, s, plain);
        CryptoResult r = DecryptOfficePackage(V(e.Info), V(e.Package), kDefaultOfficePassword, nullptr);
        EXPECT_EQ(r.Status, CryptoStatus::Decrypted) << r.Why;
        EXPECT_EQ(r.SpinCount, 1000u);
        EXPECT_EQ(r.Bytes, plain);
        r = DecryptOfficePackage(V(e.Info), V(e.Package), u"velvetsweatshop", nullptr);
        EXPECT_EQ(r.Status, CryptoStatus::WrongPassword);
        EXPECT_TRUE(r.Bytes.empty());
    }
}

// The descriptor is found however it is laid out: comments, single quotes,
// another key encryptor (whose encryptedKey must not be taken) before the
// password one, a keyData-like element nested where it does not count.
TEST(OfficeCryptoAgile, DescriptorLayouts) {
    const std::vector<uint8_t> plain = Pattern(100, 2);
    AgileSettings base;
    base.SpinCount = 10;
    std::vector<AgileSettings> specs(4, base);
    specs[0].Before = "<!-- <keyData saltValue=\"AAAA\"/> -->";
    specs[1].Quote = '\'';
    specs[2].OtherEncryptor =
        "<keyEncryptor uri=\"http://schemas.microsoft.com/office/2006/keyEncryptor/certificate\">"
        "<c:encryptedKey spinCount=\"1\" saltValue=\"AAAAAAAAAAAAAAAAAAAAAA==\"/></keyEncryptor>";
    specs[3].Before = "<other><keyData saltValue=\"AAAA\" keyBits=\"8\"/></other>";
    for (size_t i = 0; i < specs.size(); ++i) {
        SCOPED_TRACE(i);
        const Encrypted e = Agile(kDefaultOfficePassword, specs[i], plain);
        const CryptoResult r = DecryptOfficePackage(V(e.Info), V(e.Package), kDefaultOfficePassword, nullptr);
        EXPECT_EQ(r.Status, CryptoStatus::Decrypted) << r.Why;
        EXPECT_EQ(r.Bytes, plain);
    }
}

// What the descriptor asks for decides: methods not decrypted are said to be
// unsupported, a spin count above the cap stops before any derivation; each
// with the reason the caller puts on its line (values from the file cut and
// kept printable).
TEST(OfficeCryptoAgile, UnsupportedSettingsAndTheSpinCap) {
    const std::vector<uint8_t> plain = Pattern(100, 2);
    struct Row {
        const char* What;
        CryptoStatus Status;
        const char* Why;
        AgileSettings Settings;
    };
    std::vector<Row> rows(8);
    for (Row& r : rows) r.Settings.SpinCount = 10;
    rows[0] = {"DES", CryptoStatus::Unsupported, "unsupported cipher DES with SHA512", rows[0].Settings};
    rows[0].Settings.CipherName = "DES";
    rows[1] = {"CFB chaining", CryptoStatus::Unsupported, "unsupported chaining ChainingModeCFB", rows[1].Settings};
    rows[1].Settings.Chaining = "ChainingModeCFB";
    rows[2] = {"MD5", CryptoStatus::Unsupported, "unsupported cipher AES-192 with MD5", rows[2].Settings};
    rows[2].Settings.HashName = "MD5";
    rows[2].Settings.KeyBits = 192;
    rows[3] = {"spin count above the cap", CryptoStatus::LimitReached, "spin count 1000001 above the limit of 1000000",
               rows[3].Settings};
    rows[3].Settings.SpinText = std::to_string(uint64_t{kDecryptSpinCountLimit} + 1);
    rows[4] = {"spin count past 64 bits", CryptoStatus::LimitReached,
               "spin count 18446744073709551615 above the limit of 1000000", rows[4].Settings};
    rows[4].Settings.SpinText = "99999999999999999999999";
    rows[5] = {"spin count not a number", CryptoStatus::Damaged, "key descriptor lacks a spin count", rows[5].Settings};
    rows[5].Settings.SpinText = "-1";
    rows[6] = {"escape sequence as the cipher", CryptoStatus::Unsupported, "unsupported cipher ?[2J?]0;x? with SHA512",
               rows[6].Settings};
    rows[6].Settings.CipherName = "\x1b[2J\x1b]0;x\x07";
    rows[7] = {"a long cipher name", CryptoStatus::Unsupported,
               "unsupported cipher AAAAAAAAAAAAAAAAAAAAAAAA... with SHA512", rows[7].Settings};
    rows[7].Settings.CipherName = std::string(5000, 'A');
    for (const Row& row : rows) {
        SCOPED_TRACE(row.What);
        const Encrypted e = Agile(kDefaultOfficePassword, row.Settings, plain);
        const CryptoResult r = DecryptOfficePackage(V(e.Info), V(e.Package), kDefaultOfficePassword, nullptr);
        EXPECT_EQ(r.Status, row.Status) << r.Why;
        EXPECT_EQ(r.Why, row.Why);
        EXPECT_TRUE(r.Bytes.empty());
    }
    // The caller's own cap (the fuzz targets') counts like the tool's.
    const Encrypted e = Agile(kDefaultOfficePassword, AgileSettings{}, plain);  // Office's 100,000 rounds
    CryptoLimits low;
    low.SpinCount = 99999;
    const CryptoResult r = DecryptOfficePackage(V(e.Info), V(e.Package), kDefaultOfficePassword, nullptr, low);
    EXPECT_EQ(r.Status, CryptoStatus::LimitReached);
    EXPECT_EQ(r.SpinCount, 100000u);
}

// The size field is untrusted: a package stream shorter than it claims gives
// what it holds and says so; the output limit keeps the first bytes and says so.
TEST(OfficeCryptoPackage, ClaimedSizeAndOutputLimit) {
    const std::vector<uint8_t> plain = Pattern(9000, 5);
    AgileSettings s;
    s.SpinCount = 10;
    const Encrypted agile = Agile(kDefaultOfficePassword, s, plain);
    const Encrypted standard = Standard(kDefaultOfficePassword, 128, plain);
    for (const Encrypted* e : {&agile, &standard}) {
        std::vector<uint8_t> pkg = e->Package;
        pkg[7] = 0x7F;  // claims some 2^62 bytes
        CryptoResult r = DecryptOfficePackage(V(e->Info), V(pkg), kDefaultOfficePassword, nullptr);
        EXPECT_EQ(r.Status, CryptoStatus::Decrypted) << r.Why;
        EXPECT_TRUE(r.ShortData);
        ASSERT_EQ(r.Bytes.size(), 9008u);  // every whole block the stream holds
        EXPECT_TRUE(std::equal(plain.begin(), plain.end(), r.Bytes.begin()));

        pkg.assign(e->Package.begin(), e->Package.end() - 20);  // cut inside the last block
        r = DecryptOfficePackage(V(e->Info), V(pkg), kDefaultOfficePassword, nullptr);
        EXPECT_TRUE(r.ShortData);
        EXPECT_EQ(r.Bytes, std::vector<uint8_t>(plain.begin(), plain.begin() + 8976));

        CryptoLimits limits;
        limits.OutputBytes = 4097;
        r = DecryptOfficePackage(V(e->Info), V(e->Package), kDefaultOfficePassword, nullptr, limits);
        EXPECT_EQ(r.Status, CryptoStatus::LimitReached);
        EXPECT_EQ(r.Bytes, std::vector<uint8_t>(plain.begin(), plain.begin() + 4097));

        r = DecryptOfficePackage(V(e->Info), ByteView{e->Package.data(), 7}, kDefaultOfficePassword, nullptr);
        EXPECT_EQ(r.Status, CryptoStatus::Damaged);
    }
}

// Every cut of a valid header, and single-byte damage to each fixed field,
// gives a reason, never plain bytes (and never a crash under the sanitizers).
TEST(OfficeCryptoPackage, CutAndBentHeaders) {
    const std::vector<uint8_t> plain = Pattern(64, 1);
    AgileSettings s;
    s.SpinCount = 3;
    const Encrypted agile = Agile(kDefaultOfficePassword, s, plain);
    const Encrypted standard = Standard(kDefaultOfficePassword, 128, plain);
    CryptoLimits fast;
    fast.SpinCount = 1000;  // standard stops before its 50,000 rounds: each cut stays cheap
    // The descriptor's closing tags are not needed once the password key is read.
    const std::string agileText(agile.Info.begin(), agile.Info.end());
    const size_t keyEnd = agileText.find("/></keyEncryptor>") + 2;
    for (const Encrypted* e : {&agile, &standard}) {
        for (size_t n = 0; n < e->Info.size(); ++n) {
            const CryptoResult r = DecryptOfficePackage(ByteView{e->Info.data(), n}, V(e->Package),
                                                        kDefaultOfficePassword, nullptr, fast);
            if (e == &agile && n >= keyEnd) {
                ASSERT_EQ(r.Bytes, plain) << n;
                continue;
            }
            ASSERT_NE(r.Status, CryptoStatus::Decrypted) << n;
            ASSERT_FALSE(r.Why.empty()) << n;
            ASSERT_TRUE(r.Bytes.empty());
        }
    }
    struct Bend { size_t At; uint8_t Value; CryptoStatus Status; const char* Why; };
    const Bend bends[] = {
        {0, 5, CryptoStatus::Unsupported, "unknown encryption version 5.2"},
        {2, 3, CryptoStatus::Unsupported, "unsupported extensible encryption (an external provider)"},
        {8, 0xFF, CryptoStatus::Damaged, "encryption header size out of range"},
        {4, 0x34, CryptoStatus::Unsupported, "unsupported extensible encryption (an external provider)"},
        {12, 0x34, CryptoStatus::Unsupported, "unsupported extensible encryption (an external provider)"},
        {12, 0x04, CryptoStatus::Unsupported, "unsupported standard encryption without AES"},
        {21, 0x68, CryptoStatus::Unsupported, "unsupported cipher 0x680E with SHA-1"},
        {24, 0x0C, CryptoStatus::Unsupported, "unsupported cipher AES-128 with SHA-256"},
        {28, 0xC0, CryptoStatus::Damaged, "key size does not match the cipher"},
        {62, 0x0F, CryptoStatus::Damaged, "verifier salt size is not 16"},
        {70, 0x00, CryptoStatus::WrongPassword, "wrong password"},  // the salt
    };
    for (const Bend& b : bends) {
        SCOPED_TRACE(b.Why);
        std::vector<uint8_t> info = standard.Info;
        ASSERT_NE(info[b.At], b.Value);
        info[b.At] = b.Value;
        const CryptoResult r = DecryptOfficePackage(V(info), V(standard.Package), kDefaultOfficePassword, nullptr);
        EXPECT_EQ(r.Status, b.Status) << r.Why;
        EXPECT_EQ(r.Why, b.Why);
    }
    // A descriptor above its limit is refused before it is scanned.
    std::vector<uint8_t> big = agile.Info;
    big.resize(8 + size_t{kEncryptionXmlLimit} + 1, ' ');
    EXPECT_EQ(DecryptOfficePackage(V(big), V(agile.Package), kDefaultOfficePassword, nullptr).Status, CryptoStatus::LimitReached);
}

// ---- Workbook streams ---------------------------------------------------------

// A workbook with every kind of record the walk treats apart, and records that
// cross the 1024-byte key blocks.
std::vector<uint8_t> PlainWorkbook(const std::vector<uint8_t>& filePass) {
    std::vector<uint8_t> s;
    Record(s, 0x0809, Bof());
    Record(s, 0x002F, filePass);
    Record(s, 0x00E1, Pattern(2, 1));       // InterfaceHdr
    Record(s, 0x0194, Pattern(10, 2));      // UsrExcl
    Record(s, 0x0195, Pattern(12, 3));      // FileLock
    Record(s, 0x0196, Pattern(8, 4));       // RRDInfo
    Record(s, 0x0138, Pattern(20, 5));      // RRDHead
    Record(s, 0x0085, Pattern(14, 6));      // BoundSheet8
    Record(s, 0x00FC, Pattern(3000, 7));    // SST: crosses two key blocks
    for (uint8_t i = 0; i < 40; ++i) Record(s, 0x0203, Pattern(14 + i, i));
    Record(s, 0x000A, {});
    Record(s, 0x0809, Bof());               // a second substream: still encrypted by position
    Record(s, 0x0208, Pattern(1500, 8));
    Record(s, 0x000A, {});
    return s;
}

TEST(XlsCrypto, Rc4WorkbookRoundTrip) {
    const Rc4Setup setup = Rc4FilePass(kDefaultOfficePassword);
    const std::vector<uint8_t> plain = PlainWorkbook(setup.FilePass);
    std::vector<uint8_t> enc = plain;
    EncryptWorkbook(setup, enc);
    ASSERT_NE(enc, plain);

    CryptoResult r = DecryptXlsWorkbook(V(enc), kDefaultOfficePassword, nullptr);
    ASSERT_EQ(r.Status, CryptoStatus::Decrypted) << r.Why;
    EXPECT_EQ(r.Scheme, CryptoScheme::Rc4);
    std::vector<uint8_t> want = plain;
    const size_t fp = 20;  // FILEPASS follows the 20-byte BOF: blanked, its size kept
    for (size_t i = fp; i < fp + 4 + setup.FilePass.size(); ++i)
        if (i != fp + 2 && i != fp + 3) want[i] = 0;
    EXPECT_EQ(r.Bytes, want);
    EXPECT_FALSE(r.ShortData);

    r = DecryptXlsWorkbook(V(enc), u"password", nullptr);
    EXPECT_EQ(r.Status, CryptoStatus::WrongPassword);
    EXPECT_TRUE(r.Bytes.empty());

    // Cut inside the last record: what is there is decrypted, and said to be short.
    enc.assign(enc.begin(), enc.end() - 700);
    r = DecryptXlsWorkbook(V(enc), kDefaultOfficePassword, nullptr);
    EXPECT_EQ(r.Status, CryptoStatus::Decrypted);
    EXPECT_TRUE(r.ShortData);
    EXPECT_TRUE(std::equal(r.Bytes.begin(), r.Bytes.end(), want.begin()));

    CryptoLimits limits;
    limits.OutputBytes = 2000;
    r = DecryptXlsWorkbook(V(enc), kDefaultOfficePassword, nullptr, limits);
    EXPECT_EQ(r.Status, CryptoStatus::LimitReached);
    EXPECT_TRUE(std::equal(r.Bytes.begin(), r.Bytes.end(), want.begin()));
    EXPECT_EQ(r.Bytes.size(), 2000u);
}

TEST(XlsCrypto, FilePassKindsAndDamage) {
    const Rc4Setup setup = Rc4FilePass(kDefaultOfficePassword);
    struct Row { const char* What; std::vector<uint8_t> Stream; CryptoStatus Status; };
    std::vector<Row> rows;
    std::vector<uint8_t> s;
    Record(s, 0x0809, Bof());
    Record(s, 0x0042, {0xE4, 0x04});
    Record(s, 0x000A, {});
    Record(s, 0x002F, setup.FilePass);  // after the globals' EOF: not this workbook's
    rows.push_back({"no FILEPASS", s, CryptoStatus::NotEncrypted});
    s.clear();
    Record(s, 0x0809, Bof());
    Record(s, 0x002F, {0, 0, 0x34, 0x12, 0x78, 0x56});
    rows.push_back({"XOR", s, CryptoStatus::Unsupported});
    s.clear();
    Record(s, 0x0809, Bof());
    Record(s, 0x002F, {1, 0, 4, 0, 4, 0});
    rows.push_back({"agile in FILEPASS", s, CryptoStatus::Unsupported});
    s.clear();
    Record(s, 0x0042, {0xE4, 0x04});
    Record(s, 0x002F, setup.FilePass);  // no BOF opened a globals substream: not a FILEPASS of this workbook
    rows.push_back({"no BOF", s, CryptoStatus::NotEncrypted});
    s.clear();
    std::vector<uint8_t> biff5 = Bof();
    biff5[1] = 0x05;
    Record(s, 0x0809, biff5);
    Record(s, 0x002F, {0x34, 0x12, 0x78, 0x56});
    rows.push_back({"BIFF5", s, CryptoStatus::Unsupported});
    s.clear();
    Record(s, 0x0809, Bof());
    Put16(s, 0x002F);
    Put16(s, 200);  // longer than the stream
    Append(s, setup.FilePass);
    rows.push_back({"FILEPASS past the end", s, CryptoStatus::Damaged});
    for (size_t n = 0; n < setup.FilePass.size(); ++n) {
        std::vector<uint8_t> cut;
        Record(cut, 0x0809, Bof());
        Record(cut, 0x002F, std::vector<uint8_t>(setup.FilePass.begin(), setup.FilePass.begin() + static_cast<long>(n)));
        rows.push_back({"cut FILEPASS", cut, CryptoStatus::Damaged});
    }
    for (const Row& row : rows) {
        SCOPED_TRACE(row.What);
        const CryptoResult r = DecryptXlsWorkbook(V(row.Stream), kDefaultOfficePassword, nullptr);
        EXPECT_EQ(r.Status, row.Status) << r.Why;
        EXPECT_FALSE(r.Why.empty());
        EXPECT_TRUE(r.Bytes.empty());
        // Detection reads the same record the same way.
        FilePass fp;
        EXPECT_EQ(FindFilePass(V(row.Stream), &fp), row.Status != CryptoStatus::NotEncrypted);
        EXPECT_EQ(fp.Scheme, r.Scheme);
    }
}

// CryptoAPI RC4 workbooks of each key size round-trip like RC4 ones; a
// 40-bit key is used as 128 bits filled with zeros.
TEST(XlsCrypto, CryptoApiWorkbookRoundTrip) {
    for (uint32_t bits : {40u, 56u, 128u}) {
        SCOPED_TRACE(bits);
        const Rc4Setup setup = Rc4CryptoApiFilePass(kDefaultOfficePassword, bits);
        const std::vector<uint8_t> plain = PlainWorkbook(setup.FilePass);
        std::vector<uint8_t> enc = plain;
        EncryptWorkbook(setup, enc);
        CryptoResult r = DecryptXlsWorkbook(V(enc), kDefaultOfficePassword, nullptr);
        ASSERT_EQ(r.Status, CryptoStatus::Decrypted) << r.Why;
        EXPECT_EQ(r.Scheme, CryptoScheme::Rc4CryptoApi);
        EXPECT_EQ(r.KeyBits, bits);
        std::vector<uint8_t> want = plain;
        for (size_t i = 20; i < 24 + setup.FilePass.size(); ++i)
            if (i != 22 && i != 23) want[i] = 0;
        EXPECT_EQ(r.Bytes, want);
        r = DecryptXlsWorkbook(V(enc), u"password", nullptr);
        EXPECT_EQ(r.Status, CryptoStatus::WrongPassword);
        EXPECT_EQ(r.Why, "wrong password");
    }
}

// ---- The run's key-derivation budget ----------------------------------------------

// One encrypted object of each kind, and what deriving its key costs.
struct BudgetCase {
    const char* Kind;
    uint64_t Rounds;
    std::vector<uint8_t> Info, Data;  // Info empty: Data is a workbook stream
};

std::vector<uint8_t> EncryptedWorkbook(const Rc4Setup& setup) {
    std::vector<uint8_t> s;
    Record(s, 0x0809, Bof());
    Record(s, 0x002F, setup.FilePass);
    Record(s, 0x003C, Pattern(200, 6));
    EncryptWorkbook(setup, s);
    return s;
}

CryptoResult DecryptCase(const BudgetCase& c, KeyDerivationBudget* budget, std::u16string_view pw = kDefaultOfficePassword) {
    if (c.Info.empty()) return DecryptXlsWorkbook(V(c.Data), pw, budget);
    return DecryptOfficePackage(V(c.Info), V(c.Data), pw, budget);
}

std::vector<BudgetCase> BudgetCases() {
    AgileSettings s;
    s.SpinCount = 1000;
    const Encrypted agile = Agile(kDefaultOfficePassword, s, Pattern(300, 1));
    const Encrypted standard = Standard(kDefaultOfficePassword, 128, Pattern(300, 1));
    return {
        {"standard: 50,000 rounds and 4 more hashes", 50004, standard.Info, standard.Package},
        {"agile: the spin count and the first hash", 1001, agile.Info, agile.Package},
        {"rc4: two MD5 hashes", 2, {}, EncryptedWorkbook(Rc4FilePass(kDefaultOfficePassword))},
        {"cryptoapi rc4: one SHA-1 hash", 1, {}, EncryptedWorkbook(Rc4CryptoApiFilePass(kDefaultOfficePassword, 128))},
    };
}

// Every derivation draws its rounds from the budget; one the rest cannot pay
// for is refused whole (nothing drawn) and says so.
TEST(KeyDerivationBudget, EveryDerivationDrawsItsRounds) {
    for (const BudgetCase& c : BudgetCases()) {
        SCOPED_TRACE(c.Kind);
        KeyDerivationBudget budget;
        budget.RoundsLeft = c.Rounds - 1;
        CryptoResult r = DecryptCase(c, &budget);
        EXPECT_EQ(r.Status, CryptoStatus::LimitReached);
        EXPECT_EQ(r.Why, "key derivation limit reached");
        EXPECT_TRUE(r.Bytes.empty());
        EXPECT_TRUE(budget.Exhausted);
        EXPECT_EQ(budget.RoundsLeft, c.Rounds - 1);
        EXPECT_EQ(budget.Derivations, 0u);

        budget = KeyDerivationBudget{};
        budget.RoundsLeft = c.Rounds;
        r = DecryptCase(c, &budget);
        EXPECT_EQ(r.Status, CryptoStatus::Decrypted) << r.Why;
        EXPECT_EQ(budget.RoundsLeft, 0u);
        EXPECT_FALSE(budget.Exhausted);
    }
}

// A descriptor tried before in the run (same password, salt, spin count,
// hash and key size) is answered from the cache, with the same bytes; any
// difference derives again. The cache keeps its first entries up to its limit.
TEST(KeyDerivationBudget, RepeatedDescriptorsDeriveOnce) {
    KeyDerivationBudget budget;
    uint64_t spent = 0;
    for (const BudgetCase& c : BudgetCases()) {
        SCOPED_TRACE(c.Kind);
        const CryptoResult first = DecryptCase(c, &budget);
        const uint64_t left = budget.RoundsLeft, hits = budget.CacheHits;
        const CryptoResult again = DecryptCase(c, &budget);
        ASSERT_EQ(first.Status, CryptoStatus::Decrypted) << first.Why;
        EXPECT_EQ(again.Bytes, first.Bytes);
        EXPECT_EQ(budget.RoundsLeft, left);
        EXPECT_EQ(budget.CacheHits, hits + 1);
        spent += c.Rounds;
        // Another password is another descriptor.
        EXPECT_EQ(DecryptCase(c, &budget, u"password").Status, CryptoStatus::WrongPassword);
        spent += c.Rounds;
        EXPECT_EQ(budget.RoundsLeft, kKeyDerivationRunLimit - spent);
    }
    EXPECT_EQ(budget.Derivations, 8u);
    EXPECT_EQ(budget.Cache.size(), 8u);

    // Other salts: as many new entries as the cache has room for.
    std::vector<std::vector<uint8_t>> books;
    for (uint32_t i = 0; i < kKeyDerivationCacheLimit; ++i)
        books.push_back(EncryptedWorkbook(Rc4FilePass(kDefaultOfficePassword, static_cast<uint8_t>(100 + i))));
    for (const std::vector<uint8_t>& b : books)
        ASSERT_EQ(DecryptXlsWorkbook(V(b), kDefaultOfficePassword, &budget).Status, CryptoStatus::Decrypted);
    EXPECT_EQ(budget.Cache.size(), size_t{kKeyDerivationCacheLimit});
    const uint64_t derivations = budget.Derivations;
    DecryptXlsWorkbook(V(books.front()), kDefaultOfficePassword, &budget);  // remembered
    EXPECT_EQ(budget.Derivations, derivations);
    DecryptXlsWorkbook(V(books.back()), kDefaultOfficePassword, &budget);  // came after the cache was full
    EXPECT_EQ(budget.Derivations, derivations + 1);
}

}  // namespace
