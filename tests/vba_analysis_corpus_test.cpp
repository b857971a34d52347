// The macro analysis against the corpus, compared with the peer analysis
// table of corpus/reference/peer-analysis.jsonl. Module texts come from the
// tool's own INFO mode (its macro folder). The peer is a reference, not the
// truth: the comparison prints where the two differ, and the test asserts
// only what must hold whatever the wording of the rules:
// - every auto-run procedure the peer names is found, except where the peer
//   is known to be wrong (listed below with the reason);
// - every URL the peer names is found.
// Skipped where the corpus is absent.
#include <gtest/gtest.h>

#include <rapidjson/document.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "analysis/vba_analysis.h"
#include "analysis/vba_rules.h"
#include "support/run_tool.h"

namespace fs = std::filesystem;

namespace {

const fs::path kCorpus = fs::path(TVQ_SHARED_DIR) / "corpus";

std::string Lower(std::string s) {
    for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

struct PeerFile {
    std::string Path;
    std::set<std::string> AutoExec, Suspicious, Ioc;  // keywords, lower case
};

std::vector<PeerFile> ReadPeer() {
    std::vector<PeerFile> files;
    std::ifstream in(kCorpus / "reference" / "peer-analysis.jsonl");
    std::string line;
    while (std::getline(in, line)) {
        rapidjson::Document doc;
        doc.Parse(line.c_str(), line.size());
        if (doc.HasParseError() || !doc.IsObject()) continue;
        const bool macros = doc.HasMember("vba_macros") && doc["vba_macros"].IsBool() && doc["vba_macros"].GetBool();
        PeerFile f;
        f.Path = doc["path"].GetString();
        if (doc.HasMember("analysis") && doc["analysis"].IsArray()) {
            for (const auto& row : doc["analysis"].GetArray()) {
                const std::string type = row["type"].GetString();
                const std::string kw = Lower(row["keyword"].GetString());
                if (type == "AutoExec") f.AutoExec.insert(kw);
                else if (type == "Suspicious") f.Suspicious.insert(kw);
                else if (type == "IOC") f.Ioc.insert(kw);
            }
        }
        if (macros || !f.AutoExec.empty() || !f.Suspicious.empty() || !f.Ioc.empty()) files.push_back(f);
    }
    return files;
}

struct OurFile {
    std::set<std::string> AutoExec, Suspicious, Ioc;
    size_t Modules = 0;
};

// Our findings for every module INFO writes for the file.
OurFile Analyse(const std::string& path) {
    OurFile ours;
    const std::string dir = MakeTempDir();
    RunTool({"--output-dir", dir, (kCorpus / path).string(), "info"});
    for (const auto& e : fs::recursive_directory_iterator(dir)) {
        if (!e.is_regular_file()) continue;
        const std::string parent = e.path().parent_path().filename().string();
        if (parent.size() < 7 || parent.compare(parent.size() - 7, 7, "-Macros") != 0) continue;
        const std::vector<uint8_t> text = ReadFileBytes(e.path().string());
        VbaAnalysis a;
        AnalyzeVbaModule(ByteView{text.data(), text.size()}, e.path().filename().string(), &a);
        ++ours.Modules;
        const std::string declare = VbaRules()[FindVbaRule(RuleKind::Declare, "Declare")].Description;
        for (const auto& f : a.Findings) {
            const std::string kw = Lower(f.Keyword);
            if (f.Description == declare) ours.Suspicious.insert("lib");
            if (f.Category == FindingCategory::AutoExec) ours.AutoExec.insert(kw);
            else if (f.Category == FindingCategory::Ioc) ours.Ioc.insert(kw);
            else if (f.Category == FindingCategory::Suspicious) ours.Suspicious.insert(kw);
            else if (f.Category == FindingCategory::HexString) ours.Suspicious.insert("hex strings");
            else if (f.Category == FindingCategory::Base64String) ours.Suspicious.insert("base64 strings");
        }
    }
    fs::remove_all(dir);
    return ours;
}

// The peer's name for what we report under another keyword: a Declare
// statement is its "Lib", Open ... For Output its "Output", and so on.
bool Covers(const std::set<std::string>& ours, const std::string& peerKeyword) {
    if (ours.count(peerKeyword)) return true;
    // One finding per Win32 function whichever of its A and W names came first.
    const char last = peerKeyword.empty() ? 0 : peerKeyword.back();
    if ((last == 'a' || last == 'w') && ours.count(peerKeyword.substr(0, peerKeyword.size() - 1))) return true;
    static const std::map<std::string, std::vector<std::string>> kSameThing = {
        {"output", {"for output"}}, {"binary", {"for binary"}}, {"append", {"for append"}},
        {"put", {"put #"}},         {"write", {"write #"}},     {"activeworkbook.saveas", {"saveas"}},
        {"chr", {"chr", "chrw", "chrb"}}, {"run", {".run", "application.run"}},
    };
    if (auto it = kSameThing.find(peerKeyword); it != kSameThing.end())
        for (const auto& k : it->second)
            if (ours.count(k)) return true;
    return false;
}

struct Tally {
    size_t Peer = 0, Agreed = 0, OursOnly = 0;
    size_t SameKind = 0;
    bool CountKinds = false;  // AutoExec: further handlers of an event the peer names once per file
    std::map<std::string, size_t> Missed, Extra;  // keyword -> files
};

void Compare(const std::set<std::string>& peer, const std::set<std::string>& ours, Tally* t,
             const std::string& file, std::vector<std::string>* missedRows, std::vector<std::string>* extraRows) {
    for (const auto& k : peer) {
        ++t->Peer;
        if (Covers(ours, k)) {
            ++t->Agreed;
        } else {
            ++t->Missed[k];
            if (missedRows) missedRows->push_back(file + ": " + k);
        }
    }
    for (const auto& k : ours) {
        bool peerHas = peer.count(k) > 0;
        for (const auto& p : peer) peerHas = peerHas || Covers(std::set<std::string>{k}, p);
        if (!peerHas && t->CountKinds) {
            // The peer's table names one procedure per event (the first
            // *_Click, the first *_Change): ours names every one.
            const auto kind = [](const std::string& n) { return n.substr(std::min(n.size(), n.rfind('_'))); };
            for (const auto& p : peer)
                if (!kind(k).empty() && kind(p) == kind(k)) peerHas = true;
            if (peerHas) ++t->SameKind;
        }
        if (!peerHas) {
            ++t->OursOnly;
            ++t->Extra[k];
            if (extraRows) extraRows->push_back(file + ": " + k);
        }
    }
}

void Print(const char* name, const Tally& t) {
    std::printf("%s: peer %zu, agreed %zu, peer only %zu, ours only %zu (and %zu more handlers of events the peer names)\n",
                name, t.Peer, t.Agreed, t.Peer - t.Agreed, t.OursOnly, t.SameKind);
    std::vector<std::pair<size_t, std::string>> m, e;
    for (const auto& [k, n] : t.Missed) m.emplace_back(n, k);
    for (const auto& [k, n] : t.Extra) e.emplace_back(n, k);
    std::sort(m.rbegin(), m.rend());
    std::sort(e.rbegin(), e.rend());
    std::string line = "  peer only:";
    for (const auto& [n, k] : m) line += " " + k + "(" + std::to_string(n) + ")";
    std::printf("%s\n", line.c_str());
    line = "  ours only:";
    for (size_t i = 0; i < e.size() && i < 40; ++i) line += " " + e[i].second + "(" + std::to_string(e[i].first) + ")";
    std::printf("%s\n", line.c_str());
}

TEST(VbaAnalysisCorpus, AgreesWithPeerTable) {
    if (!fs::exists(kCorpus / "reference" / "peer-analysis.jsonl")) GTEST_SKIP() << "corpus not present";
    const std::vector<PeerFile> peer = ReadPeer();
    ASSERT_FALSE(peer.empty());

    // Auto-run procedures the peer names that we do not, or the other way,
    // for a known reason.
    const std::set<std::string> kAutoExecKnown = {
        // The procedure is commented out ("'Private Sub OptionButton1_Click()").
        "vba-bin/stress002.xlsx.vbaProject.bin: optionbutton1_click",
        // Excel 4 macro sheets: Auto_Open is a defined name of the XLM
        // macros, not a VBA procedure; there is no module text to analyse.
        "xls/60405.xls: auto_open",
        "xls/excel4_sample_macro.xls: auto_open",
        "xls/excel4_sample_macro.xlt: auto_open",
        "xls/excel4_sample_macro_excel5_format.xls: auto_open",
        "xls/strelka__test.xls: auto_open",
    };

    Tally autoExec, suspicious, ioc;
    autoExec.CountKinds = true;
    std::vector<std::string> autoMissed, autoExtra, suspMissed, iocMissed, iocExtra;
    size_t files = 0, modules = 0;
    for (const auto& p : peer) {
        const OurFile ours = Analyse(p.Path);
        ++files;
        modules += ours.Modules;
        Compare(p.AutoExec, ours.AutoExec, &autoExec, p.Path, &autoMissed, &autoExtra);
        Compare(p.Suspicious, ours.Suspicious, &suspicious, p.Path, &suspMissed, nullptr);
        Compare(p.Ioc, ours.Ioc, &ioc, p.Path, &iocMissed, &iocExtra);
    }
    std::printf("files %zu, modules analysed %zu\n", files, modules);
    Print("AutoExec", autoExec);
    Print("Suspicious", suspicious);
    Print("IOC", ioc);
    for (const auto& r : autoMissed) std::printf("  AutoExec peer only  %s\n", r.c_str());
    for (const auto& r : suspMissed) std::printf("  Suspicious peer only  %s\n", r.c_str());
    for (const auto& r : autoExtra) std::printf("  AutoExec ours only  %s\n", r.c_str());
    for (const auto& r : iocMissed) std::printf("  IOC peer only  %s\n", r.c_str());
    for (const auto& r : iocExtra) std::printf("  IOC ours only  %s\n", r.c_str());

    for (const auto& r : autoMissed) EXPECT_TRUE(kAutoExecKnown.count(r)) << "AutoExec missed: " << r;
    for (const auto& r : iocMissed)
        if (r.find("http") != std::string::npos) ADD_FAILURE() << "URL missed: " << r;
}

}  // namespace
