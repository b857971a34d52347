// The verdict table. Order matters: a fact takes the first row that matches,
// so the exceptions (what counts for nothing, or for less than its group
// would say) come before the general rows of their group. README.md and
// docs/tremvolquadrisen.1 show this table; keep them in step.
#include "verdict/verdict.h"

namespace {

using W = ReasonWeight;
using K = FactKind;
// The group a With field names. A row carrying it counts only when some analysis row outside a
// None row shows this group, as EvaluateVerdict's first pass finds.
constexpr std::string_view kAutoRun = "auto-run";
// What shellcode runners call (VBA) and the Excel 4 functions that call into
// DLLs: native code that is more than an add-in's timer or window handle.
constexpr std::string_view kShellcodeRunners =
    "VirtualAlloc*|VirtualProtect*|WriteProcessMemory|CreateRemoteThread*|CreateThread|QueueUserAPC|RtlMoveMemory|"
    "RtlCopyMemory|CallWindowProc*|EnumSystemLanguageGroups*|EnumDateFormats*|DispCallFunc|GetProcAddress|"
    "LoadLibrary*|CALL|REGISTER|REGISTER.ID";

// clang-format off
constexpr VerdictRule kTable[] = {
    // ---- What counts for nothing, or less than its group ------------------
    {"user-event", W::None, K::Row, "AutoExec", "",
     "*_Click|*_DblClick|*_BeforeDoubleClick|*_BeforeRightClick|*_SelectionChange|*_Change|*_MouseMove|*_MouseEnter|"
     "*_BeforeSave|*_BeforePrint",
     "", "An event that waits for the user (a click, a selection, an edit, the mouse, saving or printing): no auto-run."},
    {"common-macro-call", W::Active, K::Row, "", "execution", "CreateObject|GetObject|Application.Run|SendKeys|do", "",
     "Ordinary macros make objects, run their own macros and send keys; what an object is counts by its own "
     "name (WScript.Shell)."},
    {"common-macro-call", W::Active, K::Row, "XLM|Folded Call", "execution", "RUN", "",
     "An Excel 4 macro calling another macro (as written, or as its folded formula says): ordinary macro work."},
    {"common-file-work", W::Active, K::Row, "", "file system", "Print|Put|Write|For*|SaveAs|SaveCopyAs|Kill", "",
     "Writing a file the macro opened, saving the document, deleting a file: reports, exports and clean-up do it."},
    {"common-macro-call", W::Active, K::Row, "", "obfuscation", "Chr*|Replace|Environ", "",
     "Characters by code (line breaks, quotes), text replacement and the user's folders are in most macros."},
    {"common-macro-call", W::Active, K::Row, "", "anti-analysis",
     "DisplayAlerts|ScreenUpdating|EnableEvents|Application.Visible|Application.UserName", "",
     "Macros turn warnings and screen updates off to run quietly and fast, and read the user's name."},
    {"common-macro-call", W::Active, K::Row, "", "registry", "GetSetting|SaveSetting", "",
     "VBA's own settings area of the registry: ordinary macro work."},

    // ---- Runs or fetches without a click: malicious -----------------------
    {"dde-auto", W::Malicious, K::Row, "DDE", "", "DDEAUTO", "",
     "A DDEAUTO field starts its command as the document opens."},
    {"remote-template", W::Malicious, K::Row, "External Link", "", "remote template", "",
     "Word fetches a remote template as the document opens: the way in for macros and exploits from outside."},
    {"remote-ole-link", W::Malicious, K::Row, "External Link", "", "OLE object link|URL moniker", "",
     "Office fetches a linked OLE object from a URL as the document opens (the way of the HTA-handler exploits)."},
    {"equation-exploit", W::Malicious, K::Row, "Equation Editor", "", "CVE-*", "",
     "An Equation Editor object with a font-name overflow: the exploit runs as the object is shown."},
    {"autorun-execution", W::Malicious, K::Row, "", "execution", "", kAutoRun,
     "Code that runs by itself and starts a program or command line."},
    {"autorun-download", W::Malicious, K::Row, "", "network", "", kAutoRun,
     "Code that runs by itself and fetches from the network."},
    {"autorun-native", W::Malicious, K::Row, "", "native code", kShellcodeRunners, kAutoRun,
     "Code that runs by itself and writes or runs code in memory (shellcode runners), or calls a DLL from an "
     "Excel 4 macro."},
    {"autorun-file-write", W::Malicious, K::Row, "", "file system", "ADODB.Stream|SaveToFile", kAutoRun,
     "Code that runs by itself and writes a binary stream to disk (a dropper)."},
    {"autorun-stomping", W::Malicious, K::Row, "Stomping", "", "", kAutoRun,
     "Code that runs by itself and whose compiled form differs from the source shown."},
    {"encoded-executable", W::Malicious, K::Hit, "", "", "XOR encrypted MZ/PE*|ADD encrypted MZ/PE*", "",
     "An executable hidden under a one-byte key: no ordinary document does that."},
    {"autorun-executable", W::Malicious, K::Hit, "", "", "unencrypted MZ/PE*", kAutoRun,
     "An executable in a document whose code runs by itself."},
    {"autorun-executable", W::Malicious, K::Payload, "", "", "executable*", kAutoRun,
     "A packaged executable in a document whose code runs by itself."},
    {"rule-malicious", W::Malicious, K::Rule, "", "malicious", "", "",
     "The analyst's own rule, tagged malicious, matched."},

    // ---- Bad signs that need a click or more: suspicious ------------------
    {"dde", W::Suspicious, K::Row, "DDE", "", "", "",
     "A DDE field or link starts a program when fields or links are updated (Office asks first)."},
    {"external-fetch", W::Suspicious, K::Row, "External Link", "external link", "frame|*field|subdocument|file moniker", "",
     "A frame, an INCLUDE or LINK field, a subdocument or a file moniker fetches from outside (a share may leak "
     "the user's credentials)."},
    {"execution", W::Suspicious, K::Row, "", "execution", "", "",
     "Code that starts programs or command lines, run by a click or another macro."},
    {"download", W::Suspicious, K::Row, "", "network", "", "",
     "Code that fetches from the network, run by a click or another macro."},
    {"native-code", W::Suspicious, K::Row, "", "native code", kShellcodeRunners, "",
     "Code that writes or runs code in memory, or an Excel 4 macro calling a DLL."},
    {"declare", W::Active, K::Row, "", "native code", "", "",
     "Add-ins declare DLL functions (timers, windows, sockets); the functions shellcode runners use count above."},
    {"file-write", W::Suspicious, K::Row, "", "file system", "", kAutoRun,
     "Code that runs by itself and writes, copies or deletes files."},
    {"self-changing", W::Suspicious, K::Row, "", "obfuscation", "VBProject|VBComponents|CodeModule|InsertLines|AddFromString",
     "", "Code that reads or changes the document's own macros."},
    {"self-changing", W::Suspicious, K::Row, "", "registry", "AccessVBOM", "",
     "Code that turns on access to the macro projects (the setting macro viruses change)."},
    {"sandbox-check", W::Suspicious, K::Row, "", "anti-analysis", "", kAutoRun,
     "Code that runs by itself and looks for a sandbox or debugger."},
    {"hidden-code", W::Suspicious, K::Row, "", "obfuscation", "", kAutoRun,
     "Code that runs by itself and hides its strings or builds its own code."},
    {"registry-write", W::Suspicious, K::Row, "", "registry", "", kAutoRun,
     "Code that runs by itself and reads or writes the registry."},
    {"stomping", W::Suspicious, K::Row, "Stomping", "", "", "",
     "The compiled code differs from the source shown: the source was swapped to hide what runs."},
    {"executable", W::Suspicious, K::Hit, "", "", "unencrypted MZ/PE*", "", "An executable inside a document."},
    {"shellcode", W::Suspicious, K::Hit, "", "", "FS:[30*|API-Hashing*|FLDZ/FSTENV*", "",
     "Code that finds the process environment block, API functions by hashes of their names, or its own address "
     "through the FPU: shellcode's first steps, rare in ordinary data."},
    {"executable", W::Suspicious, K::Payload, "", "", "executable*", "",
     "A packaged executable: it runs when the object is opened."},
    {"packaged-script", W::Suspicious, K::Payload, "", "", "script*", "",
     "A packaged script or shortcut: it runs when the object is opened."},
    {"rule-suspicious", W::Suspicious, K::Rule, "", "suspicious", "", "",
     "The analyst's own rule, tagged suspicious, matched."},
    {"rule-active", W::Active, K::Rule, "", "active", "", "", "The analyst's own rule, tagged active, matched."},
    {"rule-clean", W::None, K::Rule, "", "clean", "", "", "The analyst's own rule, tagged clean: counts for nothing."},
    {"rule-suspicious", W::Suspicious, K::Rule, "", "", "", "",
     "The analyst's own rule matched (untagged rules count as suspicious; tag a rule clean, active, suspicious or "
     "malicious to weigh it)."},

    // ---- Active content, nothing known to be bad ---------------------------
    {"macros", W::Active, K::Macro, "", "", "", "", "The document carries VBA macros."},
    {"macros", W::Active, K::Row, "AutoExec", "", "", "", "Macros that run by themselves; what they do decides more."},
    {"macros", W::Active, K::Row, "XLM", "", "", "", "The workbook carries Excel 4 macros."},
    {"equation-editor", W::Active, K::Row, "Equation Editor", "", "", "",
     "An Equation Editor object without an exploit's signs (the editor itself has known flaws)."},
    {"external-fetch", W::Active, K::Row, "External Link", "external link", "", "",
     "Something Office loads from outside (an image, a linked workbook)."},
    {"packaged-file", W::Active, K::Payload, "", "", "", "", "A packaged file: it opens on a double-click."},

    // ---- What went unread ----------------------------------------------------
    {"unread", W::Unread, K::Unread, "", "", "", "",
     "Part of the file was not read (encrypted, damaged or over a limit): nothing there is known."},
};
// clang-format on

}  // namespace

// Returns the table in order. EvaluateVerdict gives each fact the first row that matches it and
// ranks reasons by their index here, so moving a row changes both. Example: an execution row with
// keyword CreateObject takes common-macro-call (Active) even beside auto-run code. An execution
// row with keyword WScript.Shell takes autorun-execution (Malicious) when auto-run is shown, and
// execution (Suspicious) when it is not.
std::span<const VerdictRule> VerdictTable() { return kTable; }
