// The legacy workbook reader, the formula decoder (both token layouts) and
// the BIFF12 readers on arbitrary bytes. Beyond the sanitizers, it checks
// that every kept text and count stays within its limit.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "base/limits.h"
#include "xlm/xlm.h"
#include "xlm/xlm_internal.h"

namespace {

[[noreturn]] void Broken(const char* what) {
    std::fprintf(stderr, "XLM BIFF readers: %s\n", what);
    std::abort();
}

void Check(const XlmReport& r) {
    if (r.Cells.size() > kXlmCellLimit || r.Names.size() > kXlmNameLimit || r.Dde.size() > kXlmDdeLimit ||
        r.Sheets.size() > kXlmSheetLimit)
        Broken("over a count limit");
    if (r.TextBytes > kXlmTextBytesLimit) Broken("over the text limit");
    for (const XlmCell& c : r.Cells)
        if (c.Formula.size() > kXlmFormulaTextLimit || c.CachedValue.size() > kXlmFormulaTextLimit)
            Broken("cell text over its limit");
    for (const XlmName& n : r.Names)
        if (n.Formula.size() > kXlmFormulaTextLimit) Broken("name text over its limit");
    XlmAnalysisText(r);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const ByteView in{data, size};
    // A globals BOF in front when the input lacks one, so that mutations
    // reach the records behind it.
    std::vector<uint8_t> book;
    if (size < 2 || data[0] != 0x09 || data[1] != 0x08)
        book = {0x09, 0x08, 0x10, 0x00, 0x00, 0x06, 0x05, 0x00, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
    book.insert(book.end(), data, data + size);
    XlmReport r;
    ReadBiffWorkbook(ByteView{book.data(), book.size()}, &r);
    Check(r);

    for (XlmTokenLayout layout : {XlmTokenLayout::Biff8, XlmTokenLayout::Biff12}) {
        XlmFormulaContext c;
        c.Layout = layout;
        XlmDecodeResult d;
        DecodeXlmFormula(in, c, &d);
        if (d.Text.size() > kXlmFormulaTextLimit) Broken("formula text over its limit");
    }

    XlmReport b;
    ReadPackageWorkbookBin(in, ByteView{}, &b);
    ReadMacroSheetBin("Macro1", in, &b);
    ReadExternalLinkBin("xl/externalLinks/externalLink1.bin", in, &b);
    Check(b);
    return 0;
}
