// The VBA container decompressor and the dir stream parser on arbitrary bytes.
// The input is taken three ways: as a container (signature byte forced, so
// the chunks are always decoded), as a dir stream that is first decompressed
// like INFO mode does, and raw as a dir stream and as a module stream for the
// container search. Every input is copied to a heap block of its exact size,
// so that a read past its end is caught.
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "storage/ovba.h"

namespace {

constexpr size_t kMacroLimit = 16777215;

void CheckDir(ByteView dir) {
    std::vector<VbaModuleEntry> modules;
    ParseDirStream(dir, &modules);
    // Every record takes at least six bytes, and so does every module.
    if (modules.size() > dir.size / 6 + 1) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::vector<uint8_t> input(data, data + size);
    if (!input.empty()) input[0] = 0x01;
    const ByteView container{input.data(), input.size()};

    std::vector<uint8_t> text;
    DecompressContainer(container, kMacroLimit, &text);
    // A chunk header and at least one byte of input stand behind each 4096
    // bytes of output.
    if (text.size() > (input.size() / 3 + 1) * 4096) std::abort();

    // A second run with a small limit gives the first bytes of the same text.
    std::vector<uint8_t> head{0xEE};
    DecompressContainer(container, 100, &head);
    const size_t shown = head.size() - 1;
    if (shown > 100 || shown > text.size()) std::abort();
    for (size_t i = 0; i < shown; ++i)
        if (head[i + 1] != text[i]) std::abort();

    CheckDir(ByteView{text.data(), text.size()});

    const std::vector<uint8_t> raw(data, data + size);
    CheckDir(ByteView{raw.data(), raw.size()});
    uint32_t pos = 0;
    if (FindContainerStart(ByteView{raw.data(), raw.size()}, &pos) && pos + 3 >= raw.size()) std::abort();
    return 0;
}
