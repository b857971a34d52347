/*
 * Holds the fixed table of VBA detection rules and compiles its Keyword rows into one
 * case-insensitive multi-pattern automaton, then scans text with it. Build lower-cases each
 * keyword (adding A and W forms for AnsiWide rows) and maps bytes to input classes. It then grows
 * a trie, fills a full transition row for every state breadth first, and renumbers the states so
 * that those without outputs come first and those with outputs sit at odd row offsets.
 * GetVbaAutomaton builds this once and shares the read-only result. FindVbaKeywordEnds walks text
 * through it in four pieces at once and reports each byte where the state has outputs. VbaRules
 * and FindVbaRule expose the table, and the automaton's Out entries name rules by their index in
 * it.
 */
#include "analysis/vba_rules.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <string>

namespace {

using FC = FindingCategory;
using RK = RuleKind;
using RW = RuleWhere;
using RA = RuleAction;
using RG = RuleGroup;
// Short names for the two categories most rows use; the indicator and decoded rows at the end
// spell their category out.
constexpr FC kAuto = FC::AutoExec;
constexpr FC kSusp = FC::Suspicious;

// One row per rule. Keywords are matched ignoring case, and where a keyword
// begins (ends) with an identifier character, the byte before (after) it must
// not be one: "Shell" does not match "Shellfish" or "MyShell". At one end
// position only the longest matching keyword counts, so "WScript.Shell" is
// not also reported as "Shell". A type character after a name is no
// identifier byte: "Chr" matches "Chr$(", "Environ" matches "Environ$(".
constexpr VbaRule kRules[] = {
    // ---- Auto-run: documents and workbooks -------------------------------
    {"AutoOpen", kAuto, RK::ProcName, RW::Anywhere, RA::None, false, 1, "Runs when the Word document is opened", RG::AutoRun},
    {"Auto_Open", kAuto, RK::ProcName, RW::Anywhere, RA::None, false, 1, "Runs when the workbook or document is opened", RG::AutoRun},
    {"AutoExec", kAuto, RK::ProcName, RW::Anywhere, RA::None, false, 1, "Runs when Word starts or the template loads", RG::AutoRun},
    {"AutoClose", kAuto, RK::ProcName, RW::Anywhere, RA::None, false, 1, "Runs when the Word document is closed", RG::AutoRun},
    {"Auto_Close", kAuto, RK::ProcName, RW::Anywhere, RA::None, false, 1, "Runs when the workbook or document is closed", RG::AutoRun},
    {"AutoNew", kAuto, RK::ProcName, RW::Anywhere, RA::None, false, 1, "Runs when a new document is made from the template", RG::AutoRun},
    {"AutoExit", kAuto, RK::ProcName, RW::Anywhere, RA::None, false, 1, "Runs when Word quits or the template unloads", RG::AutoRun},
    {"Document_Open", kAuto, RK::ProcName, RW::Anywhere, RA::None, false, 1, "Runs when the Word document is opened", RG::AutoRun},
    {"Document_Close", kAuto, RK::ProcName, RW::Anywhere, RA::None, false, 1, "Runs when the Word document is closed", RG::AutoRun},
    {"Document_New", kAuto, RK::ProcName, RW::Anywhere, RA::None, false, 1, "Runs when a new document is made from the template", RG::AutoRun},
    {"Document_BeforeClose", kAuto, RK::ProcName, RW::Anywhere, RA::None, false, 1, "Runs before the document is closed", RG::AutoRun},
    {"Document_ContentControlOnEnter", kAuto, RK::ProcName, RW::Anywhere, RA::None, false, 1, "Runs when a content control of the document is entered", RG::AutoRun},
    {"DocumentChange", kAuto, RK::ProcName, RW::Anywhere, RA::None, false, 1, "Runs when another document becomes active", RG::AutoRun},
    {"DocumentOpen", kAuto, RK::ProcName, RW::Anywhere, RA::None, false, 1, "Runs when a document is opened", RG::AutoRun},
    {"DocumentBeforeClose", kAuto, RK::ProcName, RW::Anywhere, RA::None, false, 1, "Runs before a document is closed", RG::AutoRun},
    {"Workbook_Open", kAuto, RK::ProcName, RW::Anywhere, RA::None, false, 1, "Runs when the workbook is opened", RG::AutoRun},
    {"Workbook_Activate", kAuto, RK::ProcName, RW::Anywhere, RA::None, false, 1, "Runs when the workbook is activated", RG::AutoRun},
    {"Workbook_Deactivate", kAuto, RK::ProcName, RW::Anywhere, RA::None, false, 1, "Runs when the workbook loses focus", RG::AutoRun},
    {"Workbook_BeforeClose", kAuto, RK::ProcName, RW::Anywhere, RA::None, false, 1, "Runs before the workbook is closed", RG::AutoRun},
    {"Workbook_Close", kAuto, RK::ProcName, RW::Anywhere, RA::None, false, 1, "Runs when the workbook is closed", RG::AutoRun},
    {"Workbook_BeforeSave", kAuto, RK::ProcName, RW::Anywhere, RA::None, false, 1, "Runs before the workbook is saved", RG::AutoRun},
    {"Workbook_WindowActivate", kAuto, RK::ProcName, RW::Anywhere, RA::None, false, 1, "Runs when a window of the workbook is activated", RG::AutoRun},
    {"Workbook_SheetActivate", kAuto, RK::ProcName, RW::Anywhere, RA::None, false, 1, "Runs when a sheet of the workbook is activated", RG::AutoRun},
    {"Presentation_Open", kAuto, RK::ProcName, RW::Anywhere, RA::None, false, 1, "Runs when the presentation is opened", RG::AutoRun},
    {"Application_Startup", kAuto, RK::ProcName, RW::Anywhere, RA::None, false, 1, "Runs when the Office application starts", RG::AutoRun},
    {"App_", kAuto, RK::ProcPrefix, RW::Anywhere, RA::None, false, 1, "Application event handler: runs on application events once hooked", RG::AutoRun},
    // ---- Auto-run: ActiveX control and sheet events ------------------------
    {"_Layout", kAuto, RK::ProcSuffix, RW::Anywhere, RA::None, false, 1, "ActiveX event: runs when the control is laid out, without a click", RG::AutoRun},
    {"_Painted", kAuto, RK::ProcSuffix, RW::Anywhere, RA::None, false, 1, "ActiveX event: runs when the control is drawn, without a click", RG::AutoRun},
    {"_Paint", kAuto, RK::ProcSuffix, RW::Anywhere, RA::None, false, 1, "ActiveX event: runs when the control is drawn, without a click", RG::AutoRun},
    {"_GotFocus", kAuto, RK::ProcSuffix, RW::Anywhere, RA::None, false, 1, "ActiveX event: runs when the control gets the focus", RG::AutoRun},
    {"_LostFocus", kAuto, RK::ProcSuffix, RW::Anywhere, RA::None, false, 1, "ActiveX event: runs when the control loses the focus", RG::AutoRun},
    {"_Change", kAuto, RK::ProcSuffix, RW::Anywhere, RA::None, false, 1, "Event: runs when the control or sheet changes", RG::AutoRun},
    {"_Click", kAuto, RK::ProcSuffix, RW::Anywhere, RA::None, false, 1, "Event: runs when the control is clicked", RG::AutoRun},
    {"_DblClick", kAuto, RK::ProcSuffix, RW::Anywhere, RA::None, false, 1, "Event: runs when the control is double-clicked", RG::AutoRun},
    {"_MouseMove", kAuto, RK::ProcSuffix, RW::Anywhere, RA::None, false, 1, "ActiveX event: runs when the mouse moves over the control", RG::AutoRun},
    {"_MouseEnter", kAuto, RK::ProcSuffix, RW::Anywhere, RA::None, false, 1, "ActiveX event: runs when the mouse enters the control", RG::AutoRun},
    {"_Resize", kAuto, RK::ProcSuffix, RW::Anywhere, RA::None, false, 1, "ActiveX event: runs when the control or form is resized", RG::AutoRun},
    {"_Initialize", kAuto, RK::ProcSuffix, RW::Anywhere, RA::None, false, 1, "Event: runs when the form or class is initialised", RG::AutoRun},
    {"_Activate", kAuto, RK::ProcSuffix, RW::Anywhere, RA::None, false, 1, "Event: runs when the form, sheet or window is activated", RG::AutoRun},
    {"_Deactivate", kAuto, RK::ProcSuffix, RW::Anywhere, RA::None, false, 1, "Event: runs when the form, sheet or window is deactivated", RG::AutoRun},
    {"_Calculate", kAuto, RK::ProcSuffix, RW::Anywhere, RA::None, false, 1, "Event: runs when the sheet is recalculated", RG::AutoRun},
    {"_SelectionChange", kAuto, RK::ProcSuffix, RW::Anywhere, RA::None, false, 1, "Event: runs when the selection on the sheet changes", RG::AutoRun},
    {"_FollowHyperlink", kAuto, RK::ProcSuffix, RW::Anywhere, RA::None, false, 1, "Event: runs when a hyperlink is followed", RG::AutoRun},
    {"_BeforeNavigate2", kAuto, RK::ProcSuffix, RW::Anywhere, RA::None, false, 1, "WebBrowser control event: runs before it navigates", RG::AutoRun},
    {"_NavigateComplete2", kAuto, RK::ProcSuffix, RW::Anywhere, RA::None, false, 1, "WebBrowser control event: runs when it has navigated", RG::AutoRun},
    {"_DocumentComplete", kAuto, RK::ProcSuffix, RW::Anywhere, RA::None, false, 1, "WebBrowser control event: runs when its page has loaded", RG::AutoRun},
    {"_ProgressChange", kAuto, RK::ProcSuffix, RW::Anywhere, RA::None, false, 1, "WebBrowser control event: runs while its page loads", RG::AutoRun},
    {"_DocumentOpen", kAuto, RK::ProcSuffix, RW::Anywhere, RA::None, false, 1, "Application event (WithEvents): runs when any document is opened", RG::AutoRun},
    {"_NewDocument", kAuto, RK::ProcSuffix, RW::Anywhere, RA::None, false, 1, "Application event (WithEvents): runs when any document is made", RG::AutoRun},
    {"_DocumentBeforeClose", kAuto, RK::ProcSuffix, RW::Anywhere, RA::None, false, 1, "Application event (WithEvents): runs before any document is closed", RG::AutoRun},
    {"_WorkbookOpen", kAuto, RK::ProcSuffix, RW::Anywhere, RA::None, false, 1, "Application event (WithEvents): runs when any workbook is opened", RG::AutoRun},
    {"_WorkbookBeforeClose", kAuto, RK::ProcSuffix, RW::Anywhere, RA::None, false, 1, "Application event (WithEvents): runs before any workbook is closed", RG::AutoRun},
    {"_PresentationOpen", kAuto, RK::ProcSuffix, RW::Anywhere, RA::None, false, 1, "Application event (WithEvents): runs when any presentation is opened", RG::AutoRun},
    {"_OnConnecting", kAuto, RK::ProcSuffix, RW::Anywhere, RA::None, false, 1, "Remote desktop control event: runs when it connects", RG::AutoRun},

    // ---- Execution --------------------------------------------------------
    {"Shell", kSusp, RK::Keyword, RW::Anywhere, RA::None, false, 1, "Runs a program or command line", RG::Execution},
    {"WScript.Shell", kSusp, RK::Keyword, RW::Anywhere, RA::None, false, 1, "Windows Script Host shell object: runs programs, reads the registry", RG::Execution},
    {"Shell.Application", kSusp, RK::Keyword, RW::Anywhere, RA::None, false, 1, "Explorer shell object: runs programs (ShellExecute)", RG::Execution},
    {"ShellExecute", kSusp, RK::Keyword, RW::Anywhere, RA::None, true, 1, "Runs a program or opens a file through the shell", RG::Execution},
    {"WinExec", kSusp, RK::Keyword, RW::Anywhere, RA::None, false, 1, "Runs a program (Win32 API)", RG::Execution},
    {"CreateProcess", kSusp, RK::Keyword, RW::Anywhere, RA::None, true, 1, "Starts a process (Win32 API)", RG::Execution},
    {"CreateObject", kSusp, RK::Keyword, RW::Anywhere, RA::StringArg, false, 1, "Creates a COM object (the argument names it)", RG::Execution},
    {"GetObject", kSusp, RK::Keyword, RW::Anywhere, RA::StringArg, false, 1, "Gets a COM object or moniker (the argument names it)", RG::Execution},
    {"CallByName", kSusp, RK::Keyword, RW::Anywhere, RA::None, false, 1, "Calls a method named by a string: hides what is called", RG::Execution},
    {"MacScript", kSusp, RK::Keyword, RW::Anywhere, RA::None, false, 1, "Runs an AppleScript or shell script (Mac)", RG::Execution},
    {"do shell script", kSusp, RK::Keyword, RW::StringOnly, RA::None, false, 1, "AppleScript that runs a shell command (Mac)", RG::Execution},
    {"AppleScriptTask", kSusp, RK::Keyword, RW::Anywhere, RA::None, false, 1, "Runs an AppleScript (Mac)", RG::Execution},
    {"ExecuteExcel4Macro", kSusp, RK::Keyword, RW::Anywhere, RA::None, false, 1, "Runs an Excel 4 (XLM) macro formula", RG::Execution},
    {"Application.Run", kSusp, RK::Keyword, RW::Anywhere, RA::None, false, 1, "Runs a macro named by a string", RG::Execution},
    {".Run", kSusp, RK::Keyword, RW::CodeOnly, RA::None, false, 1, "Runs a program or macro through an object (Shell.Run, Application.Run)", RG::Execution},
    {".Exec", kSusp, RK::Keyword, RW::CodeOnly, RA::None, false, 1, "Runs a program through WScript.Shell and reads its output", RG::Execution},
    {".ShellExecute", kSusp, RK::Keyword, RW::CodeOnly, RA::None, false, 1, "Runs a program through Shell.Application", RG::Execution},
    {"SendKeys", kSusp, RK::Keyword, RW::Anywhere, RA::None, false, 1, "Sends key strokes to the active window", RG::Execution},
    {"Win32_Process", kSusp, RK::Keyword, RW::Anywhere, RA::None, false, 1, "WMI process class: starts processes", RG::Execution},
    {"winmgmts", kSusp, RK::Keyword, RW::Anywhere, RA::None, false, 1, "WMI moniker: queries the system, starts processes", RG::Execution},
    {"Schedule.Service", kSusp, RK::Keyword, RW::Anywhere, RA::None, false, 1, "Task Scheduler object: creates scheduled tasks", RG::Execution},
    {"cmd /c", kSusp, RK::Keyword, RW::StringOnly, RA::None, false, 1, "Command line run through cmd.exe", RG::Execution},
    {"cmd.exe", kSusp, RK::Keyword, RW::StringOnly, RA::None, false, 1, "Command interpreter", RG::Execution},
    {"mshta", kSusp, RK::Keyword, RW::StringOnly, RA::None, false, 1, "Runs an HTML application (often a downloaded script)", RG::Execution},
    {"rundll32", kSusp, RK::Keyword, RW::StringOnly, RA::None, false, 1, "Runs a function exported by a DLL", RG::Execution},
    {"regsvr32", kSusp, RK::Keyword, RW::StringOnly, RA::None, false, 1, "Registers (and so runs) a DLL or scriptlet", RG::Execution},
    {"certutil", kSusp, RK::Keyword, RW::StringOnly, RA::None, false, 1, "Certificate tool used to download and decode files", RG::Execution},
    {"bitsadmin", kSusp, RK::Keyword, RW::StringOnly, RA::None, false, 1, "Background transfer tool used to download files", RG::Execution},
    {"schtasks", kSusp, RK::Keyword, RW::StringOnly, RA::None, false, 1, "Creates scheduled tasks (persistence)", RG::Execution},
    {"wmic", kSusp, RK::Keyword, RW::StringOnly, RA::None, false, 1, "WMI command line: starts processes, queries the system", RG::Execution},
    {"cscript", kSusp, RK::Keyword, RW::StringOnly, RA::None, false, 1, "Runs a script file", RG::Execution},
    {"wscript", kSusp, RK::Keyword, RW::StringOnly, RA::None, false, 1, "Runs a script file", RG::Execution},
    // ---- PowerShell command lines -------------------------------------------
    {"powershell", kSusp, RK::Keyword, RW::Anywhere, RA::None, false, 1, "Runs PowerShell", RG::Execution},
    {"pwsh", kSusp, RK::Keyword, RW::StringOnly, RA::None, false, 1, "Runs PowerShell", RG::Execution},
    {"-enc", kSusp, RK::Keyword, RW::StringOnly, RA::None, false, 1, "PowerShell switch: runs a base64-encoded command", RG::Execution},
    {"-EncodedCommand", kSusp, RK::Keyword, RW::StringOnly, RA::None, false, 1, "PowerShell switch: runs a base64-encoded command", RG::Execution},
    {"-e", kSusp, RK::Keyword, RW::StringOnly, RA::None, false, 1, "PowerShell switch (short for -EncodedCommand)", RG::Execution},
    {"-nop", kSusp, RK::Keyword, RW::StringOnly, RA::None, false, 1, "PowerShell switch: skips the user's profile", RG::Execution},
    {"-NoProfile", kSusp, RK::Keyword, RW::StringOnly, RA::None, false, 1, "PowerShell switch: skips the user's profile", RG::Execution},
    {"-w hidden", kSusp, RK::Keyword, RW::StringOnly, RA::None, false, 1, "PowerShell switch: hides its window", RG::Execution},
    {"-WindowStyle hidden", kSusp, RK::Keyword, RW::StringOnly, RA::None, false, 1, "PowerShell switch: hides its window", RG::Execution},
    {"-ExecutionPolicy", kSusp, RK::Keyword, RW::StringOnly, RA::None, false, 1, "PowerShell switch: changes the script policy", RG::Execution},
    {"bypass", kSusp, RK::Keyword, RW::StringOnly, RA::None, false, 1, "Script policy turned off (-ExecutionPolicy Bypass)", RG::Execution},
    {"IEX", kSusp, RK::Keyword, RW::StringOnly, RA::None, false, 1, "PowerShell: runs a string as code (Invoke-Expression)", RG::Execution},
    {"Invoke-Expression", kSusp, RK::Keyword, RW::StringOnly, RA::None, false, 1, "PowerShell: runs a string as code", RG::Execution},
    {"FromBase64String", kSusp, RK::Keyword, RW::Anywhere, RA::None, false, 1, "Decodes base64 (hidden payload)", RG::Execution},
    // ---- Downloads and network --------------------------------------------
    {"XMLHTTP", kSusp, RK::Keyword, RW::Anywhere, RA::None, false, 1, "HTTP request object: downloads or uploads data", RG::Network},
    {"Microsoft.XMLHTTP", kSusp, RK::Keyword, RW::Anywhere, RA::None, false, 1, "HTTP request object: downloads or uploads data", RG::Network},
    {"MSXML2.XMLHTTP", kSusp, RK::Keyword, RW::Anywhere, RA::None, false, 1, "HTTP request object: downloads or uploads data", RG::Network},
    {"ServerXMLHTTP", kSusp, RK::Keyword, RW::Anywhere, RA::None, false, 1, "HTTP request object: downloads or uploads data", RG::Network},
    {"MSXML2.ServerXMLHTTP", kSusp, RK::Keyword, RW::Anywhere, RA::None, false, 1, "HTTP request object: downloads or uploads data", RG::Network},
    {"WinHttp", kSusp, RK::Keyword, RW::Anywhere, RA::None, false, 1, "WinHTTP: downloads or uploads data", RG::Network},
    {"WinHttpRequest", kSusp, RK::Keyword, RW::Anywhere, RA::None, false, 1, "WinHTTP request object: downloads or uploads data", RG::Network},
    {"WinHttp.WinHttpRequest", kSusp, RK::Keyword, RW::Anywhere, RA::None, false, 1, "WinHTTP request object: downloads or uploads data", RG::Network},
    {"URLDownloadToFile", kSusp, RK::Keyword, RW::Anywhere, RA::None, true, 1, "Downloads a file (Win32 API)", RG::Network},
    {"URLDownloadToCacheFile", kSusp, RK::Keyword, RW::Anywhere, RA::None, true, 1, "Downloads a file (Win32 API)", RG::Network},
    {"InternetOpen", kSusp, RK::Keyword, RW::Anywhere, RA::None, true, 1, "Opens an internet session (Win32 API)", RG::Network},
    {"InternetOpenUrl", kSusp, RK::Keyword, RW::Anywhere, RA::None, true, 1, "Opens a URL (Win32 API)", RG::Network},
    {"InternetReadFile", kSusp, RK::Keyword, RW::Anywhere, RA::None, false, 1, "Reads data from the internet (Win32 API)", RG::Network},
    {"InternetConnect", kSusp, RK::Keyword, RW::Anywhere, RA::None, true, 1, "Connects to a server (Win32 API)", RG::Network},
    {"Net.WebClient", kSusp, RK::Keyword, RW::Anywhere, RA::None, false, 1, ".NET web client: downloads data", RG::Network},
    {"DownloadFile", kSusp, RK::Keyword, RW::Anywhere, RA::None, false, 1, "Downloads a file", RG::Network},
    {"DownloadString", kSusp, RK::Keyword, RW::Anywhere, RA::None, false, 1, "Downloads a string (often a script to run)", RG::Network},
    {"DownloadData", kSusp, RK::Keyword, RW::Anywhere, RA::None, false, 1, "Downloads data", RG::Network},
    {"Invoke-WebRequest", kSusp, RK::Keyword, RW::StringOnly, RA::None, false, 1, "PowerShell: downloads data", RG::Network},
    {"Start-BitsTransfer", kSusp, RK::Keyword, RW::StringOnly, RA::None, false, 1, "PowerShell: downloads a file", RG::Network},
    {"ResponseBody", kSusp, RK::Keyword, RW::CodeOnly, RA::None, false, 1, "Reads the body of an HTTP response (downloaded bytes)", RG::Network},
    {"InternetExplorer.Application", kSusp, RK::Keyword, RW::Anywhere, RA::None, false, 1, "Drives Internet Explorer: browses, downloads", RG::Network},
    // ---- File writes and deletes --------------------------------------------
    {"For Output", kSusp, RK::Keyword, RW::CodeOnly, RA::None, false, 1, "Opens a file for writing (Open ... For Output)", RG::FileSystem},
    {"For Binary", kSusp, RK::Keyword, RW::CodeOnly, RA::None, false, 1, "Opens a file for binary writing or reading (Open ... For Binary)", RG::FileSystem},
    {"For Append", kSusp, RK::Keyword, RW::CodeOnly, RA::None, false, 1, "Opens a file for appending (Open ... For Append)", RG::FileSystem},
    {"Put #", kSusp, RK::Keyword, RW::CodeOnly, RA::None, false, 1, "Writes bytes to a file", RG::FileSystem},
    {"Write #", kSusp, RK::Keyword, RW::CodeOnly, RA::None, false, 1, "Writes to a file", RG::FileSystem},
    {"Print #", kSusp, RK::Keyword, RW::CodeOnly, RA::None, false, 1, "Writes text to a file", RG::FileSystem},
    {"Kill", kSusp, RK::Keyword, RW::CodeOnly, RA::None, false, 1, "Deletes a file", RG::FileSystem},
    {"DeleteFile", kSusp, RK::Keyword, RW::Anywhere, RA::None, true, 1, "Deletes a file", RG::FileSystem},
    {"ADODB.Stream", kSusp, RK::Keyword, RW::Anywhere, RA::None, false, 1, "Stream object: writes downloaded bytes to a file", RG::FileSystem},
    {"SaveToFile", kSusp, RK::Keyword, RW::Anywhere, RA::None, false, 1, "Writes a stream to a file", RG::FileSystem},
    {"FileCopy", kSusp, RK::Keyword, RW::CodeOnly, RA::None, false, 1, "Copies a file", RG::FileSystem},
    {"CopyFile", kSusp, RK::Keyword, RW::Anywhere, RA::None, true, 1, "Copies a file", RG::FileSystem},
    {"MoveFile", kSusp, RK::Keyword, RW::Anywhere, RA::None, true, 1, "Moves a file", RG::FileSystem},
    {"CreateTextFile", kSusp, RK::Keyword, RW::Anywhere, RA::None, false, 1, "Creates a text file", RG::FileSystem},
    {"Scripting.FileSystemObject", kSusp, RK::Keyword, RW::Anywhere, RA::None, false, 1, "File system object: reads, writes and deletes files", RG::FileSystem},
    {"SaveAs", kSusp, RK::Keyword, RW::CodeOnly, RA::None, false, 1, "Saves the document or workbook under another name or format", RG::FileSystem},
    {"SaveCopyAs", kSusp, RK::Keyword, RW::CodeOnly, RA::None, false, 1, "Saves a copy of the workbook", RG::FileSystem},
    // ---- Registry -----------------------------------------------------------
    {"RegRead", kSusp, RK::Keyword, RW::Anywhere, RA::None, false, 1, "Reads the registry", RG::Registry},
    {"RegWrite", kSusp, RK::Keyword, RW::Anywhere, RA::None, false, 1, "Writes the registry", RG::Registry},
    {"RegDelete", kSusp, RK::Keyword, RW::Anywhere, RA::None, false, 1, "Deletes from the registry", RG::Registry},
    {"GetSetting", kSusp, RK::Keyword, RW::CodeOnly, RA::None, false, 1, "Reads the VBA part of the registry", RG::Registry},
    {"SaveSetting", kSusp, RK::Keyword, RW::CodeOnly, RA::None, false, 1, "Writes the VBA part of the registry", RG::Registry},
    {"RegOpenKeyEx", kSusp, RK::Keyword, RW::Anywhere, RA::None, true, 1, "Opens a registry key (Win32 API)", RG::Registry},
    {"RegQueryValueEx", kSusp, RK::Keyword, RW::Anywhere, RA::None, true, 1, "Reads a registry value (Win32 API)", RG::Registry},
    {"RegSetValueEx", kSusp, RK::Keyword, RW::Anywhere, RA::None, true, 1, "Writes a registry value (Win32 API)", RG::Registry},
    {"RegCreateKeyEx", kSusp, RK::Keyword, RW::Anywhere, RA::None, true, 1, "Creates a registry key (Win32 API)", RG::Registry},
    {"RegDeleteKey", kSusp, RK::Keyword, RW::Anywhere, RA::None, true, 1, "Deletes a registry key (Win32 API)", RG::Registry},
    {"AccessVBOM", kSusp, RK::Keyword, RW::Anywhere, RA::None, false, 1, "Registry value that lets macros change VBA projects", RG::Registry},
    // ---- Native code and process memory --------------------------------------
    {"Declare", kSusp, RK::Declare, RW::CodeOnly, RA::None, false, 1, "Declares a native function in a DLL (the argument says which)", RG::Native},
    {"VirtualAlloc", kSusp, RK::Keyword, RW::Anywhere, RA::None, false, 1, "Allocates memory, often executable (shellcode)", RG::Native},
    {"VirtualAllocEx", kSusp, RK::Keyword, RW::Anywhere, RA::None, false, 1, "Allocates memory in another process (injection)", RG::Native},
    {"VirtualProtect", kSusp, RK::Keyword, RW::Anywhere, RA::None, false, 1, "Makes memory executable (shellcode)", RG::Native},
    {"RtlMoveMemory", kSusp, RK::Keyword, RW::Anywhere, RA::None, false, 1, "Copies memory (shellcode into an allocation)", RG::Native},
    {"RtlCopyMemory", kSusp, RK::Keyword, RW::Anywhere, RA::None, false, 1, "Copies memory (shellcode into an allocation)", RG::Native},
    {"CreateThread", kSusp, RK::Keyword, RW::Anywhere, RA::None, false, 1, "Starts a thread (runs shellcode)", RG::Native},
    {"CreateRemoteThread", kSusp, RK::Keyword, RW::Anywhere, RA::None, false, 1, "Starts a thread in another process (injection)", RG::Native},
    {"WriteProcessMemory", kSusp, RK::Keyword, RW::Anywhere, RA::None, false, 1, "Writes into another process (injection)", RG::Native},
    {"QueueUserAPC", kSusp, RK::Keyword, RW::Anywhere, RA::None, false, 1, "Queues code to run in a thread (injection)", RG::Native},
    {"EnumSystemLanguageGroups", kSusp, RK::Keyword, RW::Anywhere, RA::None, true, 1, "Callback API abused to run shellcode", RG::Native},
    {"EnumDateFormats", kSusp, RK::Keyword, RW::Anywhere, RA::None, true, 1, "Callback API abused to run shellcode", RG::Native},
    {"CallWindowProc", kSusp, RK::Keyword, RW::Anywhere, RA::None, true, 1, "Calls a function pointer (runs shellcode)", RG::Native},
    {"DispCallFunc", kSusp, RK::Keyword, RW::Anywhere, RA::None, false, 1, "Calls a function pointer (runs shellcode)", RG::Native},
    {"LoadLibrary", kSusp, RK::Keyword, RW::Anywhere, RA::None, true, 1, "Loads a DLL", RG::Native},
    {"GetProcAddress", kSusp, RK::Keyword, RW::Anywhere, RA::None, false, 1, "Finds a function in a DLL by name", RG::Native},
    {"FindWindow", kSusp, RK::Keyword, RW::Anywhere, RA::None, true, 1, "Looks for a window (sandbox or analyst tools)", RG::Native},
    // ---- Obfuscation ------------------------------------------------------------
    {"StrReverse", kSusp, RK::Keyword, RW::CodeOnly, RA::StrReverse, false, 1, "Reverses a string: hides text", RG::Obfuscation},
    {"Chr", kSusp, RK::Keyword, RW::CodeOnly, RA::ChrChain, false, 1, "Builds text from character codes: may hide strings", RG::Obfuscation},
    {"ChrW", kSusp, RK::Keyword, RW::CodeOnly, RA::ChrChain, false, 1, "Builds text from character codes: may hide strings", RG::Obfuscation},
    {"ChrB", kSusp, RK::Keyword, RW::CodeOnly, RA::ChrChain, false, 1, "Builds text from character codes: may hide strings", RG::Obfuscation},
    {"Replace", kSusp, RK::Keyword, RW::CodeOnly, RA::None, false, 3, "Replace used again and again: may strip junk out of hidden strings", RG::Obfuscation},
    {"Xor", kSusp, RK::Keyword, RW::CodeOnly, RA::None, false, 1, "Xor: may decrypt hidden data", RG::Obfuscation},
    {"Environ", kSusp, RK::Keyword, RW::CodeOnly, RA::None, false, 1, "Reads environment variables (user, temp folder)", RG::Obfuscation},
    {"ExpandEnvironmentStrings", kSusp, RK::Keyword, RW::Anywhere, RA::None, false, 1, "Reads environment variables (user, temp folder)", RG::Obfuscation},
    {"VBProject", kSusp, RK::Keyword, RW::CodeOnly, RA::None, false, 1, "Reaches the VBA project: may change its own or other macros", RG::Obfuscation},
    {"VBComponents", kSusp, RK::Keyword, RW::CodeOnly, RA::None, false, 1, "Reaches the VBA modules: may change macros", RG::Obfuscation},
    {"CodeModule", kSusp, RK::Keyword, RW::CodeOnly, RA::None, false, 1, "Reaches a module's code: may change macros", RG::Obfuscation},
    {"AddFromString", kSusp, RK::Keyword, RW::CodeOnly, RA::None, false, 1, "Adds macro code from a string", RG::Obfuscation},
    {"InsertLines", kSusp, RK::Keyword, RW::CodeOnly, RA::None, false, 1, "Inserts macro code", RG::Obfuscation},
    // ---- Hiding and anti-analysis ---------------------------------------------
    {"Application.Visible", kSusp, RK::Keyword, RW::CodeOnly, RA::None, false, 1, "Hides or shows the application window", RG::AntiAnalysis},
    {"DisplayAlerts", kSusp, RK::Keyword, RW::CodeOnly, RA::None, false, 1, "Turns warnings off", RG::AntiAnalysis},
    {"ScreenUpdating", kSusp, RK::Keyword, RW::CodeOnly, RA::None, false, 1, "Stops screen updates: hides what the macro does", RG::AntiAnalysis},
    {"EnableEvents", kSusp, RK::Keyword, RW::CodeOnly, RA::None, false, 1, "Turns event handlers off or on", RG::AntiAnalysis},
    {"ShowWindow", kSusp, RK::Keyword, RW::Anywhere, RA::None, false, 1, "Hides or shows a window", RG::AntiAnalysis},
    {"RecentFiles.Count", kSusp, RK::Keyword, RW::CodeOnly, RA::None, false, 1, "Counts recent files: a sandbox check", RG::AntiAnalysis},
    {"Application.UserName", kSusp, RK::Keyword, RW::CodeOnly, RA::None, false, 1, "Reads the user name: a sandbox check", RG::AntiAnalysis},
    {"Application.MouseAvailable", kSusp, RK::Keyword, RW::CodeOnly, RA::None, false, 1, "Checks for a mouse: a sandbox check", RG::AntiAnalysis},
    {"Tasks.Count", kSusp, RK::Keyword, RW::CodeOnly, RA::None, false, 1, "Counts running tasks: a sandbox check", RG::AntiAnalysis},
    {"IsDebuggerPresent", kSusp, RK::Keyword, RW::Anywhere, RA::None, false, 1, "Checks for a debugger", RG::AntiAnalysis},
    {"Win32_ComputerSystem", kSusp, RK::Keyword, RW::Anywhere, RA::None, false, 1, "WMI class read to detect virtual machines", RG::AntiAnalysis},
    {"Win32_BIOS", kSusp, RK::Keyword, RW::Anywhere, RA::None, false, 1, "WMI class read to detect virtual machines", RG::AntiAnalysis},
    {"VirtualBox", kSusp, RK::Keyword, RW::StringOnly, RA::None, false, 1, "Looks for a virtual machine", RG::AntiAnalysis},
    {"VMware", kSusp, RK::Keyword, RW::StringOnly, RA::None, false, 1, "Looks for a virtual machine", RG::AntiAnalysis},

    // ---- Indicator kinds (found by the indicator scan, not the automaton) ----
    {"URL", FC::Ioc, RK::Indicator, RW::StringOnly, RA::None, false, 1, "URL", RG::Indicator},
    {"IP address", FC::Ioc, RK::Indicator, RW::StringOnly, RA::None, false, 1, "IPv4 address", RG::Indicator},
    {"domain", FC::Ioc, RK::Indicator, RW::StringOnly, RA::None, false, 1, "Domain name (known top-level domain)", RG::Indicator},
    {"file name", FC::Ioc, RK::Indicator, RW::StringOnly, RA::None, false, 1, "Executable or script file name", RG::Indicator},
    // ---- Decoded-string kinds ---------------------------------------------------
    {"Hex String", FC::HexString, RK::Decoded, RW::StringOnly, RA::None, false, 1, "Hex-encoded text", RG::Decoded},
    {"Base64 String", FC::Base64String, RK::Decoded, RW::StringOnly, RA::None, false, 1, "Base64-encoded text", RG::Decoded},
    {"StrReverse", FC::StrReverse, RK::Decoded, RW::CodeOnly, RA::None, false, 1, "Text hidden by StrReverse", RG::Decoded},
    {"Chr Concatenation", FC::ChrConcat, RK::Decoded, RW::CodeOnly, RA::None, false, 1, "Text built from character codes", RG::Decoded},
    // ---- The same kinds left undecoded: the module's decoding budget was
    // spent. What they hide is unknown, so they count as obfuscation. -----------
    {"Hex String", FC::HexString, RK::Undecoded, RW::StringOnly, RA::None, false, 1, "Encoded string not decoded: limit (decoded bytes per module)", RG::Obfuscation},
    {"Base64 String", FC::Base64String, RK::Undecoded, RW::StringOnly, RA::None, false, 1, "Encoded string not decoded: limit (decoded bytes per module)", RG::Obfuscation},
    {"StrReverse", FC::StrReverse, RK::Undecoded, RW::CodeOnly, RA::None, false, 1, "Encoded string not decoded: limit (decoded bytes per module)", RG::Obfuscation},
    {"Chr Concatenation", FC::ChrConcat, RK::Undecoded, RW::CodeOnly, RA::None, false, 1, "Encoded string not decoded: limit (decoded bytes per module)", RG::Obfuscation},
};

// ASCII-only lower-casing: only A to Z change, so bytes at or above 128 keep their value. Example:
// 'S' (83) becomes 's' (115).
uint8_t Lower(uint8_t c) { return (c >= 'A' && c <= 'Z') ? static_cast<uint8_t>(c + 32) : c; }

// One trie node, used only while Build runs; the finished automaton keeps none of these.
struct TrieNode {
    // Children as (input class, node index) pairs, searched linearly. Index 0 is the root and is
    // never anyone's child, so the search can use 0 to mean "no such child".
    std::vector<std::pair<uint8_t, uint32_t>> Kids;  // (class, node)
    // Outputs of patterns that end exactly at this node. Outputs reached through failure links are
    // added later, in Build's separate outs table.
    std::vector<VbaAutomaton::Out> Own;
};

// Fills the automaton from the Keyword rows of kRules: the class map, the row width, the
// transition table of row offsets and the output list of each state. The steps must run in this
// order. Transitions need the final class numbers, and the renumbering needs every state's
// complete output list.
void Build(VbaAutomaton* a) {
    // Input classes: one per distinct (lower-cased) byte of any pattern.
    uint32_t classes = 1;
    // Gives each lower-cased byte not seen before the next class number. Class 0 is left for bytes
    // that no pattern contains. The test on 0 means "unassigned" only if Class starts out all
    // zero.
    auto addPattern = [&](const std::string& p) {
        for (char ch : p) {
            const auto c = static_cast<unsigned char>(ch);
            const uint8_t l = Lower(c);
            // Classes are handed out in the order their bytes are first met, so the same table
            // always gives the same numbering.
            if (a->Class[l] == 0) a->Class[l] = static_cast<uint8_t>(classes++);
        }
    };
    // Each lower-cased pattern with the index of its row in kRules. An AnsiWide row gives three
    // entries that share one index.
    std::vector<std::pair<std::string, uint16_t>> patterns;
    const size_t ruleCount = sizeof(kRules) / sizeof(kRules[0]);
    for (size_t r = 0; r < ruleCount; ++r) {
        // Only Keyword rows enter the automaton. Rows of other kinds, such as "App_", "Declare" or
        // "Hex String", take no class and no state here.
        if (kRules[r].Kind != RuleKind::Keyword) continue;
        std::string p;
        // The pattern is lower-cased once here, so the trie and the class map only ever see
        // lower-case pattern bytes.
        for (char ch : kRules[r].Pattern) p.push_back(static_cast<char>(Lower(static_cast<uint8_t>(ch))));
        patterns.emplace_back(p, static_cast<uint16_t>(r));
        // Adds the A and W forms of a Win32 name. Example: "shellexecute" also gives
        // "shellexecutea" and "shellexecutew". Each of these reports the same rule, but with its
        // own length.
        if (kRules[r].AnsiWide) {
            patterns.emplace_back(p + "a", static_cast<uint16_t>(r));
            patterns.emplace_back(p + "w", static_cast<uint16_t>(r));
        }
    }
    // Classes are assigned only after the list is complete, so the added "a" and "w" bytes are
    // counted as well.
    for (const auto& p : patterns) addPattern(p.first);
    // Each upper-case letter takes its lower-case class, so the scan matches either case without
    // lower-casing the text. This must run after every class is assigned. A letter whose
    // lower-case form is in no pattern stays in class 0.
    for (int c = 'A'; c <= 'Z'; ++c) a->Class[c] = a->Class[c + 32];
    // An even number of classes (one more, that no byte has, where needed),
    // so that every row offset of a quiet state is even and every one of an
    // output state odd (see below).
    classes += classes % 2;
    // Row width of the transition table. Example: class 0 plus 41 distinct bytes makes 42, which
    // is already even. With 42 distinct bytes the count is 43, and it becomes 44.
    a->Classes = classes;
    // The rounded-up value of 2^32 divided by the row width. Example: with 42 classes, 4294967296
    // / 42 is 102261126 remainder 4, so the value stored is 102261127.
    a->RowReciprocal = ((uint64_t{1} << 32) + classes - 1) / classes;

    // Node 0 is the root; it starts with no children and no outputs.
    std::vector<TrieNode> nodes(1);
    // Inserts every pattern into the trie, sharing prefixes. Example: "shell", "shellexecute" and
    // "shell.application" all pass through the node for "shell".
    for (const auto& [p, rule] : patterns) {
        uint32_t s = 0;
        for (char ch : p) {
            const auto c = static_cast<unsigned char>(ch);
            // Children are found by class, not by byte. Since upper and lower case share a class,
            // "S" and "s" lead to the same child.
            const uint8_t k = a->Class[c];
            uint32_t next = 0;
            for (const auto& kid : nodes[s].Kids)
                if (kid.first == k) next = kid.second;
            // There is no child for this class yet, so a new node is appended and linked. Its
            // index is taken before the push, so the index equals its position in nodes.
            if (next == 0) {
                next = static_cast<uint32_t>(nodes.size());
                nodes[s].Kids.emplace_back(k, next);
                nodes.emplace_back();
            }
            s = next;
        }
        // The rule table is fixed: a keyword longer than Out::Length holds
        // stops every analysis here at once (and every test with it).
        if (p.size() > UINT8_MAX) std::abort();
        // Records the rule, the length and where the match may occur on the pattern's last node. A
        // match reported at end position e therefore starts at e + 1 - Length.
        nodes[s].Own.push_back(VbaAutomaton::Out{rule, static_cast<uint8_t>(p.size()), kRules[rule].Where});
    }
    // The rest of Build completes the trie breadth first into full transitions and then writes
    // them out under new numbers.
    const size_t n = nodes.size();
    // Full transition rows in old state numbers: state s on class k goes to next[s * classes + k].
    // The zero fill means "go to the root".
    std::vector<uint32_t> next(n * classes, 0);
    // Failure link of each state: the deepest trie node whose path is a proper suffix of this
    // state's path. States one byte deep keep 0, the root.
    std::vector<uint32_t> fail(n, 0);
    // Every output of each state: its own outputs, then those inherited through its failure link.
    std::vector<std::vector<VbaAutomaton::Out>> outs(n);
    std::deque<uint32_t> queue;
    // The root's row is its children, and the root for every other class, which the zero fill
    // already gives. The children go into the queue as the first layer.
    for (const auto& kid : nodes[0].Kids) {
        next[kid.first] = kid.second;
        queue.push_back(kid.second);
    }
    // Breadth first: a node's failure state is complete before its children.
    while (!queue.empty()) {
        const uint32_t s = queue.front();
        queue.pop_front();
        // Own outputs come first, then those of the failure state. That state is shallower, so its
        // list is already complete, and each list thus runs from the longest match to the
        // shortest. Example: "wscript.shell" fails to ".shell", which inherits Shell, so its list
        // is WScript.Shell then Shell.
        outs[s] = nodes[s].Own;
        for (const auto& o : outs[fail[s]]) outs[s].push_back(o);  // shorter, so after the own ones
        // Copies the failure state's finished row, so any class without a child here goes where
        // the failure state would go. The children then overwrite their own entries.
        for (uint32_t k = 0; k < classes; ++k) next[s * classes + k] = next[fail[s] * classes + k];
        for (const auto& kid : nodes[s].Kids) {
            // A child's failure link is where the failure state goes on the child's class. This
            // reads fail[s]'s row, not s's, so the overwrite on the next line cannot disturb it.
            fail[kid.second] = next[fail[s] * classes + kid.first];
            next[s * classes + kid.first] = kid.second;
            // Queued behind every shallower node, so its failure state is finished before it is
            // taken.
            queue.push_back(kid.second);
        }
    }
    // Renumber: states without output first (the root stays 0), then the rest.
    std::vector<uint32_t> id(n), order;
    // Two passes over the old numbers: first the states with no outputs, then those with outputs.
    // The root has no outputs, because no pattern is empty, so it is taken first and keeps number
    // 0.
    for (int pass = 0; pass < 2; ++pass)
        for (uint32_t s = 0; s < n; ++s)
            if (outs[s].empty() == (pass == 0)) {
                // id maps an old number to a new one; order maps a new number back to the old one.
                id[s] = static_cast<uint32_t>(order.size());
                order.push_back(s);
            }
    // Number of quiet states. These are the first entries of order, so this equals the count from
    // the first pass.
    uint32_t quiet = 0;
    while (quiet < n && outs[order[quiet]].empty()) ++quiet;
    // The output states' rows begin one entry later than state * classes:
    // their offsets are the odd ones.
    auto row = [&](uint32_t ns) { return ns * classes + (ns >= quiet ? 1u : 0u); };
    // Smallest row offset of any output state: quiet * classes + 1. Any quiet row starts at (quiet
    // - 1) * classes or lower, so "offset >= FirstOutputRow" and "offset is odd" select the same
    // states. Example: with 42 classes and 300 quiet states, state 299 starts at 12558 and state
    // 300 at 12601.
    a->FirstOutputRow = row(quiet);
    // The rule table is fixed: if it ever outgrows 16-bit row offsets, every
    // analysis stops here at once (and every test with it) until Next is
    // made wider.
    if (n * classes + 1 > 0x10000) std::abort();
    // One entry more than n full rows, because the last output row starts at (n - 1) * classes + 1
    // and ends at n * classes. Entries hold row offsets, not state numbers, so a scan step is one
    // add and one load, with no multiply.
    a->Next.assign(n * classes + 1, 0);
    // The outputs of new state ns are Outs[OutBegin[ns]] up to Outs[OutBegin[ns + 1]]. Quiet
    // states come first, so all of their ranges are empty at 0.
    a->OutBegin.assign(n + 1, 0);
    // Writes the states in their new order, so Outs fills in that order and OutBegin never goes
    // down.
    for (uint32_t ns = 0; ns < n; ++ns) {
        const uint32_t s = order[ns];
        for (uint32_t k = 0; k < classes; ++k)
            a->Next[row(ns) + k] = static_cast<uint16_t>(row(id[next[s * classes + k]]));
        a->OutBegin[ns] = static_cast<uint32_t>(a->Outs.size());
        for (const auto& o : outs[s]) a->Outs.push_back(o);
    }
    // End marker, so the last state's range is bounded like the others.
    a->OutBegin[n] = static_cast<uint32_t>(a->Outs.size());
}

}  // namespace

// The whole table in its own order. A rule's position here is the index that Out entries hold and
// that FindVbaRule returns.
std::span<const VbaRule> VbaRules() { return std::span<const VbaRule>(kRules); }

// Linear search for the first row with this kind and exactly this pattern, compared with case;
// SIZE_MAX when there is none. The kind matters because one pattern can sit under several kinds.
// Example: "StrReverse" is a Keyword, a Decoded and an Undecoded row, and the kind picks which one
// is returned.
size_t FindVbaRule(RuleKind kind, std::string_view pattern) {
    for (size_t r = 0; r < sizeof(kRules) / sizeof(kRules[0]); ++r)
        if (kRules[r].Kind == kind && kRules[r].Pattern == pattern) return r;
    return SIZE_MAX;
}

// Builds the automaton on the first call only. A function-local static is initialised once even
// when threads call at the same time. Later calls return the same object, which lives until the
// program ends.
const VbaAutomaton& GetVbaAutomaton() {
    static const VbaAutomaton automaton = [] {
        VbaAutomaton a;
        Build(&a);
        return a;
    }();
    return automaton;
}

namespace {

// Steps four automata from states st[0..3] over the bytes at p, p + o1,
// p + o2 and p + o3, with p going up to stop, until one is in an output
// state (an odd row offset) after its byte: returns that p (or stop), with
// the states after it in st. Kept out of line so that the states and places
// stay in registers.
[[gnu::noinline]] const uint8_t* StepFour(const VbaAutomaton& a, const uint8_t* p, const uint8_t* stop, size_t o1,
                                          size_t o2, size_t o3, size_t* st) {
    // Rows are stored as offsets, so a state plus a byte's class indexes that byte's entry
    // directly.
    const uint16_t* next = a.Next.data();
    const uint8_t* cls = a.Class;
    size_t s0 = st[0], s1 = st[1], s2 = st[2], s3 = st[3];
    // On the byte where a state turns odd, the loop breaks before ++p. The caller therefore gets
    // the byte that produced the output and must step past it itself.
    for (; p != stop; ++p) {
        s0 = next[s0 + cls[p[0]]];
        s1 = next[s1 + cls[p[o1]]];
        s2 = next[s2 + cls[p[o2]]];
        s3 = next[s3 + cls[p[o3]]];
        // One test covers all four pieces: an odd offset is an output state, since every quiet row
        // starts at an even offset.
        if (((s0 | s1 | s2 | s3) & 1) != 0) break;
    }
    // All four states are written back, not only the one that hit, so the caller can record each
    // piece's state and then resume them all.
    st[0] = s0;
    st[1] = s1;
    st[2] = s2;
    st[3] = s3;
    return p;
}

}  // namespace

// Reports each position in text where the automaton enters an output state, as base plus the index
// of the keyword's last byte, together with that state's row offset. No boundary or longest-match
// check is made here. out is cleared first and ends sorted by position. The four pieces give the
// same ends that one scan from the start would give.
void FindVbaKeywordEnds(const VbaAutomaton& a, ByteView text, std::vector<VbaKeywordEnd>* out, size_t base) {
    out->clear();
    const uint8_t* d = text.data;
    const size_t n = text.size;
    // Row offsets as written by Build: adding a class to an offset gives that byte's entry.
    const uint16_t* next = a.Next.data();
    const uint8_t* cls = a.Class;
    const uint32_t firstOutput = a.FirstOutputRow;
    // Four pieces. Each after the first begins just past a byte of class 0
    // found at or after its even share of the text, so the state there is
    // the root whatever came before; a piece with no such byte is empty.
    constexpr size_t kPieces = 4;
    // Piece k runs from begin[k] up to begin[k + 1]; begin[4] is n.
    size_t begin[kPieces + 1];
    begin[0] = 0;
    begin[kPieces] = n;
    for (size_t k = 1; k < kPieces; ++k) {
        // Starts at the even share of the text, but never before the previous piece's start, so
        // the begins never go down.
        size_t p = std::max(n / kPieces * k, begin[k - 1]);
        while (p < n && cls[d[p]] != 0) ++p;
        // If there is no such byte, this piece is empty. Every later piece then also starts at n
        // and is empty.
        begin[k] = p < n ? p + 1 : n;
    }
    // The first piece's ends go straight to *out; the others' are appended.
    std::vector<VbaKeywordEnd> rest[kPieces - 1];
    std::vector<VbaKeywordEnd>* found[kPieces] = {out, &rest[0], &rest[1], &rest[2]};
    // Each piece's state where the side-by-side part stops, carried into the tail loops.
    uint32_t st[kPieces] = {};
    size_t common = n;
    // Length of the shortest piece; 0 if any piece is empty, and then the side-by-side part does
    // nothing. Example: begins 0, 31, 52, 80 and 100 give lengths 31, 21, 28 and 20. So common is
    // 20, and the tails are 11, 1, 8 and 0 bytes.
    for (size_t k = 0; k < kPieces; ++k) common = std::min(common, begin[k + 1] - begin[k]);
    // The pieces side by side for as long as the shortest lasts, stopping
    // at each end found.
    {
        // p walks piece 0. The other pieces are read at fixed distances from it, and for the first
        // common bytes each read stays inside its own piece.
        const uint8_t* p = d + begin[0];
        const uint8_t* const stop = p + common;
        const size_t o1 = begin[1] - begin[0], o2 = begin[2] - begin[0], o3 = begin[3] - begin[0];
        // Every piece starts at the root: piece 0 at the start of the text, the others just past a
        // class-0 byte. So each state matches what a single scan would have there.
        size_t s[kPieces] = {};
        // StepFour returns early at each byte where some state is odd. The loop records that byte
        // and resumes until it reaches stop.
        while ((p = StepFour(a, p, stop, o1, o2, o3, s)) != stop) {
            // Index of p in the text plus base. at[] holds the same step's position in each of the
            // four pieces.
            const size_t pos = base + static_cast<size_t>(p - d);
            const size_t at[kPieces] = {pos, pos + o1, pos + o2, pos + o3};
            for (size_t k = 0; k < kPieces; ++k)
                if ((s[k] & 1) != 0) found[k]->push_back(VbaKeywordEnd{at[k], static_cast<uint32_t>(s[k])});
            // Steps past the byte StepFour stopped on, which all four states have already
            // consumed. Without this, that byte would be fed to them a second time.
            ++p;
        }
        // Row offsets fit in 16 bits, so narrowing to uint32_t loses nothing.
        for (size_t k = 0; k < kPieces; ++k) st[k] = static_cast<uint32_t>(s[k]);
    }
    // The rest of each piece alone.
    for (size_t k = 0; k < kPieces; ++k) {
        // Continues piece k from where the side-by-side part left it, up to the piece's end. This
        // covers the whole piece when common is 0.
        uint32_t s = st[k];
        for (size_t i = begin[k] + common; i < begin[k + 1]; ++i) {
            s = next[s + cls[d[i]]];
            // The same test as StepFour's odd bit, since output rows are exactly those at or above
            // FirstOutputRow.
            if (s >= firstOutput) found[k]->push_back(VbaKeywordEnd{base + i, s});
        }
    }
    // Pieces 1 to 3 follow piece 0 in order. Each piece's list is ascending and the pieces do not
    // overlap, so out is ascending overall.
    for (const auto& f : rest) out->insert(out->end(), f.begin(), f.end());
}
