// The fixed tables of the p-code decoder: the VBA builds whose layouts it
// knows, the operations of the compiled code with their operands, and VBA's
// own names (the identifier numbers below a project's first one).
#include "pcode/pcode_tables.h"

namespace {

// Each version was checked against real projects: the identifier table ends
// where the layout says, and every compiled line of their modules decodes to
// exactly its length, naming identifiers and literals its source holds.
constexpr PcodeVersionRow kVersions[] = {
    {0x5E, 5, "Office 97"},
    {0x6D, 6, "Office 2000 to 2007"},
    {0x6E, 6, "Office 2000 to 2007"},
    {0x73, 6, "Office 2000 to 2007"},
    {0x79, 6, "Office 2000 to 2007"},
    {0x85, 6, "Office 2000 to 2007"},
    {0x88, 6, "Office 2000 to 2007"},
    {0x97, 7, "Office 2010 or later"},
    {0x9A, 7, "Office 2010 or later"},
    {0xA3, 7, "Office 2010 or later"},
    {0xA6, 7, "Office 2010 or later"},
    {0xAF, 7, "Office 2010 or later"},
    {0xB2, 7, "Office 2010 or later"},
    {0xB5, 7, "Office 2010 or later"},
    {0xD6, 7, "Office 2010 or later"},
    {0xDC, 7, "Office 2010 or later"},
    {0xDF, 7, "Office 2010 or later"},
};

// Operations as a 64-bit VBA 7 numbers them; the 32-bit builds lack the three
// eight-byte integer literals (PcodeOpIndex). Operand letters: N identifier
// number, W 16-bit value, I object table entry, F procedure, V variable,
// R type, T array type, C context (all four 32-bit offsets).
constexpr PcodeOp kOps[] = {
    {"Imp", "", false},  // 0
    {"Eqv", "", false},  // 1
    {"Xor", "", false},  // 2
    {"Or", "", false},  // 3
    {"And", "", false},  // 4
    {"Eq", "", false},  // 5
    {"Ne", "", false},  // 6
    {"Le", "", false},  // 7
    {"Ge", "", false},  // 8
    {"Lt", "", false},  // 9
    {"Gt", "", false},  // 10
    {"Add", "", false},  // 11
    {"Sub", "", false},  // 12
    {"Mod", "", false},  // 13
    {"IDiv", "", false},  // 14
    {"Mul", "", false},  // 15
    {"Div", "", false},  // 16
    {"Concat", "", false},  // 17
    {"Like", "", false},  // 18
    {"Pwr", "", false},  // 19
    {"Is", "", false},  // 20
    {"Not", "", false},  // 21
    {"UMi", "", false},  // 22
    {"FnAbs", "", false},  // 23
    {"FnFix", "", false},  // 24
    {"FnInt", "", false},  // 25
    {"FnSgn", "", false},  // 26
    {"FnLen", "", false},  // 27
    {"FnLenB", "", false},  // 28
    {"Paren", "", false},  // 29
    {"Sharp", "", false},  // 30
    {"LdLHS", "N", false},  // 31
    {"Ld", "N", false},  // 32
    {"MemLd", "N", false},  // 33
    {"DictLd", "N", false},  // 34
    {"IndexLd", "W", false},  // 35
    {"ArgsLd", "NW", false},  // 36
    {"ArgsMemLd", "NW", false},  // 37
    {"ArgsDictLd", "NW", false},  // 38
    {"St", "N", false},  // 39
    {"MemSt", "N", false},  // 40
    {"DictSt", "N", false},  // 41
    {"IndexSt", "W", false},  // 42
    {"ArgsSt", "NW", false},  // 43
    {"ArgsMemSt", "NW", false},  // 44
    {"ArgsDictSt", "NW", false},  // 45
    {"Set", "N", false},  // 46
    {"MemSet", "N", false},  // 47
    {"DictSet", "N", false},  // 48
    {"IndexSet", "W", false},  // 49
    {"ArgsSet", "NW", false},  // 50
    {"ArgsMemSet", "NW", false},  // 51
    {"ArgsDictSet", "NW", false},  // 52
    {"MemLdWith", "N", false},  // 53
    {"DictLdWith", "N", false},  // 54
    {"ArgsMemLdWith", "NW", false},  // 55
    {"ArgsDictLdWith", "NW", false},  // 56
    {"MemStWith", "N", false},  // 57
    {"DictStWith", "N", false},  // 58
    {"ArgsMemStWith", "NW", false},  // 59
    {"ArgsDictStWith", "NW", false},  // 60
    {"MemSetWith", "N", false},  // 61
    {"DictSetWith", "N", false},  // 62
    {"ArgsMemSetWith", "NW", false},  // 63
    {"ArgsDictSetWith", "NW", false},  // 64
    {"ArgsCall", "NW", false},  // 65
    {"ArgsMemCall", "NW", false},  // 66
    {"ArgsMemCallWith", "NW", false},  // 67
    {"ArgsArray", "NW", false},  // 68
    {"Assert", "", false},  // 69
    {"BoS", "W", false},  // 70
    {"BoSImplicit", "", false},  // 71
    {"BoL", "", false},  // 72
    {"LdAddressOf", "N", false},  // 73
    {"MemAddressOf", "N", false},  // 74
    {"Case", "", false},  // 75
    {"CaseTo", "", false},  // 76
    {"CaseGt", "", false},  // 77
    {"CaseLt", "", false},  // 78
    {"CaseGe", "", false},  // 79
    {"CaseLe", "", false},  // 80
    {"CaseNe", "", false},  // 81
    {"CaseEq", "", false},  // 82
    {"CaseElse", "", false},  // 83
    {"CaseDone", "", false},  // 84
    {"Circle", "W", false},  // 85
    {"Close", "W", false},  // 86
    {"CloseAll", "", false},  // 87
    {"Coerce", "", false},  // 88
    {"CoerceVar", "", false},  // 89
    {"Context", "C", false},  // 90
    {"Debug", "", false},  // 91
    {"DefType", "WW", false},  // 92
    {"Dim", "", false},  // 93
    {"DimImplicit", "", false},  // 94
    {"Do", "", false},  // 95
    {"DoEvents", "", false},  // 96
    {"DoUnitil", "", false},  // 97
    {"DoWhile", "", false},  // 98
    {"Else", "", false},  // 99
    {"ElseBlock", "", false},  // 100
    {"ElseIfBlock", "", false},  // 101
    {"ElseIfTypeBlock", "I", false},  // 102
    {"End", "", false},  // 103
    {"EndContext", "", false},  // 104
    {"EndFunc", "", false},  // 105
    {"EndIf", "", false},  // 106
    {"EndIfBlock", "", false},  // 107
    {"EndImmediate", "", false},  // 108
    {"EndProp", "", false},  // 109
    {"EndSelect", "", false},  // 110
    {"EndSub", "", false},  // 111
    {"EndType", "", false},  // 112
    {"EndWith", "", false},  // 113
    {"Erase", "W", false},  // 114
    {"Error", "", false},  // 115
    {"EventDecl", "F", false},  // 116
    {"RaiseEvent", "NW", false},  // 117
    {"ArgsMemRaiseEvent", "NW", false},  // 118
    {"ArgsMemRaiseEventWith", "NW", false},  // 119
    {"ExitDo", "", false},  // 120
    {"ExitFor", "", false},  // 121
    {"ExitFunc", "", false},  // 122
    {"ExitProp", "", false},  // 123
    {"ExitSub", "", false},  // 124
    {"FnCurDir", "", false},  // 125
    {"FnDir", "", false},  // 126
    {"Empty0", "", false},  // 127
    {"Empty1", "", false},  // 128
    {"FnError", "", false},  // 129
    {"FnFormat", "", false},  // 130
    {"FnFreeFile", "", false},  // 131
    {"FnInStr", "", false},  // 132
    {"FnInStr3", "", false},  // 133
    {"FnInStr4", "", false},  // 134
    {"FnInStrB", "", false},  // 135
    {"FnInStrB3", "", false},  // 136
    {"FnInStrB4", "", false},  // 137
    {"FnLBound", "W", false},  // 138
    {"FnMid", "", false},  // 139
    {"FnMidB", "", false},  // 140
    {"FnStrComp", "", false},  // 141
    {"FnStrComp3", "", false},  // 142
    {"FnStringVar", "", false},  // 143
    {"FnStringStr", "", false},  // 144
    {"FnUBound", "W", false},  // 145
    {"For", "", false},  // 146
    {"ForEach", "", false},  // 147
    {"ForEachAs", "I", false},  // 148
    {"ForStep", "", false},  // 149
    {"FuncDefn", "F", false},  // 150
    {"FuncDefnSave", "F", false},  // 151
    {"GetRec", "", false},  // 152
    {"GoSub", "N", false},  // 153
    {"GoTo", "N", false},  // 154
    {"If", "", false},  // 155
    {"IfBlock", "", false},  // 156
    {"TypeOf", "I", false},  // 157
    {"IfTypeBlock", "I", false},  // 158
    {"Implements", "WWWW", false},  // 159
    {"Input", "", false},  // 160
    {"InputDone", "", false},  // 161
    {"InputItem", "", false},  // 162
    {"Label", "N", false},  // 163
    {"Let", "", false},  // 164
    {"Line", "W", false},  // 165
    {"LineCont", "", true},  // 166
    {"LineInput", "", false},  // 167
    {"LineNum", "N", false},  // 168
    {"LitCy", "WWWW", false},  // 169
    {"LitDate", "WWWW", false},  // 170
    {"LitDefault", "", false},  // 171
    {"LitDI2", "W", false},  // 172
    {"LitDI4", "WW", false},  // 173
    {"LitDI8", "WWWW", false},  // 174
    {"LitHI2", "W", false},  // 175
    {"LitHI4", "WW", false},  // 176
    {"LitHI8", "WWWW", false},  // 177
    {"LitNothing", "", false},  // 178
    {"LitOI2", "W", false},  // 179
    {"LitOI4", "WW", false},  // 180
    {"LitOI8", "WWWW", false},  // 181
    {"LitR4", "WW", false},  // 182
    {"LitR8", "WWWW", false},  // 183
    {"LitSmallI2", "", false},  // 184
    {"LitStr", "", true},  // 185
    {"LitVarSpecial", "", false},  // 186
    {"Lock", "", false},  // 187
    {"Loop", "", false},  // 188
    {"LoopUntil", "", false},  // 189
    {"LoopWhile", "", false},  // 190
    {"LSet", "", false},  // 191
    {"Me", "", false},  // 192
    {"MeImplicit", "", false},  // 193
    {"MemRedim", "NWT", false},  // 194
    {"MemRedimWith", "NWT", false},  // 195
    {"MemRedimAs", "NWT", false},  // 196
    {"MemRedimAsWith", "NWT", false},  // 197
    {"Mid", "", false},  // 198
    {"MidB", "", false},  // 199
    {"Name", "", false},  // 200
    {"New", "I", false},  // 201
    {"Next", "", false},  // 202
    {"NextVar", "", false},  // 203
    {"OnError", "N", false},  // 204
    {"OnGosub", "", true},  // 205
    {"OnGoto", "", true},  // 206
    {"Open", "W", false},  // 207
    {"Option", "", false},  // 208
    {"OptionBase", "", false},  // 209
    {"ParamByVal", "", false},  // 210
    {"ParamOmitted", "", false},  // 211
    {"ParamNamed", "N", false},  // 212
    {"PrintChan", "", false},  // 213
    {"PrintComma", "", false},  // 214
    {"PrintEoS", "", false},  // 215
    {"PrintItemComma", "", false},  // 216
    {"PrintItemNL", "", false},  // 217
    {"PrintItemSemi", "", false},  // 218
    {"PrintNL", "", false},  // 219
    {"PrintObj", "", false},  // 220
    {"PrintSemi", "", false},  // 221
    {"PrintSpc", "", false},  // 222
    {"PrintTab", "", false},  // 223
    {"PrintTabComma", "", false},  // 224
    {"PSet", "W", false},  // 225
    {"PutRec", "", false},  // 226
    {"QuoteRem", "W", true},  // 227
    {"Redim", "NWT", false},  // 228
    {"RedimAs", "NWT", false},  // 229
    {"Reparse", "", true},  // 230
    {"Rem", "", true},  // 231
    {"Resume", "N", false},  // 232
    {"Return", "", false},  // 233
    {"RSet", "", false},  // 234
    {"Scale", "W", false},  // 235
    {"Seek", "", false},  // 236
    {"SelectCase", "", false},  // 237
    {"SelectIs", "I", false},  // 238
    {"SelectType", "", false},  // 239
    {"SetStmt", "", false},  // 240
    {"Stack", "WW", false},  // 241
    {"Stop", "", false},  // 242
    {"Type", "R", false},  // 243
    {"Unlock", "", false},  // 244
    {"VarDefn", "V", false},  // 245
    {"Wend", "", false},  // 246
    {"While", "", false},  // 247
    {"With", "", false},  // 248
    {"WriteChan", "", false},  // 249
    {"ConstFuncExpr", "", false},  // 250
    {"LbConst", "N", false},  // 251
    {"LbIf", "", false},  // 252
    {"LbElse", "", false},  // 253
    {"LbElseIf", "", false},  // 254
    {"LbEndIf", "", false},  // 255
    {"LbMark", "", false},  // 256
    {"EndForVariable", "", false},  // 257
    {"StartForVariable", "", false},  // 258
    {"NewRedim", "", false},  // 259
    {"StartWithExpr", "", false},  // 260
    {"SetOrSt", "N", false},  // 261
    {"EndEnum", "", false},  // 262
    {"Illegal", "", false},  // 263
};

// VBA's own names by identifier number. Empty entries have no name the
// decoder can vouch for.
constexpr const char* kBuiltins[] = {
    "", "", "Abs", "Access", "AddressOf", "Alias", "And", "Any", "Append", "Array", "As",
    "Assert", "B", "Base", "BF", "Binary", "Boolean", "ByRef", "Byte", "ByVal", "Call", "Case",
    "CBool", "CByte", "CCur", "CDate", "CDec", "CDbl", "CDecl", "ChDir", "CInt", "Circle", "CLng",
    "Close", "Compare", "Const", "CSng", "CStr", "CurDir", "CurDir$", "CVar", "CVDate", "CVErr",
    "Currency", "Database", "Date", "Date$", "Debug", "Decimal", "Declare", "DefBool", "DefByte",
    "DefCur", "DefDate", "DefDec", "DefDbl", "DefInt", "DefLng", "DefObj", "DefSng", "DefStr",
    "DefVar", "Dim", "Dir", "Dir$", "Do", "DoEvents", "Double", "Each", "Else", "ElseIf", "Empty",
    "End", "EndIf", "Enum", "Eqv", "Erase", "Error", "Error$", "Event", "WithEvents", "Explicit",
    "F", "False", "Fix", "For", "Format", "Format$", "FreeFile", "Friend", "Function", "Get",
    "Global", "Go", "GoSub", "Goto", "If", "Imp", "Implements", "In", "Input", "Input$", "InputB",
    "InputB", "InStr", "InputB$", "Int", "InStrB", "Is", "Integer", "Left", "LBound", "LenB", "Len",
    "Lib", "Let", "Line", "Like", "Load", "Local", "Lock", "Long", "Loop", "LSet", "Me", "Mid",
    "Mid$", "MidB", "MidB$", "Mod", "Module", "Name", "New", "Next", "Not", "Nothing", "Null",
    "Object", "On", "Open", "Option", "Optional", "Or", "Output", "ParamArray", "Preserve", "Print",
    "Private", "Property", "PSet", "Public", "Put", "RaiseEvent", "Random", "Randomize", "Read",
    "ReDim", "Rem", "Resume", "Return", "RGB", "RSet", "Scale", "Seek", "Select", "Set", "Sgn",
    "Shared", "Single", "Spc", "Static", "Step", "Stop", "StrComp", "String", "String$", "Sub",
    "Tab", "Text", "Then", "To", "True", "Type", "TypeOf", "UBound", "Unload", "Unlock", "Unknown",
    "Until", "Variant", "WEnd", "While", "Width", "With", "Write", "Xor", "#Const", "#Else",
    "#ElseIf", "#End", "#If", "Attribute", "VB_Base", "VB_Control", "VB_Creatable",
    "VB_Customizable", "VB_Description", "VB_Exposed", "VB_Ext_KEY", "VB_HelpID", "VB_Invoke_Func",
    "VB_Invoke_Property", "VB_Invoke_PropertyPut", "VB_Invoke_PropertyPutRef", "VB_MemberFlags",
    "VB_Name", "VB_PredeclaredId", "VB_ProcData", "VB_TemplateDerived", "VB_VarDescription",
    "VB_VarHelpID", "VB_VarMemberFlags", "VB_VarProcData", "VB_UserMemId", "VB_VarUserMemId",
    "VB_GlobalNameSpace",
};

}  // namespace

const PcodeVersionRow* PcodeVersionRows(size_t* count) {
    *count = sizeof(kVersions) / sizeof(kVersions[0]);
    return kVersions;
}

const PcodeVersionRow* FindPcodeVersion(uint16_t version) {
    for (const PcodeVersionRow& r : kVersions)
        if (r.Version == version) return &r;
    return nullptr;
}

const PcodeOp* PcodeOps(size_t* count) {
    *count = sizeof(kOps) / sizeof(kOps[0]);
    return kOps;
}

const char* PcodeBuiltinName(uint32_t number, uint8_t vbaMajor) {
    // VBA 7 inserted a name of its own before number 0xC3; the names from
    // there on are not vouched for.
    if (vbaMajor >= 7 && number >= 0xC3) return "";
    if (number >= sizeof(kBuiltins) / sizeof(kBuiltins[0])) return "";
    return kBuiltins[number];
}

bool PcodeOpIndex(uint32_t number, bool is64Bit, size_t* index) {
    uint32_t i = number;
    if (!is64Bit) {
        // LitDI8 (174), LitHI8 (177) and LitOI8 (181) exist only in 64-bit builds.
        if (number >= 174) i += 1;
        if (number >= 176) i += 1;
        if (number >= 179) i += 1;
    }
    size_t count = 0;
    PcodeOps(&count);
    if (i >= count) return false;
    *index = i;
    return true;
}
