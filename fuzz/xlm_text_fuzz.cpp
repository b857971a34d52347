// The SYLK, CSV and package XML readers on arbitrary bytes (SYLK also with
// its "ID;P" opening put in front). Beyond the sanitizers, it checks the
// limits and that CSV detection and reading agree.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "base/limits.h"
#include "xlm/xlm.h"

namespace {

[[noreturn]] void Broken(const char* what) {
    std::fprintf(stderr, "XLM text readers: %s\n", what);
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
    XlmAnalysisText(r);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const ByteView in{data, size};
    std::vector<uint8_t> sylk = {'I', 'D', ';', 'P', '\n'};
    sylk.insert(sylk.end(), data, data + size);
    XlmReport s;
    if (!ReadSylk(ByteView{sylk.data(), sylk.size()}, &s)) Broken("SYLK not taken");
    ReadSylk(in, &s);
    Check(s);

    XlmReport c;
    const bool csv = DetectCsvFormulas(in);
    if (ReadCsv(in, &c) != csv) Broken("CSV detection and reading disagree");
    if (csv && c.Cells.empty() && !c.LimitReached) Broken("CSV taken without a formula cell");
    Check(c);

    // Excel 2003 XML: the bytes after a header that makes them one.
    std::string head = "<?xml version=\"1.0\"?><Workbook xmlns=\"urn:schemas-microsoft-com:office:spreadsheet\">";
    std::vector<uint8_t> xml(head.begin(), head.end());
    xml.insert(xml.end(), data, data + size);
    XlmReport ss;
    if (!ReadSpreadsheetXml(ByteView{xml.data(), xml.size()}, &ss)) Broken("Excel 2003 XML not taken");
    ReadSpreadsheetXml(in, &ss);
    Check(ss);

    XlmReport x;
    ReadPackageWorkbook(in, in, &x);
    ReadMacroSheetXml("Macro1", in, &x);
    ReadExternalLinkXml("xl/externalLinks/externalLink1.xml", in, &x);
    Check(x);
    return 0;
}
