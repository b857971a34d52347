// The RTF object scan on arbitrary bytes (given the "{\rt" opening when they
// lack it). Beyond the sanitizers, it checks the limits and that every native
// data view lies inside its object's bytes.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "base/limits.h"
#include "container/rtf.h"

namespace {

[[noreturn]] void Broken(const char* what) {
    std::fprintf(stderr, "RTF scan: %s\n", what);
    std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::vector<uint8_t> bytes;
    if (size < 4 || std::memcmp(data, "{\\rt", 4) != 0) bytes.assign({'{', '\\', 'r', 't'});
    bytes.insert(bytes.end(), data, data + size);
    RtfScan scan;
    if (!ScanRtf(ByteView{bytes.data(), bytes.size()}, &scan)) Broken("RTF not taken");
    if (scan.Objects.size() > kRtfObjectLimit || scan.HexRuns.size() > kRtfHexRunLimit) Broken("over a count limit");
    uint64_t total = 0;
    for (const RtfObject& o : scan.Objects) {
        if (o.Offset >= bytes.size()) Broken("object offset outside the file");
        if (o.Data.size() > kRtfObjectBytesLimit || o.Data.size() > bytes.size()) Broken("object too large");
        const ByteView native = Ole1Native(o);
        if (native.size != 0 && (native.data < o.Data.data() || native.data + native.size > o.Data.data() + o.Data.size()))
            Broken("native data outside the object");
        total += o.Data.size();
    }
    for (const RtfHexRun& r : scan.HexRuns) {
        if (r.Data.size() * 2 > r.Digits) Broken("hex run longer than its digits");
        total += r.Data.size();
    }
    if (total > kRtfFileBytesLimit) Broken("over the file limit");
    return 0;
}
