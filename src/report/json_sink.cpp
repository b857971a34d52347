/*
 * Writes the run's report as one JSON object, through a rapidjson writer over a 64 KiB buffer, to
 * the FILE given or to standard output. Calls arrive in run order: the constructor opens the
 * object with tool and version, and mode, container, listing, analysis and verdict calls write
 * their keys as they come. The input object is held back until the first call that needs it, and
 * elements and hits stream into whichever array `Open` names, which is closed before any other key
 * is written. Dumps are written at `Verdict`, while parts, payloads, encryption findings, rule
 * matches, warnings and failures are kept until `End`. `End` closes what an interrupted value left
 * open, writes those lists and the status, and flushes.
 */
#include "report/json_sink.h"

#include <rapidjson/filewritestream.h>
#include <rapidjson/writer.h>

#include <cstring>

#include "base/hit_line.h"
#include "base/part_line.h"
#include "base/status.h"
#include "base/term_text.h"
#include "verdict/verdict.h"

namespace {

// A UTF-16 name as UTF-8; a lone surrogate becomes U+FFFD and *lossy is set.
std::string Utf16ToUtf8(const std::u16string& u, bool* lossy) {
    // `*lossy` is only ever set, never cleared, so the caller starts it at false and one flag can
    // cover several names.
    std::string out;
    for (size_t i = 0; i < u.size(); ++i) {
        char32_t cp = u[i];
        // A high surrogate followed by a low one makes one code point, e.g. D83D DE00 gives
        // 0x10000 + (0x3D << 10) + 0x200 = 0x1F600, and both units are consumed.
        if (cp >= 0xD800 && cp <= 0xDBFF && i + 1 < u.size() && u[i + 1] >= 0xDC00 && u[i + 1] <= 0xDFFF) {
            cp = 0x10000 + ((cp - 0xD800) << 10) + (u[i + 1] - 0xDC00);
            ++i;
        } else if (cp >= 0xD800 && cp <= 0xDFFF) {
            cp = 0xFFFD;
            *lossy = true;
        }
        // Standard UTF-8 by range: 1 byte below 0x80, 2 below 0x800, 3 below 0x10000, else 4. For
        // example, 0x1F600 becomes F0 9F 98 80.
        if (cp < 0x80) {
            out += static_cast<char>(cp);
        } else if (cp < 0x800) {
            out += static_cast<char>(0xC0 | (cp >> 6));
            out += static_cast<char>(0x80 | (cp & 0x3F));
        } else if (cp < 0x10000) {
            out += static_cast<char>(0xE0 | (cp >> 12));
            out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (cp & 0x3F));
        } else {
            out += static_cast<char>(0xF0 | (cp >> 18));
            out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
            out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (cp & 0x3F));
        }
    }
    return out;
}

// Maps the element's type byte to the report's name; any value other than 1 to 4 reads "unknown".
const char* TypeName(uint8_t type) {
    switch (type) {
        case 1: return "storage";
        case 2: return "stream";
        case 3: return "lockbytes";
        case 4: return "property";
        default: return "unknown";
    }
}

const char* SourceName(HitSource s) {
    switch (s) {
        case HitSource::Catalogue: return "catalogue";
        case HitSource::Probe: return "probe";
        case HitSource::Brute: return "brute";
    }
    // Reached only for a value outside the enum's three cases.
    return "catalogue";
}

}  // namespace

// Which streamed array of the report is open. There is at most one at a time, and
// `JsonSinkState::Open` holds it.
enum class OpenArray { None, Elements, Hits };

// The writer, able to close what an interrupted value left open (a run
// stopped for want of memory in the middle of an element).
struct ReportWriter : rapidjson::Writer<rapidjson::FileWriteStream> {
    using rapidjson::Writer<rapidjson::FileWriteStream>::Writer;
    // Each open array or object is one `Level` on rapidjson's stack, so this closes the innermost
    // values until `levels` remain. `End` passes 1 (the report object), or 2 when a streamed array
    // is also open.
    void CloseTo(size_t levels) {
        while (level_stack_.GetSize() > levels * sizeof(Level)) {
            const Level* top = level_stack_.template Top<Level>();
            if (top->inArray) {
                EndArray();
            } else {
                // An object's count holds keys and values alike, so an odd count means a key is
                // still waiting. The null keeps the object well formed.
                if (top->valueCount % 2 == 1) Null();  // a key without its value
                EndObject();
            }
        }
    }
};

// A module's source for the report: as it is when it is UTF-8, else read as
// Windows-1252 (the code page of most projects; the module's sha256 is of
// the bytes themselves).
std::string CodeText(const std::string& bytes, bool* utf8) {
    // `changed` reports whether `Utf8Clean` had to alter anything, so valid UTF-8 comes back as it
    // is. Otherwise every byte is mapped on its own and none is kept as UTF-8.
    bool changed = false;
    std::string clean = Utf8Clean(bytes, &changed);
    *utf8 = !changed;
    if (!changed) return clean;
    std::string out;
    // Non-ASCII bytes grow to two or three bytes, so a quarter more than the input is reserved up
    // front.
    out.reserve(bytes.size() + bytes.size() / 4);
    for (const char ch : bytes) AppendUtf8(Windows1252CodePoint(static_cast<uint8_t>(ch)), &out);
    return out;
}

// All the sink's mutable state, reached through `S`.
struct JsonSinkState {
    FILE* Out = nullptr;
    // `Buffer`, `Stream` and `W` must stay in this order. Members are built in declaration order,
    // and the constructor hands `Buffer` to `Stream` and `Stream` to `W`.
    char Buffer[65536];
    rapidjson::FileWriteStream Stream;
    ReportWriter W;
    OpenArray Open = OpenArray::None;
    // Set by `Opening`, so `FlushInput` writes nothing when no input was ever opened.
    bool InputPending = false;
    // Keeps the input object to one per report.
    bool InputWritten = false;
    std::string Path;
    uint64_t Size = 0;
    bool HaveSize = false;
    std::string Sha256;
    std::vector<std::string> Warnings;
    struct Dump {
        std::string Method;
        uint32_t Key;
        WrittenFile File;
    };
    std::vector<Dump> Dumps;  // at most one per key; written after the hits
    // Parts, payloads and encryption findings are few (each bounded by a
    // named limit); they are written at the end.
    std::vector<PartEvent> Parts;
    std::vector<PayloadEvent> Payloads;
    std::vector<EncryptionEvent> Encryptions;
    std::vector<RuleMatchEvent> RuleMatches;  // bounded by the run's rule match limit
    // The text for the closing "message" key. `Usage` puts "usage" here, and the first failure
    // replaces it.
    std::string Message;
    std::string Cause;  // why the run refused or ended early (Cause)
    // Read by `End` for a triage run's message when no failure text was given.
    const char* Level = nullptr;  // the run's verdict, once given
    std::vector<std::pair<int, std::string>> Failures;  // status and message of each failure said
    bool Ended = false;

    explicit JsonSinkState(FILE* out) : Out(out), Stream(out, Buffer, sizeof Buffer), W(Stream) {}

    // Each string passes through `Utf8Clean`, so the writer only ever receives UTF-8.
    void Str(const std::string& s) {
        const std::string clean = Utf8Clean(s);
        W.String(clean.c_str(), static_cast<rapidjson::SizeType>(clean.size()));
    }
    void Key(const char* k) { W.Key(k); }
    // A name from outside under `key`; when it is not UTF-8, its bytes in hex
    // follow under `<key>_hex`, so that it can be found on disk.
    void Name(const char* key, const std::string& s) {
        Key(key);
        bool changed = false;
        const std::string clean = Utf8Clean(s, &changed);
        W.String(clean.c_str(), static_cast<rapidjson::SizeType>(clean.size()));
        // A valid name gets no hex key at all.
        if (!changed) return;
        // For example, key "file" gives "file_hex", and the bytes 'a' 0xFF become "61ff", two
        // lowercase digits per byte, high nibble first.
        const std::string hexKey = std::string(key) + "_hex";
        W.Key(hexKey.c_str(), static_cast<rapidjson::SizeType>(hexKey.size()));
        static const char kHex[] = "0123456789abcdef";
        std::string hex;
        for (const char ch : s) {
            const unsigned char c = static_cast<unsigned char>(ch);
            hex += kHex[c >> 4];
            hex += kHex[c & 0xF];
        }
        Str(hex);
    }
    // Safe to call with nothing open, and it leaves `Open` at `None` either way.
    void CloseArray() {
        if (Open != OpenArray::None) W.EndArray();
        Open = OpenArray::None;
    }
    // A repeated call for the array already open writes nothing, so later hits continue the same
    // list. Opening the other array closes the first. Pending input is written before the key so
    // that "input" comes before the list.
    void OpenArrayNamed(OpenArray which, const char* key) {
        if (Open == which) return;
        CloseArray();
        FlushInput();
        Key(key);
        W.StartArray();
        Open = which;
    }
    void FlushInput() {
        // Does nothing until `Opening` has run, and nothing after the first write. `Opening`,
        // `FileSize` and `InputDigest` only store their values, so all three can arrive before
        // this runs.
        if (!InputPending || InputWritten) return;
        // A key cannot be written inside an array, so any open list is ended first.
        CloseArray();
        InputWritten = true;
        Key("input");
        W.StartObject();
        Key("path");
        bool changed = false;
        const std::string clean = Utf8Clean(Path, &changed);
        W.String(clean.c_str(), static_cast<rapidjson::SizeType>(clean.size()));
        if (changed) {
            // Lossless form of a path that is not UTF-8: its bytes in hex.
            Key("path_hex");
            static const char kHex[] = "0123456789abcdef";
            std::string hex;
            for (const char ch : Path) {
                const unsigned char c = static_cast<unsigned char>(ch);
                hex += kHex[c >> 4];
                hex += kHex[c & 0xF];
            }
            Str(hex);
        }
        // Absent unless `FileSize` was called. A size of 0 is still written.
        if (HaveSize) {
            Key("size");
            W.Uint64(Size);
        }
        if (!Sha256.empty()) {
            Key("sha256");
            Str(Sha256);
        }
        W.EndObject();
    }
};

// The report object opened here stays open until `End` closes it.
JsonSink::JsonSink(FILE* out) : S(std::make_unique<JsonSinkState>(out != nullptr ? out : stdout)) {
    S->W.StartObject();
    S->Key("tool");
    S->Str(kToolName);
    S->Key("version");
    S->Str(kToolVersion);
}

JsonSink::~JsonSink() = default;

// A marker only: `Failure` drops it, and it reaches the output only when no failure follows and
// the status is nonzero.
void JsonSink::Usage() { S->Message = "usage"; }

void JsonSink::ModeSelected(RunMode mode) {
    // `Triage` gates `Element`, `Hit` and `BruteStart`, and `End`'s message.
    Triage = mode == RunMode::Triage;
    S->Key("mode");
    S->Str(mode == RunMode::Info ? "info" : mode == RunMode::Triage ? "triage" : "scan");
    S->Key("switches");
    S->W.StartArray();
    // "brute" is listed only for SCAN and TRIAGE with `Brute` set, and "debug" only for SCAN with
    // `Debug`.
    if ((mode == RunMode::Scan || mode == RunMode::Triage) && Brute) S->Str("brute");
    if (mode == RunMode::Scan && Debug) S->Str("debug");
    S->W.EndArray();
}

void JsonSink::Opening(const std::string& path) {
    // Only stored, and written by `FlushInput`, so size and digest given later still land in the
    // same input object.
    S->Path = path;
    S->InputPending = true;
}

void JsonSink::FileSize(uint64_t size) {
    S->Size = size;
    S->HaveSize = true;
}

void JsonSink::InputDigest(const std::string& sha256) { S->Sha256 = sha256; }

// The input object is written as soon as the format is known to be valid.
void JsonSink::ValidFormat() { S->FlushInput(); }

// The second argument plays no part in the report.
void JsonSink::Container(const char* kind, bool) {
    S->FlushInput();
    S->Key("container");
    S->Str(kind);
}

void JsonSink::Failure(int status, const std::string& text) {
    // The console text without its surrounding line breaks.
    size_t b = 0, e = text.size();
    while (b < e && text[b] == '\n') ++b;
    while (e > b && text[e - 1] == '\n') --e;
    // For example, "\nbad\n\n" is kept as "bad". Interior line breaks stay.
    S->Failures.emplace_back(status, text.substr(b, e - b));
    // Messages after the first are joined by a line break. The "usage" marker takes none, because
    // the next line clears it first.
    if (!S->Message.empty() && S->Message != "usage") S->Message += "\n";
    if (S->Message == "usage") S->Message.clear();
    S->Message += text.substr(b, e - b);
}

void JsonSink::Warning(const std::string& text) { S->Warnings.push_back(text); }

void JsonSink::Cause(const std::string& text) { S->Cause = text; }

void JsonSink::ListingHeader(const std::string& name) {
    // The input object precedes the listing's name.
    S->FlushInput();
    S->Name("name", name);
}

void JsonSink::TreeDamage(const std::string& rootDamage) {
    // Ends the elements list so that "root_damage" lands in the report object.
    S->CloseArray();
    S->Key("root_damage");
    S->Str(rootDamage);
}

void JsonSink::Element(const ListedElement& e) {
    // TRIAGE lists no elements.
    if (Triage) return;
    S->OpenArrayNamed(OpenArray::Elements, "elements");
    auto& w = S->W;
    w.StartObject();
    S->Key("path");
    w.StartArray();
    bool lossy = false;
    // Once the run's name budget is spent, only the element's own name.
    const size_t first = e.Path != nullptr && e.PathCut && !e.Path->empty() ? e.Path->size() - 1 : 0;
    if (e.Path != nullptr)
        for (size_t i = first; i < e.Path->size(); ++i) S->Str(Utf16ToUtf8((*e.Path)[i], &lossy));
    w.EndArray();
    if (e.PathCut) {
        S->Key("path_cut");
        w.Bool(true);
    }
    // `lossy` can only be set inside the loop above, which runs only when `Path` is not null, so
    // `Path` is not null here.
    if (lossy) {
        // A name that is not valid UTF-16 is also given unit by unit.
        S->Key("path_utf16");
        w.StartArray();
        // Each name becomes an array of its raw UTF-16 units, starting at the same `first` as
        // "path".
        for (size_t i = first; i < e.Path->size(); ++i) {
            const std::u16string& n = (*e.Path)[i];
            w.StartArray();
            for (char16_t u : n) w.Uint(u);
            w.EndArray();
        }
        w.EndArray();
    }
    S->Key("type");
    S->Str(TypeName(e.Type));
    if (e.HasOffset) {
        S->Key("offset");
        w.Uint64(e.Offset);
    }
    if (e.HasLength) {
        S->Key("length");
        w.Uint64(e.Length);
    }
    S->Key("damage");
    w.StartArray();
    for (const std::string& d : e.Damage) S->Str(d);
    w.EndArray();
    // "extraction" carries the reason an element was not extracted, and is left out when the
    // reason is empty.
    if (!e.NotExtracted.empty()) {
        S->Key("extraction");
        S->Str(e.NotExtracted);
    }
    if (!e.Part.empty()) {
        S->Key("part");
        S->Str(e.Part);
    }
    w.EndObject();
}

void JsonSink::MacroReport(const MacroSummary& s) {
    // Ends the elements list, if open, so the macro keys go into the report object.
    S->CloseArray();
    auto& w = S->W;
    S->Key("macros_found");
    w.Bool(s.Found);
    if (s.ExcelMacros) {
        S->Key("excel4_macros_found");
        w.Bool(true);
    }
    if (s.Found) {
        // A folder name is given only when macros were found, and is written through `Name` in
        // case it is not UTF-8.
        S->Name("macro_folder", s.Directory);
    }
    if (!s.Undecoded.empty()) {
        S->Key("undecoded_projects");
        w.StartArray();
        for (const std::string& p : s.Undecoded) S->Str(p);
        w.EndArray();
    }
    S->Key("modules");
    w.StartArray();
    // A null `Modules` gives an empty "modules" array instead of leaving the key out.
    static const std::vector<ModuleReport> kNone;
    for (const ModuleReport& m : s.Modules != nullptr ? *s.Modules : kNone) {
        w.StartObject();
        S->Key("project");
        S->Str(m.ProjectPath);
        S->Key("stream");
        S->Str(m.StreamPath);
        S->Key("name");
        S->Str(m.ModuleName);
        S->Key("text_length");
        w.Uint64(m.TextLength);
        // Each optional key (sha256, file, problem) is left out when its value is empty.
        if (!m.TextSha256.empty()) {
            S->Key("sha256");
            S->Str(m.TextSha256);
        }
        if (!m.FileName.empty()) S->Name("file", m.FileName);
        if (!m.NotWritten.empty()) {
            S->Key("problem");
            S->Str(m.NotWritten);
        }
        S->Key("kind");
        S->Str(m.Kind);
        // The source is written only when the module carries code. Otherwise "code_cut" is written
        // when the code was dropped, and when it is neither, the module has neither key.
        if (m.HasCode) {
            bool utf8 = true;
            // "code_encoding" tells a reader which of `CodeText`'s two readings produced "code".
            const std::string code = CodeText(m.Code, &utf8);
            S->Key("code");
            S->Str(code);
            S->Key("code_encoding");
            S->Str(utf8 ? "utf-8" : "windows-1252");
        } else if (m.CodeCut) {
            S->Key("code_cut");
            w.Bool(true);
        }
        w.EndObject();
    }
    w.EndArray();
}

void JsonSink::Metadata(const MetadataReport& m) {
    auto& w = S->W;
    // Always written, as an empty array when there are no items.
    S->Key("metadata");
    w.StartArray();
    for (const MetadataItem& item : m.Items) {
        w.StartObject();
        S->Key("set");
        S->Str(item.Set);
        S->Key("name");
        S->Str(item.Name);
        S->Key("value");
        S->Str(item.Value);
        if (!item.Path.empty()) {
            S->Key("path");
            S->Str(item.Path);
        }
        S->Key("where");
        S->Str(item.Where);
        // `Cut` marks one item's value as shortened, while `metadata_cut` after the array marks
        // the item limit being reached.
        if (item.Cut) {
            S->Key("cut");
            w.Bool(true);
        }
        w.EndObject();
    }
    w.EndArray();
    if (m.LimitReached) {
        S->Key("metadata_cut");
        w.Bool(true);
    }
    if (!m.Notes.empty()) {
        S->Key("metadata_notes");
        w.StartArray();
        for (const std::string& n : m.Notes) S->Str(n);
        w.EndArray();
    }
}

void JsonSink::Analysis(const AnalysisReport& r) {
    auto& w = S->W;
    S->Key("indicators");
    w.StartArray();
    for (const IndicatorRow& row : r.Rows) {
        w.StartObject();
        S->Key("category");
        S->Str(row.Category);
        S->Key("group");
        S->Str(row.Group);
        S->Key("keyword");
        S->Str(row.Keyword);
        S->Key("description");
        S->Str(row.Description);
        if (!row.Argument.empty()) {
            S->Key("argument");
            S->Str(row.Argument);
        }
        if (!row.DecodedValue.empty()) {
            S->Key("decoded");
            S->Str(row.DecodedValue);
        }
        S->Key("module");
        S->Str(row.Module);
        S->Key("where");
        S->Str(row.Where);
        if (!row.Procedure.empty()) {
            S->Key("procedure");
            S->Str(row.Procedure);
        }
        if (row.Line != 0) {
            S->Key("line");
            w.Uint(row.Line);
        }
        S->Key("count");
        w.Uint(row.Count);
        if (!row.Context.empty()) {
            S->Key("context");
            S->Str(row.Context);
        }
        if (row.Clipped) {
            S->Key("clipped");
            w.Bool(true);
        }
        // "value" and "type" are written only when the row carries a typed indicator.
        if (row.Type != IndicatorType::None) {
            S->Key("value");
            S->Str(row.Value);
            S->Key("type");
            S->Str(IndicatorTypeName(row.Type));
        }
        w.EndObject();
    }
    // The rules that matched so far (all of INFO's: they are scanned while
    // the parts are walked) are rows too, so that one query over the rows
    // finds everything the document was flagged for; rule_matches keeps
    // their strings and metadata.
    for (const RuleMatchEvent& m : S->RuleMatches) {
        // The rule's namespace and name joined by a colon serve as both "keyword" and "value".
        const std::string qualified = m.Namespace + ":" + m.Rule;
        w.StartObject();
        S->Key("category");
        S->Str("Rule");
        S->Key("group");
        S->Str("rule");
        S->Key("keyword");
        S->Str(qualified);
        S->Key("description");
        S->Str("An analyst's rule matched (rule_matches has its strings and metadata)");
        S->Key("module");
        S->Str(m.PartKind);
        S->Key("where");
        S->Str(m.PartPath);
        S->Key("count");
        // For example, a match with three strings counts 3. A match with no strings still counts
        // 1.
        w.Uint(m.Strings.empty() ? 1u : static_cast<unsigned>(m.Strings.size()));
        S->Key("value");
        S->Str(qualified);
        S->Key("type");
        S->Str(IndicatorTypeName(IndicatorType::Rule));
        w.EndObject();
    }
    w.EndArray();
    // The formulas array appears only when there is at least one formula.
    if (!r.Formulas.empty()) {
        S->Key("xlm_formulas");
        w.StartArray();
        for (const FormulaRow& f : r.Formulas) {
            w.StartObject();
            S->Key("sheet");
            S->Str(f.Sheet);
            S->Key("cell");
            S->Str(f.Cell);
            S->Key("formula");
            S->Str(f.Formula);
            if (!f.Value.empty()) {
                S->Key("value");
                S->Str(f.Value);
            }
            S->Key("where");
            S->Str(f.Where);
            w.EndObject();
        }
        w.EndArray();
    }
    if (r.LimitReached) {
        S->Key("indicators_cut");
        w.Bool(true);
    }
    if (!r.Notes.empty()) {
        S->Key("analysis_notes");
        w.StartArray();
        for (const std::string& n : r.Notes) S->Str(n);
        w.EndArray();
    }
    S->Key("summary");
    w.StartObject();
    // One boolean per summary line, keyed by that line's own key.
    for (const SummaryLine& l : r.Summary) {
        S->Key(l.Key);
        w.Bool(l.Found);
    }
    w.EndObject();
}

// Opens "hits" before any hit arrives, so SCAN always reports the key, even when nothing is found.
void JsonSink::ScanStart() { S->OpenArrayNamed(OpenArray::Hits, "hits"); }

void JsonSink::Hit(const HitEvent& h) {
    // TRIAGE writes no hits.
    if (Triage) return;
    // Opens the list when it is not yet open, so a hit also lands in "hits" without `ScanStart`.
    S->OpenArrayNamed(OpenArray::Hits, "hits");
    auto& w = S->W;
    w.StartObject();
    char text[kHitLineCapacity];
    // The console's hit line, formatted into a fixed buffer, with its line endings trimmed next so
    // that "line" is one line of text.
    std::string line(text, FormatHitLine(h, text, sizeof text));
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
    S->Key("what");
    S->Str(std::string(h.What));
    S->Key("line");
    S->Str(line);
    S->Key("source");
    S->Str(SourceName(h.Source));
    S->Key("row");
    w.Uint(h.Row);
    S->Key("offset");
    w.Uint64(h.Offset);
    S->Key("weight");
    w.Int(h.Weight);
    if (h.Part != nullptr) {
        S->Key("part");
        S->Str(*h.Part);
    }
    // "method" and "key" are written together, and only for a hit that names a method.
    if (h.Method != nullptr) {
        S->Key("method");
        S->Str(h.Method);
        S->Key("key");
        w.Int(h.Key);
    }
    w.EndObject();
}

void JsonSink::BruteStart() {
    // Outside TRIAGE, the brute-force pass adds to the same "hits" list, or opens it.
    if (!Triage) S->OpenArrayNamed(OpenArray::Hits, "hits");
}

void JsonSink::DumpNotice(const char* method, uint32_t key, const WrittenFile& f) {
    // Kept for `Verdict`, which writes the list.
    S->Dumps.push_back(JsonSinkState::Dump{method, key, f});
    // A failed write is also recorded as a failure with status 0, so it appears under "failures"
    // and in the message.
    if (!f.Error.empty()) Failure(0, f.Error);
}

void JsonSink::Verdict(const std::string& name, int64_t index, bool incomplete) {
    // Ends the hits list so that the name, dumps and verdict keys go into the report object.
    S->CloseArray();
    auto& w = S->W;
    S->Name("name", name);
    S->Key("dumps");
    w.StartArray();
    for (const JsonSinkState::Dump& d : S->Dumps) {
        w.StartObject();
        S->Key("method");
        S->Str(d.Method);
        S->Key("key");
        w.Uint(d.Key);
        S->Name("file", d.File.Name);
        if (!d.File.Error.empty()) {
            S->Key("problem");
            S->Str(d.File.Error);
        }
        w.EndObject();
    }
    w.EndArray();
    S->Key("malicious_index");
    w.Int64(index);
    S->Key("scan_verdict");
    // A nonzero index reads "malicious", even when the scan was incomplete. An index of zero gives
    // "incomplete" or "no malicious traces". For example, index 0 with `incomplete` set reads
    // "incomplete".
    S->Str(index != 0 ? "malicious" : incomplete ? "incomplete" : "no malicious traces");
}

void JsonSink::RunVerdict(const VerdictReport& v) {
    S->CloseArray();
    S->FlushInput();
    auto& w = S->W;
    // Stored so that `End` can word a triage run's message from it.
    S->Level = VerdictLevelName(v.Level);
    S->Key("verdict");
    w.StartObject();
    S->Key("level");
    S->Str(VerdictLevelName(v.Level));
    S->Key("incomplete");
    w.Bool(v.Incomplete);
    S->Key("reasons");
    w.StartArray();
    for (const VerdictReason& r : v.Reasons) {
        w.StartObject();
        S->Key("level");
        S->Str(ReasonWeightName(r.Weight));
        S->Key("rule");
        S->Str(r.Rule);
        S->Key("what");
        S->Str(r.What);
        S->Key("where");
        S->Str(r.Where);
        S->Key("count");
        w.Uint(r.Count);
        w.EndObject();
    }
    w.EndArray();
    // "reasons_cut" is written only when reasons were dropped, and holds how many.
    if (v.ReasonsCut > 0) {
        S->Key("reasons_cut");
        w.Uint(v.ReasonsCut);
    }
    w.EndObject();
}

// Buffered, and written by `End` after every other section.
void JsonSink::Part(const PartEvent& p) { S->Parts.push_back(p); }

void JsonSink::Payload(const PayloadEvent& p) { S->Payloads.push_back(p); }

void JsonSink::Encryption(const EncryptionEvent& e) { S->Encryptions.push_back(e); }

void JsonSink::RuleMatch(const RuleMatchEvent& m) { S->RuleMatches.push_back(m); }

int JsonSink::End(int status) {
    // A second call returns the status it is given and writes nothing more.
    if (S->Ended) return status;
    S->Ended = true;
    // The report's object, and the list being written if one is open.
    S->W.CloseTo(S->Open != OpenArray::None ? 2 : 1);
    S->CloseArray();
    S->FlushInput();
    auto& w = S->W;
    // Parts, payloads, encryption findings and rule matches are written only when there is at
    // least one of each, while "warnings" is always written.
    if (!S->Parts.empty()) {
        S->Key("parts");
        w.StartArray();
        for (const PartEvent& p : S->Parts) {
            w.StartObject();
            S->Key("kind");
            S->Str(PartKindName(p.Shape));
            S->Key("where");
            S->Str(p.Where);
            S->Key("offset");
            w.Uint64(p.Offset);
            S->Key("size");
            w.Uint64(p.Size);
            S->Key("compressed");
            w.Bool(p.Compressed);
            S->Key("depth");
            w.Uint(p.Depth);
            S->Key("text");
            // The same text the console shows for the part.
            S->Str(FormatPartLine(p));
            if (!p.Problem.empty()) {
                S->Key("problem");
                S->Str(p.Problem);
            }
            w.EndObject();
        }
        w.EndArray();
    }
    if (!S->Payloads.empty()) {
        S->Key("payloads");
        w.StartArray();
        for (const PayloadEvent& p : S->Payloads) {
            w.StartObject();
            S->Key("where");
            S->Str(p.Where);
            S->Name("label", p.Label);
            S->Name("original_path", p.OriginalPath);
            S->Key("size");
            w.Uint64(p.Size);
            S->Key("sha256");
            S->Str(p.Sha256);
            S->Key("class");
            S->Str(p.Class);
            if (!p.FileName.empty()) S->Name("file", p.FileName);
            if (!p.Problem.empty()) {
                S->Key("problem");
                S->Str(p.Problem);
            }
            w.EndObject();
        }
        w.EndArray();
    }
    if (!S->Encryptions.empty()) {
        S->Key("encryption");
        w.StartArray();
        for (const EncryptionEvent& e : S->Encryptions) {
            w.StartObject();
            S->Key("scheme");
            S->Str(e.Scheme);
            S->Key("where");
            S->Str(e.Where);
            S->Key("decrypted");
            w.Bool(e.Decrypted);
            S->Key("document");
            w.Bool(e.DocumentEncryption);
            if (!e.Why.empty()) {
                S->Key("why");
                S->Str(e.Why);
            }
            if (!e.OpenedWith.empty()) {
                S->Key("opened_with");
                S->Str(e.OpenedWith);
            }
            w.EndObject();
        }
        w.EndArray();
    }
    if (!S->RuleMatches.empty()) {
        S->Key("rule_matches");
        w.StartArray();
        for (const RuleMatchEvent& m : S->RuleMatches) {
            w.StartObject();
            S->Key("rule");
            S->Str(m.Rule);
            S->Key("namespace");
            S->Str(m.Namespace);
            S->Key("tags");
            w.StartArray();
            for (const std::string& t : m.Tags) S->Str(t);
            w.EndArray();
            S->Key("meta");
            w.StartObject();
            // Metadata keys are cleaned too, because `W.Key` passes its bytes through as they are.
            for (const auto& [k, v] : m.Meta) {
                const std::string key = Utf8Clean(k);
                w.Key(key.c_str(), static_cast<rapidjson::SizeType>(key.size()));
                S->Str(v);
            }
            w.EndObject();
            S->Key("part_kind");
            S->Str(m.PartKind);
            S->Key("part");
            S->Str(m.PartPath);
            S->Key("strings");
            w.StartArray();
            for (const RuleMatchEvent::StringHit& h : m.Strings) {
                w.StartObject();
                S->Key("identifier");
                S->Str(h.Identifier);
                S->Key("offset");
                w.Uint64(h.Offset);
                S->Key("length");
                w.Uint(h.Length);
                w.EndObject();
            }
            w.EndArray();
            if (m.StringsCut) {
                S->Key("strings_cut");
                w.Bool(true);
            }
            w.EndObject();
        }
        w.EndArray();
    }
    S->Key("warnings");
    w.StartArray();
    for (const std::string& t : S->Warnings) S->Str(t);
    w.EndArray();
    // The failures list is written only when there is at least one failure.
    if (!S->Failures.empty()) {
        S->Key("failures");
        w.StartArray();
        for (const auto& [code, text] : S->Failures) {
            w.StartObject();
            S->Key("status");
            w.Int(code);
            S->Key("message");
            S->Str(text);
            w.EndObject();
        }
        w.EndArray();
    }
    S->Key("status");
    w.Int(status);
    // A status of 0 gets no message.
    if (status != 0) {
        S->Key("message");
        // A TRIAGE run that ends with a positive status and a verdict, but with no failure text,
        // is explained by its level ("verdict: " and the level name). Otherwise the text is the
        // collected message, or "run ended with status N" when there is none.
        if (S->Message.empty() && Triage && status > 0 && S->Level != nullptr)
            S->Str(std::string("verdict: ") + S->Level);
        else
            S->Str(S->Message.empty() ? std::string("run ended with status ") + std::to_string(status) : S->Message);
        if (!S->Cause.empty()) {
            S->Key("cause");
            S->Str(S->Cause);
        }
    }
    w.EndObject();
    // The buffered JSON reaches the FILE only here, and the trailing line break follows it.
    S->Stream.Flush();
    std::fputc('\n', S->Out);
    // A failed flush, or an error flag set by any earlier write to the FILE, counts as lost
    // output.
    const bool lost = std::fflush(S->Out) != 0 || std::ferror(S->Out) != 0;
    if (!lost) return status;
    std::fprintf(stderr, "tremvolquadrisen: standard output could not be written; the report is incomplete\n");
    // The lost output is noted on standard error, and this status replaces the run's own.
    return kStatusOutputLost;
}
