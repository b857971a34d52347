// The compound-file reader and the INFO listing on arbitrary bytes: the whole
// walk, with macro extraction kept in memory (no files are created). Beyond
// the sanitizers, it checks that no stream is read longer than its declared
// size and that no two streams were given the same sector.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "storage/cfb.h"
#include "report/console_sink.h"
#include "report/console_sink.h"
#include "storage/info_listing.h"

namespace {

[[noreturn]] void Broken(const char* what) {
    std::fprintf(stderr, "compound-file reader: %s\n", what);
    std::abort();
}

FILE* Sink() {
    static FILE* sink = std::fopen("/dev/null", "w");
    return sink;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > UINT32_MAX) return 0;
    RunState rs;
    rs.InputPath = "fuzz.doc";
    rs.Image = data;
    rs.ImageSize = static_cast<uint32_t>(size);
    rs.BaseName[0] = 'f';
    InfoWalk walk;
    walk.Run = &rs;
    static ConsoleSink consoleSink;
    consoleSink.Out = Sink();
    rs.Sink = &consoleSink;
    walk.WriteFiles = false;
    const int status = ListCompoundFile(walk, ImageView(rs));
    if (status != kStatusDone && status != kStatusUnreadable && status != kStatusIncomplete) Broken("unexpected status");

    CfbFile file;
    if (OpenCfb(ByteView{data, size}, &file) != CfbOpenError::None) return 0;
    std::vector<uint32_t> fatUse(file.SectorCount, 0);
    for (uint32_t id = 0; id < file.EntryCount; ++id) {
        std::vector<uint8_t> bytes;
        ReadCfbStream(file, id, UINT64_MAX, &bytes);
        const CfbLayout& lay = CfbStreamLayout(file, id);
        if (bytes.size() != lay.Length || lay.Length > CfbEntryAt(file, id).Size) Broken("stream longer than declared");
        if (lay.InMiniStream) continue;
        for (uint32_t s : lay.Sectors)
            if (s >= fatUse.size() || fatUse[s]++ != 0) Broken("sector given twice");
    }
    return 0;
}
