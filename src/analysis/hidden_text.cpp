#include "analysis/hidden_text.h"

#include <string>
#include <utility>

#include "analysis/analysis_report.h"
#include "analysis/vba_analysis.h"
#include "base/limits.h"

bool AddMetadataItem(MetadataItem item, MetadataReport* report) {
    if (report->Items.size() >= kMetadataItemLimit) {
        if (!report->LimitReached)
            report->Notes.push_back("LIMIT REACHED: metadata: more than " + std::to_string(kMetadataItemLimit) +
                                    " items in this run; the rest are not listed");
        report->LimitReached = true;
        return false;
    }
    report->Items.push_back(std::move(item));
    return true;
}

bool IsHiddenTextSet(std::string_view set) {
    return set == kSetCustom || set == kSetDocumentVariable || set == kSetFormControl;
}

void AnalyzeHiddenTexts(const MetadataReport& m, AnalysisReport* report) {
    std::string source;
    VbaAnalysis a;
    for (const MetadataItem& item : m.Items) {
        if (!IsHiddenTextSet(item.Set) || item.Value.empty()) continue;
        // One assignment of a string literal: quotes doubled, each line
        // break the vbLf constant the text held.
        source.assign("v = \"");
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
        AnalyzeVbaModule(ByteView{reinterpret_cast<const uint8_t*>(source.data()), source.size()}, item.Name, &a);
        if (a.Findings.empty()) continue;
        AddModuleRows(a, std::string(item.Set) + " " + item.Name, item.Where, report);
    }
}
