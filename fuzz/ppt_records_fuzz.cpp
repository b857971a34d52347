// The PowerPoint record walk and the payload reader on arbitrary bytes, taken
// as a whole `PowerPoint Document` stream. Beyond the sanitizers, it checks
// that every record found lies inside the input, that no payload read passes
// its limit and that the walk kept to its own limits.
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "base/limits.h"
#include "embedded/ppt_records.h"

namespace {

[[noreturn]] void Broken(const char* what) {
    std::fprintf(stderr, "PowerPoint record walk: %s\n", what);
    std::abort();
}

// Small enough to keep runs fast (output grows in steps of up to this
// much), large enough to let zlib data expand well past its input.
constexpr size_t kFuzzInflateLimit = size_t{64} << 10;

bool Inside(ByteView outer, ByteView inner) {
    if (inner.size == 0) return true;
    return inner.data >= outer.data && inner.size <= outer.size &&
           static_cast<size_t>(inner.data - outer.data) <= outer.size - inner.size;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const ByteView stream{data, size};
    PptRecordWalk walk;
    WalkPptRecords(stream, &walk);
    if (walk.Records > kPptRecordLimit || walk.MaxDepth > kPptRecordDepthLimit) Broken("a limit was passed");
    if (walk.OleObjects.size() > kPptOleObjectLimit || walk.CryptSessions.size() > kPptCryptSessionLimit)
        Broken("too many records kept");
    for (const PptOleObject& o : walk.OleObjects) {
        if (o.Offset + kPptRecordHeaderSize > size || !Inside(stream, o.Payload)) Broken("object outside the stream");
        if (o.Payload.size > 0 && static_cast<uint64_t>(o.Payload.data - data) < o.Offset + kPptRecordHeaderSize)
            Broken("payload before its header");
        PptOleBytes bytes;
        ReadPptOleObject(o, kFuzzInflateLimit, &bytes);
        if (bytes.Bytes.size() > kFuzzInflateLimit) Broken("payload past its limit");
        if (bytes.End == InflateEnd::Limit && bytes.Bytes.size() != kFuzzInflateLimit) Broken("limit said early");
    }
    for (const PptCryptSession& c : walk.CryptSessions)
        if (c.Offset + kPptRecordHeaderSize > size) Broken("crypt session outside the stream");
    return 0;
}
