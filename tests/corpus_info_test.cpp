// INFO mode against the real-world corpus: every listed element of every
// clean compound file, and every VBA module text, must agree with the
// reference tables in corpus/reference/ (see its README.md).
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "report/console_sink.h"
#include "report/console_sink.h"
#include "storage/info_listing.h"
#include "support/folder_marker.h"
#include "support/run_tool.h"
#include "support/sha256.h"

namespace fs = std::filesystem;

namespace {

// Root of the corpus; the reference tables lie under reference/ and each file's name is resolved
// relative to this root.
const fs::path kCorpus = fs::path(TVQ_SHARED_DIR) / "corpus";

// ---- A small reader for the reference's JSON lines ---------------------

struct Json {
    // One field is used per kind; arrays and objects both keep their elements in A.
    enum Kind { Null, Bool, Number, String, Array, Object } K = Null;
    bool B = false;
    uint64_t N = 0;
    std::u16string S;  // strings keep their UTF-16 units
    std::vector<Json> A;
    std::vector<std::string> Keys;  // an object's keys, with their values in A
    // Linear search that returns the first value stored under key, or null when the key is absent
    // or the value is not an object.
    const Json* Get(const char* key) const {
        for (size_t i = 0; i < Keys.size() && i < A.size(); ++i)
            if (Keys[i] == key) return &A[i];
        return nullptr;
    }
};

// Parses one value from T starting at P, and holds T by reference, so the string must outlive the
// reader. Ok turns false on a missing value, a missing opening quote or an unclosed bracket, and
// later steps do not undo it.
struct JsonReader {
    const std::string& T;
    size_t P = 0;
    bool Ok = true;

    void Skip() {
        while (P < T.size() && (T[P] == ' ' || T[P] == '\n' || T[P] == '\r' || T[P] == '\t')) ++P;
    }
    // Whitespace is skipped first; c is consumed only when it comes next, and otherwise P is left
    // after the whitespace.
    bool Eat(char c) {
        Skip();
        if (P < T.size() && T[P] == c) {
            ++P;
            return true;
        }
        return false;
    }
    // Each byte becomes one UTF-16 unit, and a u escape gives one unit, so a surrogate pair
    // arrives as two units and is joined later by ListedName.
    std::u16string ReadString() {
        std::u16string s;
        if (!Eat('"')) {
            Ok = false;
            return s;
        }
        while (P < T.size() && T[P] != '"') {
            char c = T[P++];
            if (c != '\\') {
                s.push_back(static_cast<char16_t>(static_cast<unsigned char>(c)));  // the file is ASCII
                continue;
            }
            if (P >= T.size()) break;
            c = T[P++];
            switch (c) {
                case 'u':
                    // Takes exactly four hex digits after the u.
                    s.push_back(static_cast<char16_t>(std::stoul(T.substr(P, 4), nullptr, 16)));
                    P += 4;
                    break;
                case 'n': s.push_back(u'\n'); break;
                case 't': s.push_back(u'\t'); break;
                case 'r': s.push_back(u'\r'); break;
                case 'b': s.push_back(u'\b'); break;
                case 'f': s.push_back(u'\f'); break;
                // Any other escaped character, such as a quote or a backslash, is kept as itself.
                default: s.push_back(static_cast<char16_t>(c)); break;
            }
        }
        // Steps past the closing quote.
        ++P;
        return s;
    }
    // Dispatches on the first non-space character; for an object, each key goes into Keys at the
    // same index as its value in A.
    Json Read() {
        Json v;
        Skip();
        if (P >= T.size()) {
            Ok = false;
            return v;
        }
        const char c = T[P];
        if (c == '{') {
            v.K = Json::Object;
            ++P;
            if (Eat('}')) return v;
            do {
                const std::u16string key = ReadString();
                Eat(':');
                // Each UTF-16 unit is narrowed to one char, which leaves ASCII keys unchanged.
                v.Keys.emplace_back(key.begin(), key.end());
                v.A.push_back(Read());
            } while (Ok && Eat(','));
            Ok = Ok && Eat('}');
        } else if (c == '[') {
            v.K = Json::Array;
            ++P;
            if (Eat(']')) return v;
            do v.A.push_back(Read());
            while (Ok && Eat(','));
            Ok = Ok && Eat(']');
        } else if (c == '"') {
            v.K = Json::String;
            v.S = ReadString();
        } else if (T.compare(P, 4, "true") == 0 || T.compare(P, 5, "false") == 0) {
            v.K = Json::Bool;
            v.B = T[P] == 't';
            P += v.B ? 4 : 5;
        } else if (T.compare(P, 4, "null") == 0) {
            // null keeps the default Null kind.
            P += 4;
        } else {
            // Only unsigned decimal digits are read, so a sign, fraction or exponent ends the
            // number; with no digits at all, N stays 0 and P does not move.
            v.K = Json::Number;
            while (P < T.size() && T[P] >= '0' && T[P] <= '9') v.N = v.N * 10 + static_cast<uint64_t>(T[P++] - '0');
        }
        return v;
    }
};

// The expected listing name: UTF-8 without U+0000..U+0020 and U+007F..U+009F.
std::string ListedName(const std::u16string& s) {
    // Example: the units D83D and DE00 join into code point 0x1F600 and become four UTF-8 bytes,
    // while a space or a leading U+0005 is dropped.
    std::string out;
    for (size_t i = 0; i < s.size(); ++i) {
        uint32_t cp = s[i];
        // A high surrogate followed by a low one is joined into one code point; a lone surrogate
        // falls through and is encoded as three bytes.
        if (cp >= 0xD800 && cp < 0xDC00 && i + 1 < s.size() && s[i + 1] >= 0xDC00 && s[i + 1] < 0xE000)
            cp = 0x10000 + ((cp - 0xD800) << 10) + (s[++i] - 0xDC00u);
        if (cp <= 0x20 || (cp >= 0x7F && cp <= 0x9F)) continue;
        // Zero-initialized, so the bytes written always form a terminated string for out += buf.
        char buf[5] = {};
        if (cp < 0x80) {
            buf[0] = static_cast<char>(cp);
        } else if (cp < 0x800) {
            buf[0] = static_cast<char>(0xC0 | (cp >> 6));
            buf[1] = static_cast<char>(0x80 | (cp & 0x3F));
        } else if (cp < 0x10000) {
            buf[0] = static_cast<char>(0xE0 | (cp >> 12));
            buf[1] = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
            buf[2] = static_cast<char>(0x80 | (cp & 0x3F));
        } else {
            buf[0] = static_cast<char>(0xF0 | (cp >> 18));
            buf[1] = static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
            buf[2] = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
            buf[3] = static_cast<char>(0x80 | (cp & 0x3F));
        }
        out += buf;
    }
    return out;
}

// Builds the line the listing should print for one element: depth spaces, the filtered name, then
// a label. For example, a stream at depth 1 with offset 0x600 and size 1536 gets one space, its
// name, and OFFSET: 0x600 - LEN: 1536.
std::string ExpectedLine(const Json& e) {
    std::string line(e.Get("depth")->N, ' ');
    line += ListedName(e.Get("name")->S);
    const std::u16string type = e.Get("type")->S;
    char label[96];
    if (type == u"storage") {
        std::snprintf(label, sizeof label, "   [TYPE: Storage]");
    } else if (type == u"stream") {
        const uint64_t size = e.Get("size")->N;
        // An empty stream's line carries no offset.
        if (size == 0)
            std::snprintf(label, sizeof label, "   [TYPE: Stream - LEN: 0]");
        else
            std::snprintf(label, sizeof label, "   [TYPE: Stream - OFFSET: 0x%llx - LEN: %llu]",
                          static_cast<unsigned long long>(e.Get("offset")->N), static_cast<unsigned long long>(size));
    } else {
        // For other kinds the numeric code picks the label: 3 and 4 have their own labels, and any
        // other value gives Unknown.
        const uint64_t code = e.Get("code")->N;
        std::snprintf(label, sizeof label, "%s",
                      code == 3 ? "   [TYPE: Lockbytes]" : code == 4 ? "   [TYPE: Property]" : "   [TYPE: Unknown]");
    }
    return line + label;
}

// ---- Running the listing in-process -------------------------------------

struct Listing {
    // What ListCompoundFile returned, compared with kStatusDone or kStatusUnreadable.
    int Status = 0;
    std::vector<std::string> Lines;  // every line printed
    // Filled by the listing with the found modules, the macro flag and the undecoded projects.
    InfoWalk Walk;
};

void ListFile(const fs::path& path, Listing* out) {
    std::ifstream in(path, std::ios::binary);
    const std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    RunState rs;
    rs.InputPath = path.string();
    rs.Image = bytes.data();
    rs.ImageSize = static_cast<uint32_t>(bytes.size());
    std::snprintf(rs.BaseName, sizeof rs.BaseName, "%s", path.filename().string().c_str());
    char* text = nullptr;
    size_t textLen = 0;
    // open_memstream collects all console output in memory; text and textLen are valid only after
    // fclose.
    FILE* mem = open_memstream(&text, &textLen);
    out->Walk.Run = &rs;
    // One sink is shared by every call, so its Out is repointed at this call's stream before
    // listing.
    static ConsoleSink consoleSink;
    consoleSink.Out = mem;
    rs.Sink = &consoleSink;
    // Listing only: no module files are written to disk.
    out->Walk.WriteFiles = false;
    out->Status = ListCompoundFile(out->Walk, ImageView(rs));
    std::fclose(mem);
    // rs lives in this stack frame, so the walk's pointer to it is cleared before returning.
    out->Walk.Run = nullptr;
    std::string all(text, textLen);
    std::free(text);
    // The metadata, analysis and summary after the macro report are not the
    // listing.
    const size_t end = std::min({all.find("\nMETADATA ("), all.find("\nAnalysis (where: "), all.find("\nSummary:\n")});
    all.resize(end == std::string::npos ? all.size() : end);
    std::istringstream lines(all);
    for (std::string l; std::getline(lines, l);) out->Lines.push_back(l);
}

// The element lines: after the blank line and the three header lines, up to
// the closing report.
std::vector<std::string> ElementLines(const Listing& l) {
    // The report: its box or line, then one line per project it could not decode.
    const size_t undecoded = l.Walk.UndecodedProjects.size();
    // Example: with no macros and nothing undecoded, 2 lines are dropped; with macros found and
    // one undecoded project, 7 are dropped.
    const size_t reportLines = l.Walk.Macros.MacroFound ? 6 + undecoded : undecoded > 0 ? 1 + undecoded : 2;
    // Output too short to hold the headers and the report yields no element lines, and the
    // comparison then fails.
    if (l.Lines.size() < 4 + reportLines) return {};
    return std::vector<std::string>(l.Lines.begin() + 4, l.Lines.end() - static_cast<long>(reportLines));
}

// ---- The module table ----------------------------------------------------

struct ModuleRow {
    std::string Name;  // stream name, UTF-8
    uint64_t Length = 0;
    // Hex digest of the module text, as written in the table.
    std::string Sha256;
};

// Turns each backslash-x-HH sequence into the byte HH, so a\x2fb becomes a/b; any other backslash
// is kept. The bound i + 3 < size ensures that both hex digits exist.
std::string Unescape(const std::string& s) {
    std::string out;
    for (size_t i = 0; i < s.size(); ++i) {
        if (s[i] == '\\' && i + 3 < s.size() && s[i + 1] == 'x') {
            out.push_back(static_cast<char>(std::stoul(s.substr(i + 2, 2), nullptr, 16)));
            i += 3;
        } else {
            out.push_back(s[i]);
        }
    }
    return out;
}

// Maps the file name in column 0 to its rows, in table order; column 3 is the escaped stream name,
// 5 the length and 6 the digest. A missing table gives an empty map, and rows without exactly 7
// columns are skipped.
std::map<std::string, std::vector<ModuleRow>> ReadModuleTable() {
    std::map<std::string, std::vector<ModuleRow>> table;
    std::ifstream in(kCorpus / "reference" / "vba-modules.tsv");
    std::string line;
    std::getline(in, line);  // column names
    while (std::getline(in, line)) {
        std::vector<std::string> cols;
        std::stringstream ss(line);
        for (std::string c; std::getline(ss, c, '\t');) cols.push_back(c);
        if (cols.size() != 7) continue;
        table[cols[0]].push_back(ModuleRow{Unescape(cols[3]), std::stoull(cols[5]), cols[6]});
    }
    return table;
}

// Zero-length modules are left out, so the walk must report no module with empty text for the sets
// to match; a multiset keeps duplicates, so two equal modules must both be found.
std::multiset<std::string> ExpectedModules(const std::vector<ModuleRow>& rows) {
    std::multiset<std::string> s;
    for (const ModuleRow& r : rows)
        if (r.Length > 0) s.insert(r.Name + " " + std::to_string(r.Length) + " " + r.Sha256);
    return s;
}

// Keys are built the same way as in ExpectedModules, so the two multisets compare directly.
std::multiset<std::string> FoundModules(const InfoWalk& walk) {
    std::multiset<std::string> s;
    for (const FoundModule& m : walk.Found)
        s.insert(m.Name + " " + std::to_string(m.Text.size()) + " " + Sha256Hex(m.Text.data(), m.Text.size()));
    return s;
}

// Files that are not clean only because of header or size-field warnings
// that do not change the listing (the README names these); they are compared
// strictly too.
constexpr const char16_t* kHarmlessDefects[] = {
    u"olefile: incorrect OLE stream size",
    u"olefile: incorrect OLE header (transaction_signature_number>0)",
    u"olefile: incorrect CLSID in OLE header",
    u"olefile: sector_size does not match DllVersion in OLE header",
    u"olefile: OLE storage with size>0",
};

// A file is compared strictly when it is clean or when every defect it has is on the harmless
// list; an unclean file with an empty defect list also counts.
bool ComparedStrictly(const Json& ref) {
    if (ref.Get("clean")->B) return true;
    for (const Json& d : ref.Get("defects")->A) {
        bool harmless = false;
        for (const char16_t* h : kHarmlessDefects) harmless = harmless || d.S == h;
        if (!harmless) return false;
    }
    return true;
}

// Only the tree reference is checked here; the module table is read later, and if it is missing it
// yields an empty map.
bool CorpusPresent() { return fs::exists(kCorpus / "reference" / "ole-tree.jsonl"); }

}  // namespace

TEST(Sha256, KnownDigests) {
    // An empty input is passed as a null pointer with length 0, which Sha256Hex must accept.
    EXPECT_EQ(Sha256Hex(nullptr, 0), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    const std::string abc = "abc";
    EXPECT_EQ(Sha256Hex(reinterpret_cast<const uint8_t*>(abc.data()), abc.size()),
              "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    // 56 bytes: the padding needs a second block.
    const std::string two = "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq";
    // 56 bytes plus one padding byte and the 8-byte length make 65, one more than a 64-byte block
    // holds.
    EXPECT_EQ(Sha256Hex(reinterpret_cast<const uint8_t*>(two.data()), two.size()),
              "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1");
}

// Every file of the reference: clean ones (and the 18 with harmless header
// warnings) list exactly the reference's elements; every file's module texts
// match the module table; the others end with 0 or -12.
TEST(CorpusInfo, ListingAndModulesMatchReference) {
    if (!CorpusPresent()) GTEST_SKIP() << "corpus not found at " << kCorpus;
    const auto modules = ReadModuleTable();
    std::ifstream in(kCorpus / "reference" / "ole-tree.jsonl");
    size_t files = 0, clean = 0, moduleFiles = 0;
    for (std::string line; std::getline(in, line);) {
        // Each line of ole-tree.jsonl is the record for one file.
        JsonReader reader{line};
        const Json ref = reader.Read();
        ASSERT_TRUE(reader.Ok) << line.substr(0, 80);
        const std::u16string name16 = ref.Get("file")->S;
        // Narrowed unit by unit, so corpus file names are treated as ASCII.
        const std::string name(name16.begin(), name16.end());
        SCOPED_TRACE(name);
        Listing l;
        ListFile(kCorpus / name, &l);
        ++files;
        const auto rows = modules.find(name);
        if (rows != modules.end()) {
            ++moduleFiles;
            // Module texts are checked for every file in the table, whether or not it is compared
            // strictly.
            EXPECT_EQ(FoundModules(l.Walk), ExpectedModules(rows->second));
        }
        if (!ComparedStrictly(ref)) {
            // A file that is not compared strictly only has to end in one of these two statuses.
            EXPECT_TRUE(l.Status == kStatusDone || l.Status == kStatusUnreadable) << l.Status;
            continue;
        }
        ++clean;
        ASSERT_EQ(l.Status, kStatusDone);
        std::vector<std::string> want;
        for (const Json& e : ref.Get("elements")->A) want.push_back(ExpectedLine(e));
        EXPECT_EQ(ElementLines(l), want);
        // A module row of length 0 does not count as macro text.
        const bool anyText = rows != modules.end() && !ExpectedModules(rows->second).empty();
        EXPECT_EQ(l.Walk.Macros.MacroFound, anyText);
        if (rows == modules.end()) {
            EXPECT_TRUE(l.Walk.Found.empty());
        }
    }
    // Fixed counts catch a reference that has gained or lost files.
    EXPECT_EQ(files, 1383u);
    EXPECT_EQ(clean, 1311u + 18u);
    EXPECT_EQ(moduleFiles, 144u);
}

// The tool itself, run on every file with VBA modules: the macro folder holds
// exactly the module files of the table, each with the reference's bytes.
TEST(CorpusInfo, MacroFoldersHoldExactlyTheModuleTexts) {
    if (!CorpusPresent()) GTEST_SKIP() << "corpus not found at " << kCorpus;
    for (const auto& [name, rows] : ReadModuleTable()) {
        SCOPED_TRACE(name);
        // Each file runs in its own fresh directory, so the only folder there is the one this run
        // created.
        const std::string cwd = MakeTempDir();
        const ToolRun run = RunTool({(kCorpus / name).string(), "info"}, cwd);
        EXPECT_EQ(run.Status, 0);
        std::multiset<std::string> want;
        for (const ModuleRow& r : rows) {
            if (r.Length == 0) continue;
            // Module file names replace each '/' with '_'.
            std::string file = r.Name;
            for (char& c : file)
                if (c == '/') c = '_';
            want.insert(file + " " + std::to_string(r.Length) + " " + r.Sha256);
        }
        std::multiset<std::string> got;
        size_t folders = 0;
        for (const auto& dir : fs::directory_iterator(cwd)) {
            ++folders;
            // The folder name is the input's file name in ASCII upper case, followed by -Macros.
            std::string upper = fs::path(name).filename().string();
            for (char& c : upper)
                if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
            EXPECT_EQ(dir.path().filename().string(), upper + "-Macros");
            for (const auto& f : fs::directory_iterator(dir.path())) {
                // Marker files are not module texts and are skipped.
                if (folderfix::IsMarker(f.path().filename().string())) continue;
                const std::vector<uint8_t> bytes = ReadFileBytes(f.path().string());
                got.insert(f.path().filename().string() + " " + std::to_string(bytes.size()) + " " +
                           Sha256Hex(bytes.data(), bytes.size()));
            }
        }
        EXPECT_EQ(got, want);
        // No folder when there are no module texts, exactly one otherwise.
        EXPECT_EQ(folders, want.empty() ? 0u : 1u);
        EXPECT_EQ(run.Output.find("VB-MACRO CODE WAS FOUND") != std::string::npos, !want.empty());
        // Removed even on failure, since EXPECT checks do not leave the loop.
        fs::remove_all(cwd);
    }
}
