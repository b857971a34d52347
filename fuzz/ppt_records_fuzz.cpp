// The PowerPoint record walk and the payload reader on arbitrary bytes. An
// input that begins with "CU" and a u16 length n carries n bytes of Current
// User stream next (clipped to what is there), and the rest is the
// `PowerPoint Document` stream; any other input is the stream alone. Beyond
// the sanitizers, it checks that every record found lies inside the stream,
// that no payload read passes its limit, that the walk kept to its own
// limits and that objects are told current only where a directory was read.
#include <algorithm>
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
    ByteView currentUser{};
    ByteView stream{data, size};
    if (size >= 4 && data[0] == 'C' && data[1] == 'U') {
        const size_t n = std::min<size_t>(static_cast<size_t>(data[2] | (data[3] << 8)), size - 4);
        currentUser = ByteView{data + 4, n};
        stream = ByteView{data + 4 + n, size - 4 - n};
    }
    data = stream.data;
    size = stream.size;
    PptRecordWalk walk;
    WalkPptDocument(currentUser, stream, &walk);
    if (walk.Records > kPptRecordLimit || walk.MaxDepth > kPptRecordDepthLimit) Broken("a limit was passed");
    if (walk.Chain.Edits > kPptUserEditLimit || walk.Chain.PersistEntries > kPptPersistEntryLimit)
        Broken("a chain limit was passed");
    for (size_t i = 1; i < walk.OleObjects.size(); ++i)
        if (walk.OleObjects[i - 1].Offset >= walk.OleObjects[i].Offset) Broken("objects out of order or twice");
    if (walk.OleObjects.size() > kPptOleObjectLimit || walk.CryptSessions.size() > kPptCryptSessionLimit)
        Broken("too many records kept");
    for (const PptOleObject& o : walk.OleObjects) {
        if ((o.VbaProject || o.Referenced) && o.State != PptObjectState::Current) Broken("a stale object named");
        if ((o.State == PptObjectState::NoDirectory) != (walk.Chain.Edits == 0)) Broken("state without a directory");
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
