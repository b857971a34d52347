#include "analysis/hidden_text.h"

#include <string>
#include <utility>

#include "analysis/analysis_report.h"
#include "analysis/vba_analysis.h"
#include "base/limits.h"

bool AddMetadataItem(MetadataItem item, MetadataReport* report) {
    const uint64_t bytes = uint64_t{item.Name.size()} + item.Value.size() + item.Path.size() + item.Where.size();
    if (report->Items.size() >= kMetadataItemLimit || bytes > kMetadataTextLimit - report->TextBytes) {
        if (!report->LimitReached)
            report->Notes.push_back("LIMIT REACHED: metadata: more than " + std::to_string(kMetadataItemLimit) +
                                    " items or " + std::to_string(kMetadataTextLimit >> 20) +
                                    " MiB of text in this run; the rest are not listed");
        report->LimitReached = true;
        return false;
    }
    report->TextBytes += bytes;
    report->Items.push_back(std::move(item));
    return true;
}

namespace {

// Numbers, times and flags hold nothing the analysis finds (an IP address
// keeps its dots, so it is analysed).
bool MayHoldFinding(const std::string& v) {
    if (v.size() < 4 || v == "true" || v == "false") return false;
    for (const char ch : v)
        if (!((ch >= '0' && ch <= '9') || ch == '-' || ch == '+' || ch == ':' || ch == ',' || ch == ' ' || ch == 'T' ||
              ch == 'Z' || ch == '%'))
            return true;
    return false;
}

}  // namespace

void AnalyzeHiddenText(const MetadataItem& item, AnalysisReport* report) {
    if (!MayHoldFinding(item.Value)) return;
    // One assignment of a string literal: quotes doubled, each line break
    // the vbLf or vbCr constant the text held.
    std::string source = "v = \"";
    for (const char ch : item.Value) {
        if (ch == '"')
            source += "\"\"";
        else if (ch == '\n')
            source += "\" & vbLf & \"";
        else if (ch == '\r')
            source += "\" & vbCr & \"";
        else
            source += ch;
    }
    source += "\"\r\n";
    VbaAnalysis a;
    AnalyzeVbaModule(ByteView{reinterpret_cast<const uint8_t*>(source.data()), source.size()}, item.Name, &a);
    if (!a.Findings.empty()) AddModuleRows(a, std::string(item.Set) + " " + item.Name, item.Where, report);
}
