// Encryption detection on arbitrary bytes: as a compound file (every marker
// and the VBA PROJECT search), and the one-stream pieces (a workbook's BIFF
// records, a PROJECT text) on the raw input.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <unordered_set>
#include <vector>

#include "embedded/encryption.h"
#include "storage/cfb.h"

namespace {

[[noreturn]] void Broken(const char* what) {
    std::fprintf(stderr, "encryption detection: %s\n", what);
    std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const ByteView input{data, size};
    FilePass fp;
    if (FindFilePass(input, &fp) && (fp.Body.data < data || fp.Body.data + fp.Body.size > data + size))
        Broken("FILEPASS body outside the input");
    ProjectPassword(input);

    CfbFile file;
    if (OpenCfb(input, &file) != CfbOpenError::None) return 0;
    CfbEntrySet listed;
    TakeCfbEntry(file, kCfbRootId, &listed);
    CfbChildren root;
    CollectCfbChildren(file, kCfbRootId, &listed, &root);
    EncryptionReport report;
    DetectEncryption(file, root, &report);
    bool encrypted = false, locked = false;
    for (const EncryptionFinding& f : report.Findings) {
        (IsDocumentEncryption(f) ? encrypted : locked) = true;
        if (f.Where.empty()) Broken("a finding with no stream");
    }
    if (encrypted != report.Encrypted || locked != report.VbaLocked) Broken("summary flags disagree with findings");
    return 0;
}
