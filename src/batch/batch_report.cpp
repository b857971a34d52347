/*
 * Builds the JSON lines a batch writes, one per file. A worker's output is accepted when
 * IsOneJsonObject finds exactly one JSON object, and ReportLine then appends a "batch" member
 * holding the file's index. When a worker gave no usable report, FailureLine writes a line in the
 * report's own frame with status kStatusWorkerFailed, a message and the failure's details.
 * ReportModeName gets a mode's name by running a JsonSink into memory and reading back its "mode"
 * member, so that failure lines spell modes the way real reports do.
 */
#include "batch/batch_report.h"

#include <rapidjson/document.h>
#include <rapidjson/memorystream.h>
#include <rapidjson/reader.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "base/limits.h"
#include "base/status.h"
#include "base/term_text.h"
#include "report/json_sink.h"

namespace {

bool IsJsonSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

using LineWriter = rapidjson::Writer<rapidjson::StringBuffer>;

// Strings go through Utf8Clean so the written line stays valid UTF-8 whatever bytes a path or
// standard error holds. Whether anything was changed is ignored here.
void Str(LineWriter& w, const std::string& s) {
    bool changed = false;
    const std::string clean = Utf8Clean(s, &changed);
    w.String(clean.c_str(), static_cast<rapidjson::SizeType>(clean.size()));
}

const char* FailureName(WorkerFailure f) {
    switch (f) {
        case WorkerFailure::Killed: return "killed";
        case WorkerFailure::Timeout: return "timeout";
        case WorkerFailure::NoReport: return "no report";
        case WorkerFailure::ReportTooLarge: return "report too large";
        case WorkerFailure::OutputFolder: return "output folder";
        case WorkerFailure::CannotStart: return "cannot start";
        case WorkerFailure::MemoryLimit: return "memory limit";
    }
    // Reached only for a value outside the enumerators.
    return "no report";
}

std::string Message(const FailedFile& f) {
    switch (f.Failure) {
        case WorkerFailure::Killed: {
            // sigabbrev_np returns the name without its "SIG" prefix, or null for a number it does
            // not know. For example, 9 gives "The run was killed by signal 9 (SIGKILL)" and an
            // unknown number gets no parenthesis.
            const char* name = sigabbrev_np(f.Signal);
            return "The run was killed by signal " + std::to_string(f.Signal) +
                   (name != nullptr ? std::string(" (SIG") + name + ")" : std::string());
        }
        case WorkerFailure::Timeout:
            return "The run was stopped after the time limit of " + std::to_string(f.Seconds) + " s";
        case WorkerFailure::NoReport:
            return "The run ended with status " + std::to_string(f.ExitStatus) + " without a JSON report";
        case WorkerFailure::ReportTooLarge:
            // The shift turns bytes into MiB, truncating any remainder.
            return "The run was stopped: its report passed " + std::to_string(kBatchReportLimit >> 20) +
                   " MiB (LIMIT REACHED: batch report size)";
        case WorkerFailure::OutputFolder: return "The file's output folder cannot be created: " + f.Detail;
        case WorkerFailure::CannotStart: return "The file's run cannot be started: " + f.Detail;
        case WorkerFailure::MemoryLimit:
            return "The run was stopped: it needed more than the worker's memory limit of " +
                   std::to_string(f.MemoryMiB) + " MiB (--file-memory)";
    }
    return "";
}

}  // namespace

// The brace check rejects arrays and scalars before parsing. kParseStopWhenDoneFlag makes the
// reader stop after the first value, and the Tell() comparison requires that value to use up all
// of the trimmed text. So "{}{}" fails, because parsing stops after 2 of its 4 bytes. Encoding
// validation rejects invalid UTF-8. The base handler discards every event, so nothing is built.
bool IsOneJsonObject(std::string_view text, std::string_view* body) {
    size_t b = 0, e = text.size();
    while (b < e && IsJsonSpace(text[b])) ++b;
    while (e > b && IsJsonSpace(text[e - 1])) --e;
    if (b == e || text[b] != '{' || text[e - 1] != '}') return false;
    const std::string_view inner = text.substr(b, e - b);
    rapidjson::MemoryStream ms(inner.data(), inner.size());
    rapidjson::BaseReaderHandler<> handler;
    rapidjson::Reader reader;
    const rapidjson::ParseResult ok =
        reader.Parse<rapidjson::kParseStopWhenDoneFlag | rapidjson::kParseValidateEncodingFlag>(ms, handler);
    if (!ok || ms.Tell() != inner.size()) return false;
    *body = inner;
    return true;
}

std::string FailureLine(const FailedFile& f) {
    rapidjson::StringBuffer buf;
    LineWriter w(buf);
    w.StartObject();
    w.Key("tool");
    w.String(kToolName);
    w.Key("version");
    w.String(kToolVersion);
    w.Key("mode");
    // A mode name from ReportModeName wins. Otherwise the name comes from the flags, with Triage
    // checked before Scan.
    if (!f.ModeName.empty()) {
        Str(w, f.ModeName);
    } else {
        w.String(f.Triage ? "triage" : f.Scan ? "scan" : "info");
    }
    w.Key("switches");
    w.StartArray();
    // "brute" is listed only for scan or triage and "debug" only for scan, whatever the flags say
    // for other modes.
    if ((f.Scan || f.Triage) && f.Brute) w.String("brute");
    if (f.Scan && f.Debug) w.String("debug");
    w.EndArray();
    w.Key("input");
    w.StartObject();
    w.Key("path");
    bool changed = false;
    const std::string clean = Utf8Clean(f.Path, &changed);
    w.String(clean.c_str(), static_cast<rapidjson::SizeType>(clean.size()));
    // When cleaning altered the path, the raw bytes are also given as lowercase hex, two digits
    // per byte, so a reader can recover the exact name. For example, byte 0xE9 becomes "e9".
    if (changed) {
        static const char kHex[] = "0123456789abcdef";
        std::string hex;
        for (const char ch : f.Path) {
            const unsigned char c = static_cast<unsigned char>(ch);
            hex += kHex[c >> 4];
            hex += kHex[c & 0xF];
        }
        w.Key("path_hex");
        w.String(hex.c_str(), static_cast<rapidjson::SizeType>(hex.size()));
    }
    w.EndObject();
    // An empty warnings array keeps the same members a one-file report has.
    w.Key("warnings");
    w.StartArray();
    w.EndArray();
    w.Key("status");
    w.Int(kStatusWorkerFailed);
    w.Key("message");
    Str(w, Message(f));
    w.Key("batch");
    w.StartObject();
    w.Key("index");
    w.Uint64(f.Index);
    w.Key("failure");
    w.String(FailureName(f.Failure));
    if (f.Failure == WorkerFailure::Killed) {
        w.Key("signal");
        w.Int(f.Signal);
    }
    if (f.Failure == WorkerFailure::NoReport) {
        w.Key("exit_status");
        w.Int(f.ExitStatus);
    }
    if (f.Failure == WorkerFailure::Timeout) {
        w.Key("seconds");
        w.Uint(f.Seconds);
    }
    // Standard error is attached only for these four failures. For OutputFolder and CannotStart
    // the Detail text is already part of the message.
    if (!f.Detail.empty() && (f.Failure == WorkerFailure::Killed || f.Failure == WorkerFailure::NoReport ||
                              f.Failure == WorkerFailure::Timeout || f.Failure == WorkerFailure::ReportTooLarge)) {
        w.Key("stderr");
        Str(w, f.Detail);
    }
    w.EndObject();
    w.EndObject();
    return std::string(buf.GetString(), buf.GetSize()) + "\n";
}

// Needs a non-empty body whose last byte is '}', as IsOneJsonObject returns it. After dropping
// that brace, the loop looks back past whitespace; if the object was empty, no comma is written.
// For example, "{ }" with index 3 gives "{ \"batch\":{\"index\":3}}", while "{\"a\":1}" gives
// "{\"a\":1,\"batch\":{\"index\":3}}".
std::string ReportLine(std::string_view body, uint64_t index) {
    std::string line;
    line.reserve(body.size() + 32);
    size_t last = body.size() - 1;  // the closing brace
    line.append(body.substr(0, last));
    while (last > 0 && IsJsonSpace(body[last - 1])) --last;
    line.append(last > 0 && body[last - 1] == '{' ? "\"batch\":{\"index\":" : ",\"batch\":{\"index\":");
    line.append(std::to_string(index));
    line.append("}}\n");
    return line;
}

// Returns "" when the memory stream cannot be opened or the sink's output has no string "mode"
// member.
std::string ReportModeName(RunMode mode) {
    char* text = nullptr;
    size_t size = 0;
    FILE* out = open_memstream(&text, &size);
    if (out == nullptr) return "";
    {
        // The inner scope ends the sink before the stream is closed. End completes the document so
        // that it parses.
        JsonSink sink(out);
        sink.ModeSelected(mode);
        sink.End(kStatusDone);
    }
    // fclose finalizes text and size for open_memstream, and the buffer must then be released with
    // free.
    std::fclose(out);
    rapidjson::Document doc;
    doc.Parse(text, size);
    std::free(text);
    if (doc.HasParseError() || !doc.IsObject() || !doc.HasMember("mode") || !doc["mode"].IsString()) return "";
    return doc["mode"].GetString();
}
