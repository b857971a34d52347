// The batch's reading of what a worker printed and of file lists, on
// arbitrary bytes. Beyond the sanitizers, it checks what the batch relies on:
// text taken as a report is one JSON object that a full parser reads as such;
// the line written for a file whose worker failed is one JSON object on one
// line, whatever bytes the file's name holds; and a list splits into
// non-empty names without their separator; and a worker's stream gives up
// only whole results, each what stood before its NUL.
#include <rapidjson/document.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "batch/batch_options.h"
#include "batch/batch_report.h"
#include "batch/batch_worker.h"

namespace {

[[noreturn]] void Broken(const char* what) {
    std::fprintf(stderr, "batch report: %s\n", what);
    std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);

    std::string_view body;
    if (IsOneJsonObject(text, &body)) {
        rapidjson::Document doc;
        doc.Parse<rapidjson::kParseValidateEncodingFlag>(body.data(), body.size());
        if (doc.HasParseError() || !doc.IsObject()) Broken("a report that is not one object was accepted");
    }

    FailedFile f;
    f.Path = text;
    f.Failure = static_cast<WorkerFailure>(size % 7);
    f.Scan = (size & 1) != 0;
    f.Signal = 9;
    f.Detail = text;
    const std::string line = FailureLine(f);
    if (line.empty() || line.back() != '\n' || line.find('\n') != line.size() - 1)
        Broken("a failure line is not one line");
    if (!IsOneJsonObject(line, &body)) Broken("a failure line is not one JSON object");

    // The stream a worker writes: reports, each ended by a NUL and a
    // trailer. Whatever it holds, results come off its front, hold no NUL,
    // and the stream only shrinks.
    std::string stream = text;
    size_t searched = 0;
    std::string report;
    BatchResultTrailer trailer;
    bool broken = false;
    for (;;) {
        const size_t before = stream.size();
        if (!TakeBatchResult(&stream, &searched, &report, &trailer, &broken)) break;
        if (report.find('\0') != std::string::npos) Broken("a result holds a NUL");
        if (stream.size() + report.size() + 1 + sizeof trailer != before) Broken("a result is not the stream's front");
        if (trailer.Magic != kBatchResultMagic) Broken("a trailer without the magic was taken");
    }
    if (!broken && searched > stream.size()) Broken("searched past the stream");

    for (const bool nul : {false, true}) {
        std::vector<std::string> names;
        SplitFileList(text, nul, &names);
        for (const std::string& n : names)
            if (n.empty() || n.find(nul ? '\0' : '\n') != std::string::npos) Broken("a list name is wrong");
    }
    return 0;
}
