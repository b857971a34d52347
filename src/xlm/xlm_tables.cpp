// The fixed tables of the XLM readers: Excel's built-in functions (Ftab)
// and macro commands (Cetab) by number, the built-in names, and the words
// for sheet types, visibility and problems.
#include <algorithm>
#include <cstdint>
#include <iterator>

#include "xlm/xlm_internal.h"

namespace {

// -1: the function takes a variable number of arguments (always called with
// ptgFuncVar, which carries the count).
constexpr int V = -1;

struct FunctionRow {
    uint16_t Index;
    const char* Name;
    int FixedArgs;
};

// Built-in functions, by Ftab number (worksheet and macro-sheet functions).
constexpr FunctionRow kFunctions[] = {
    {0, "COUNT", V}, {1, "IF", V}, {2, "ISNA", 1}, {3, "ISERROR", 1}, {4, "SUM", V},
    {5, "AVERAGE", V}, {6, "MIN", V}, {7, "MAX", V}, {8, "ROW", V}, {9, "COLUMN", V},
    {10, "NA", 0}, {11, "NPV", V}, {12, "STDEV", V}, {13, "DOLLAR", V}, {14, "FIXED", V},
    {15, "SIN", 1}, {16, "COS", 1}, {17, "TAN", 1}, {18, "ATAN", 1}, {19, "PI", 0},
    {20, "SQRT", 1}, {21, "EXP", 1}, {22, "LN", 1}, {23, "LOG10", 1}, {24, "ABS", 1},
    {25, "INT", 1}, {26, "SIGN", 1}, {27, "ROUND", 2}, {28, "LOOKUP", V}, {29, "INDEX", V},
    {30, "REPT", 2}, {31, "MID", 3}, {32, "LEN", 1}, {33, "VALUE", 1}, {34, "TRUE", 0},
    {35, "FALSE", 0}, {36, "AND", V}, {37, "OR", V}, {38, "NOT", 1}, {39, "MOD", 2},
    {40, "DCOUNT", 3}, {41, "DSUM", 3}, {42, "DAVERAGE", 3}, {43, "DMIN", 3}, {44, "DMAX", 3},
    {45, "DSTDEV", 3}, {46, "VAR", V}, {47, "DVAR", 3}, {48, "TEXT", 2}, {49, "LINEST", V},
    {50, "TREND", V}, {51, "LOGEST", V}, {52, "GROWTH", V}, {53, "GOTO", 1}, {54, "HALT", V},
    {55, "RETURN", V}, {56, "PV", V}, {57, "FV", V}, {58, "NPER", V}, {59, "PMT", V},
    {60, "RATE", V}, {61, "MIRR", 3}, {62, "IRR", V}, {63, "RAND", 0}, {64, "MATCH", V},
    {65, "DATE", 3}, {66, "TIME", 3}, {67, "DAY", 1}, {68, "MONTH", 1}, {69, "YEAR", 1},
    {70, "WEEKDAY", V}, {71, "HOUR", 1}, {72, "MINUTE", 1}, {73, "SECOND", 1}, {74, "NOW", 0},
    {75, "AREAS", 1}, {76, "ROWS", 1}, {77, "COLUMNS", 1}, {78, "OFFSET", V}, {79, "ABSREF", 2},
    {80, "RELREF", 2}, {81, "ARGUMENT", V}, {82, "SEARCH", V}, {83, "TRANSPOSE", 1}, {84, "ERROR", V},
    {85, "STEP", 0}, {86, "TYPE", 1}, {87, "ECHO", V}, {88, "SET.NAME", V}, {89, "CALLER", 0},
    {90, "DEREF", 1}, {91, "WINDOWS", V}, {92, "SERIES", V}, {93, "DOCUMENTS", V}, {94, "ACTIVE.CELL", 0},
    {95, "SELECTION", 0}, {96, "RESULT", V}, {97, "ATAN2", 2}, {98, "ASIN", 1}, {99, "ACOS", 1},
    {100, "CHOOSE", V}, {101, "HLOOKUP", V}, {102, "VLOOKUP", V}, {103, "LINKS", V}, {104, "INPUT", V},
    {105, "ISREF", 1}, {106, "GET.FORMULA", 1}, {107, "GET.NAME", V}, {108, "SET.VALUE", 2}, {109, "LOG", V},
    {110, "EXEC", V}, {111, "CHAR", 1}, {112, "LOWER", 1}, {113, "UPPER", 1}, {114, "PROPER", 1},
    {115, "LEFT", V}, {116, "RIGHT", V}, {117, "EXACT", 2}, {118, "TRIM", 1}, {119, "REPLACE", 4},
    {120, "SUBSTITUTE", V}, {121, "CODE", 1}, {122, "NAMES", V}, {123, "DIRECTORY", V}, {124, "FIND", V},
    {125, "CELL", V}, {126, "ISERR", 1}, {127, "ISTEXT", 1}, {128, "ISNUMBER", 1}, {129, "ISBLANK", 1},
    {130, "T", 1}, {131, "N", 1}, {132, "FOPEN", V}, {133, "FCLOSE", 1}, {134, "FSIZE", 1},
    {135, "FREADLN", 1}, {136, "FREAD", 2}, {137, "FWRITELN", 2}, {138, "FWRITE", 2}, {139, "FPOS", V},
    {140, "DATEVALUE", 1}, {141, "TIMEVALUE", 1}, {142, "SLN", 3}, {143, "SYD", 4}, {144, "DDB", V},
    {145, "GET.DEF", V}, {146, "REFTEXT", V}, {147, "TEXTREF", V}, {148, "INDIRECT", V}, {149, "REGISTER", V},
    {150, "CALL", V}, {151, "ADD.BAR", V}, {152, "ADD.MENU", V}, {153, "ADD.COMMAND", V}, {154, "ENABLE.COMMAND", V},
    {155, "CHECK.COMMAND", V}, {156, "RENAME.COMMAND", V}, {157, "SHOW.BAR", V}, {158, "DELETE.MENU", V},
    {159, "DELETE.COMMAND", V}, {160, "GET.CHART.ITEM", V}, {161, "DIALOG.BOX", 1}, {162, "CLEAN", 1},
    {163, "MDETERM", 1}, {164, "MINVERSE", 1}, {165, "MMULT", 2}, {166, "FILES", V}, {167, "IPMT", V},
    {168, "PPMT", V}, {169, "COUNTA", V}, {170, "CANCEL.KEY", V}, {175, "INITIATE", 2}, {176, "REQUEST", 2},
    {177, "POKE", 3}, {178, "EXECUTE", 2}, {179, "TERMINATE", 1}, {180, "RESTART", V}, {181, "HELP", V},
    {182, "GET.BAR", V}, {183, "PRODUCT", V}, {184, "FACT", 1}, {185, "GET.CELL", V}, {186, "GET.WORKSPACE", 1},
    {187, "GET.WINDOW", V}, {188, "GET.DOCUMENT", V}, {189, "DPRODUCT", 3}, {190, "ISNONTEXT", 1},
    {191, "GET.NOTE", V}, {192, "NOTE", V}, {193, "STDEVP", V}, {194, "VARP", V}, {195, "DSTDEVP", 3},
    {196, "DVARP", 3}, {197, "TRUNC", V}, {198, "ISLOGICAL", 1}, {199, "DCOUNTA", 3}, {200, "DELETE.BAR", 1},
    {201, "UNREGISTER", 1}, {204, "USDOLLAR", V}, {205, "FINDB", V}, {206, "SEARCHB", V}, {207, "REPLACEB", 4},
    {208, "LEFTB", V}, {209, "RIGHTB", V}, {210, "MIDB", 3}, {211, "LENB", 1}, {212, "ROUNDUP", 2},
    {213, "ROUNDDOWN", 2}, {214, "ASC", 1}, {215, "DBCS", 1}, {216, "RANK", V}, {219, "ADDRESS", V},
    {220, "DAYS360", V}, {221, "TODAY", 0}, {222, "VDB", V}, {227, "MEDIAN", V}, {228, "SUMPRODUCT", V},
    {229, "SINH", 1}, {230, "COSH", 1}, {231, "TANH", 1}, {232, "ASINH", 1}, {233, "ACOSH", 1},
    {234, "ATANH", 1}, {235, "DGET", 3}, {236, "CREATE.OBJECT", V}, {237, "VOLATILE", V}, {238, "LAST.ERROR", 0},
    {239, "CUSTOM.UNDO", V}, {240, "CUSTOM.REPEAT", V}, {241, "FORMULA.CONVERT", V}, {242, "GET.LINK.INFO", V},
    {243, "TEXT.BOX", V}, {244, "INFO", 1}, {245, "GROUP", 0}, {246, "GET.OBJECT", V}, {247, "DB", V},
    {248, "PAUSE", V}, {251, "RESUME", V}, {252, "FREQUENCY", 2}, {253, "ADD.TOOLBAR", V},
    {254, "DELETE.TOOLBAR", 1}, {256, "RESET.TOOLBAR", 1}, {257, "EVALUATE", 1}, {258, "GET.TOOLBAR", V},
    {259, "GET.TOOL", V}, {260, "SPELLING.CHECK", V}, {261, "ERROR.TYPE", 1}, {262, "APP.TITLE", V},
    {263, "WINDOW.TITLE", V}, {264, "SAVE.TOOLBAR", V}, {265, "ENABLE.TOOL", 3}, {266, "PRESS.TOOL", 3},
    {267, "REGISTER.ID", V}, {268, "GET.WORKBOOK", V}, {269, "AVEDEV", V}, {270, "BETADIST", V},
    {271, "GAMMALN", 1}, {272, "BETAINV", V}, {273, "BINOMDIST", 4}, {274, "CHIDIST", 2}, {275, "CHIINV", 2},
    {276, "COMBIN", 2}, {277, "CONFIDENCE", 3}, {278, "CRITBINOM", 3}, {279, "EVEN", 1}, {280, "EXPONDIST", 3},
    {281, "FDIST", 3}, {282, "FINV", 3}, {283, "FISHER", 1}, {284, "FISHERINV", 1}, {285, "FLOOR", 2},
    {286, "GAMMADIST", 4}, {287, "GAMMAINV", 3}, {288, "CEILING", 2}, {289, "HYPGEOMDIST", 4},
    {290, "LOGNORMDIST", 3}, {291, "LOGINV", 3}, {292, "NEGBINOMDIST", 3}, {293, "NORMDIST", 4},
    {294, "NORMSDIST", 1}, {295, "NORMINV", 3}, {296, "NORMSINV", 1}, {297, "STANDARDIZE", 3}, {298, "ODD", 1},
    {299, "PERMUT", 2}, {300, "POISSON", 3}, {301, "TDIST", 3}, {302, "WEIBULL", 4}, {303, "SUMXMY2", 2},
    {304, "SUMX2MY2", 2}, {305, "SUMX2PY2", 2}, {306, "CHITEST", 2}, {307, "CORREL", 2}, {308, "COVAR", 2},
    {309, "FORECAST", 3}, {310, "FTEST", 2}, {311, "INTERCEPT", 2}, {312, "PEARSON", 2}, {313, "RSQ", 2},
    {314, "STEYX", 2}, {315, "SLOPE", 2}, {316, "TTEST", 4}, {317, "PROB", V}, {318, "DEVSQ", V},
    {319, "GEOMEAN", V}, {320, "HARMEAN", V}, {321, "SUMSQ", V}, {322, "KURT", V}, {323, "SKEW", V},
    {324, "ZTEST", V}, {325, "LARGE", 2}, {326, "SMALL", 2}, {327, "QUARTILE", 2}, {328, "PERCENTILE", 2},
    {329, "PERCENTRANK", V}, {330, "MODE", V}, {331, "TRIMMEAN", 2}, {332, "TINV", 2}, {334, "MOVIE.COMMAND", V},
    {335, "GET.MOVIE", V}, {336, "CONCATENATE", V}, {337, "POWER", 2}, {338, "PIVOT.ADD.DATA", V},
    {339, "GET.PIVOT.TABLE", V}, {340, "GET.PIVOT.FIELD", V}, {341, "GET.PIVOT.ITEM", V}, {342, "RADIANS", 1},
    {343, "DEGREES", 1}, {344, "SUBTOTAL", V}, {345, "SUMIF", V}, {346, "COUNTIF", 2}, {347, "COUNTBLANK", 1},
    {348, "SCENARIO.GET", V}, {349, "OPTIONS.LISTS.GET", 1}, {350, "ISPMT", 4}, {351, "DATEDIF", 3},
    {352, "DATESTRING", 1}, {353, "NUMBERSTRING", 2}, {354, "ROMAN", V}, {355, "OPEN.DIALOG", V},
    {356, "SAVE.DIALOG", V}, {357, "VIEW.GET", V}, {358, "GETPIVOTDATA", V}, {359, "HYPERLINK", V},
    {360, "PHONETIC", 1}, {361, "AVERAGEA", V}, {362, "MAXA", V}, {363, "MINA", V}, {364, "STDEVPA", V},
    {365, "VARPA", V}, {366, "STDEVA", V}, {367, "VARA", V}, {368, "BAHTTEXT", 1}, {369, "THAIDAYOFWEEK", 1},
    {370, "THAIDIGIT", 1}, {371, "THAIMONTHOFYEAR", 1}, {372, "THAINUMSOUND", 1}, {373, "THAINUMSTRING", 1},
    {374, "THAISTRINGLENGTH", 1}, {375, "ISTHAIDIGIT", 1}, {376, "ROUNDBAHTDOWN", 1}, {377, "ROUNDBAHTUP", 1},
    {378, "THAIYEAR", 1}, {379, "RTD", V},
};

struct CommandRow {
    uint16_t Index;
    const char* Name;
};

// Macro commands (command equivalents), by Cetab number.
constexpr CommandRow kCommands[] = {
    {0, "BEEP"}, {1, "OPEN"}, {2, "OPEN.LINKS"}, {3, "CLOSE.ALL"}, {4, "SAVE"}, {5, "SAVE.AS"},
    {6, "FILE.DELETE"}, {7, "PAGE.SETUP"}, {8, "PRINT"}, {9, "PRINTER.SETUP"}, {10, "QUIT"},
    {11, "NEW.WINDOW"}, {12, "ARRANGE.ALL"}, {13, "WINDOW.SIZE"}, {14, "WINDOW.MOVE"}, {15, "FULL"},
    {16, "CLOSE"}, {17, "RUN"}, {22, "SET.PRINT.AREA"}, {23, "SET.PRINT.TITLES"}, {24, "SET.PAGE.BREAK"},
    {25, "REMOVE.PAGE.BREAK"}, {26, "FONT"}, {27, "DISPLAY"}, {28, "PROTECT.DOCUMENT"}, {29, "PRECISION"},
    {30, "A1.R1C1"}, {31, "CALCULATE.NOW"}, {32, "CALCULATION"}, {34, "DATA.FIND"}, {35, "EXTRACT"},
    {36, "DATA.DELETE"}, {37, "SET.DATABASE"}, {38, "SET.CRITERIA"}, {39, "SORT"}, {40, "DATA.SERIES"},
    {41, "TABLE"}, {42, "FORMAT.NUMBER"}, {43, "ALIGNMENT"}, {44, "STYLE"}, {45, "BORDER"},
    {46, "CELL.PROTECTION"}, {47, "COLUMN.WIDTH"}, {48, "UNDO"}, {49, "CUT"}, {50, "COPY"}, {51, "PASTE"},
    {52, "CLEAR"}, {53, "PASTE.SPECIAL"}, {54, "EDIT.DELETE"}, {55, "INSERT"}, {56, "FILL.RIGHT"},
    {57, "FILL.DOWN"}, {61, "DEFINE.NAME"}, {62, "CREATE.NAMES"}, {63, "FORMULA.GOTO"}, {64, "FORMULA.FIND"},
    {65, "SELECT.LAST.CELL"}, {66, "SHOW.ACTIVE.CELL"}, {67, "GALLERY.AREA"}, {68, "GALLERY.BAR"},
    {69, "GALLERY.COLUMN"}, {70, "GALLERY.LINE"}, {71, "GALLERY.PIE"}, {72, "GALLERY.SCATTER"},
    {73, "COMBINATION"}, {74, "PREFERRED"}, {75, "ADD.OVERLAY"}, {76, "GRIDLINES"}, {77, "SET.PREFERRED"},
    {78, "AXES"}, {79, "LEGEND"}, {80, "ATTACH.TEXT"}, {81, "ADD.ARROW"}, {82, "SELECT.CHART"},
    {83, "SELECT.PLOT.AREA"}, {84, "PATTERNS"}, {85, "MAIN.CHART"}, {86, "OVERLAY"}, {87, "SCALE"},
    {88, "FORMAT.LEGEND"}, {89, "FORMAT.TEXT"}, {90, "EDIT.REPEAT"}, {91, "PARSE"}, {92, "JUSTIFY"},
    {93, "HIDE"}, {94, "UNHIDE"}, {95, "WORKSPACE"}, {96, "FORMULA"}, {97, "FORMULA.FILL"},
    {98, "FORMULA.ARRAY"}, {99, "DATA.FIND.NEXT"}, {100, "DATA.FIND.PREV"}, {101, "FORMULA.FIND.NEXT"},
    {102, "FORMULA.FIND.PREV"}, {103, "ACTIVATE"}, {104, "ACTIVATE.NEXT"}, {105, "ACTIVATE.PREV"},
    {106, "UNLOCKED.NEXT"}, {107, "UNLOCKED.PREV"}, {108, "COPY.PICTURE"}, {109, "SELECT"},
    {110, "DELETE.NAME"}, {111, "DELETE.FORMAT"}, {112, "VLINE"}, {113, "HLINE"}, {114, "VPAGE"},
    {115, "HPAGE"}, {116, "VSCROLL"}, {117, "HSCROLL"}, {118, "ALERT"}, {119, "NEW"}, {120, "CANCEL.COPY"},
    {121, "SHOW.CLIPBOARD"}, {122, "MESSAGE"}, {124, "PASTE.LINK"}, {125, "APP.ACTIVATE"},
    {126, "DELETE.ARROW"}, {127, "ROW.HEIGHT"}, {128, "FORMAT.MOVE"}, {129, "FORMAT.SIZE"},
    {130, "FORMULA.REPLACE"}, {131, "SEND.KEYS"}, {132, "SELECT.SPECIAL"}, {133, "APPLY.NAMES"},
    {134, "REPLACE.FONT"}, {135, "FREEZE.PANES"}, {136, "SHOW.INFO"}, {137, "SPLIT"}, {138, "ON.WINDOW"},
    {139, "ON.DATA"}, {140, "DISABLE.INPUT"}, {141, "ECHO"}, {142, "OUTLINE"}, {143, "LIST.NAMES"},
    {144, "FILE.CLOSE"}, {145, "SAVE.WORKBOOK"}, {146, "DATA.FORM"}, {147, "COPY.CHART"}, {148, "ON.TIME"},
    {149, "WAIT"}, {150, "FORMAT.FONT"}, {151, "FILL.UP"}, {152, "FILL.LEFT"}, {153, "DELETE.OVERLAY"},
    {154, "NOTE"}, {155, "SHORT.MENUS"}, {159, "SET.UPDATE.STATUS"}, {161, "COLOR.PALETTE"},
    {162, "DELETE.STYLE"}, {163, "WINDOW.RESTORE"}, {164, "WINDOW.MAXIMIZE"}, {165, "ERROR"},
    {166, "CHANGE.LINK"}, {167, "CALCULATE.DOCUMENT"}, {168, "ON.KEY"}, {169, "APP.RESTORE"},
    {170, "APP.MOVE"}, {171, "APP.SIZE"}, {172, "APP.MINIMIZE"}, {173, "APP.MAXIMIZE"},
    {174, "BRING.TO.FRONT"}, {175, "SEND.TO.BACK"}, {185, "MAIN.CHART.TYPE"}, {186, "OVERLAY.CHART.TYPE"},
    {187, "SELECT.END"}, {188, "OPEN.MAIL"}, {189, "SEND.MAIL"}, {190, "STANDARD.FONT"}, {191, "CONSOLIDATE"},
    {192, "SORT.SPECIAL"}, {193, "GALLERY.3D.AREA"}, {194, "GALLERY.3D.COLUMN"}, {195, "GALLERY.3D.LINE"},
    {196, "GALLERY.3D.PIE"}, {197, "VIEW.3D"}, {198, "GOAL.SEEK"}, {199, "WORKGROUP"}, {200, "FILL.GROUP"},
    {201, "UPDATE.LINK"}, {202, "PROMOTE"}, {203, "DEMOTE"}, {204, "SHOW.DETAIL"}, {206, "UNGROUP"},
    {207, "OBJECT.PROPERTIES"}, {208, "SAVE.NEW.OBJECT"}, {209, "SHARE"}, {210, "SHARE.NAME"},
    {211, "DUPLICATE"}, {212, "APPLY.STYLE"}, {213, "ASSIGN.TO.OBJECT"}, {214, "OBJECT.PROTECTION"},
    {215, "HIDE.OBJECT"}, {216, "SET.EXTRACT"}, {217, "CREATE.PUBLISHER"}, {218, "SUBSCRIBE.TO"},
    {219, "ATTRIBUTES"}, {220, "SHOW.TOOLBAR"}, {222, "PRINT.PREVIEW"}, {223, "EDIT.COLOR"},
    {224, "SHOW.LEVELS"}, {225, "FORMAT.MAIN"}, {226, "FORMAT.OVERLAY"}, {227, "ON.RECALC"},
    {228, "EDIT.SERIES"}, {229, "DEFINE.STYLE"}, {240, "LINE.PRINT"}, {243, "ENTER.DATA"},
    {249, "GALLERY.RADAR"}, {250, "MERGE.STYLES"}, {251, "EDITION.OPTIONS"}, {252, "PASTE.PICTURE"},
    {253, "PASTE.PICTURE.LINK"}, {254, "SPELLING"}, {256, "ZOOM"}, {258, "RESUME"}, {259, "INSERT.OBJECT"},
    {260, "WINDOW.MINIMIZE"}, {261, "SIZE"}, {262, "MOVE"}, {265, "SOUND.NOTE"}, {266, "SOUND.PLAY"},
    {267, "FORMAT.SHAPE"}, {268, "EXTEND.POLYGON"}, {269, "FORMAT.AUTO"}, {272, "GALLERY.3D.BAR"},
    {273, "GALLERY.3D.SURFACE"}, {274, "FILL.AUTO"}, {276, "CUSTOMIZE.TOOLBAR"}, {277, "ADD.TOOL"},
    {278, "EDIT.OBJECT"}, {279, "ON.DOUBLECLICK"}, {280, "ON.ENTRY"}, {281, "WORKBOOK.ADD"},
    {282, "WORKBOOK.MOVE"}, {283, "WORKBOOK.COPY"}, {284, "WORKBOOK.OPTIONS"}, {285, "SAVE.WORKSPACE"},
    {288, "CHART.WIZARD"}, {289, "DELETE.TOOL"}, {290, "MOVE.TOOL"}, {291, "WORKBOOK.SELECT"},
    {292, "WORKBOOK.ACTIVATE"}, {293, "ASSIGN.TO.TOOL"}, {295, "COPY.TOOL"}, {296, "RESET.TOOL"},
    {297, "CONSTRAIN.NUMERIC"}, {298, "PASTE.TOOL"}, {300, "PLACEMENT"}, {301, "FILL.WORKGROUP"},
    {302, "WORKBOOK.NEW"}, {305, "SCENARIO.CELLS"}, {306, "SCENARIO.DELETE"}, {307, "SCENARIO.ADD"},
    {308, "SCENARIO.EDIT"}, {309, "SCENARIO.SHOW"}, {310, "SCENARIO.SHOW.NEXT"}, {311, "SCENARIO.SUMMARY"},
    {312, "PIVOT.TABLE.WIZARD"}, {313, "PIVOT.FIELD.PROPERTIES"}, {314, "PIVOT.FIELD"}, {315, "PIVOT.ITEM"},
    {316, "PIVOT.ADD.FIELDS"}, {318, "OPTIONS.CALCULATION"}, {319, "OPTIONS.EDIT"}, {320, "OPTIONS.VIEW"},
    {321, "ADDIN.MANAGER"}, {322, "MENU.EDITOR"}, {323, "ATTACH.TOOLBARS"},
    {325, "OPTIONS.CHART"}, {328, "VBA.INSERT.FILE"}, {330, "VBA.PROCEDURE.DEFINITION"},
    {336, "ROUTING.SLIP"}, {338, "ROUTE.DOCUMENT"}, {339, "MAIL.LOGON"}, {342, "INSERT.PICTURE"},
    {343, "EDIT.TOOL"}, {344, "GALLERY.DOUGHNUT"}, {350, "CHART.TREND"}, {352, "PIVOT.ITEM.PROPERTIES"},
    {354, "WORKBOOK.INSERT"}, {355, "OPTIONS.TRANSITION"}, {356, "OPTIONS.GENERAL"},
    {370, "FILTER.ADVANCED"}, {373, "MAIL.ADD.MAILER"}, {374, "MAIL.DELETE.MAILER"}, {375, "MAIL.REPLY"},
    {376, "MAIL.REPLY.ALL"}, {377, "MAIL.FORWARD"}, {378, "MAIL.NEXT.LETTER"}, {379, "DATA.LABEL"},
    {380, "INSERT.TITLE"}, {381, "FONT.PROPERTIES"}, {382, "MACRO.OPTIONS"}, {383, "WORKBOOK.HIDE"},
    {384, "WORKBOOK.UNHIDE"}, {385, "WORKBOOK.DELETE"}, {386, "WORKBOOK.NAME"}, {388, "GALLERY.CUSTOM"},
    {390, "ADD.CHART.AUTOFORMAT"}, {391, "DELETE.CHART.AUTOFORMAT"}, {392, "CHART.ADD.DATA"},
    {393, "AUTO.OUTLINE"}, {394, "TAB.ORDER"}, {395, "SHOW.DIALOG"}, {396, "SELECT.ALL"},
    {397, "UNGROUP.SHEETS"}, {398, "SUBTOTAL.CREATE"}, {399, "SUBTOTAL.REMOVE"}, {400, "RENAME.OBJECT"},
    {412, "WORKBOOK.SCROLL"}, {413, "WORKBOOK.NEXT"}, {414, "WORKBOOK.PREV"}, {415, "WORKBOOK.TAB.SPLIT"},
    {416, "FULL.SCREEN"}, {417, "WORKBOOK.PROTECT"}, {420, "SCROLLBAR.PROPERTIES"}, {421, "PIVOT.SHOW.PAGES"},
    {422, "TEXT.TO.COLUMNS"}, {423, "FORMAT.CHARTTYPE"}, {424, "LINK.FORMAT"}, {425, "TRACER.DISPLAY"},
    {430, "TRACER.NAVIGATE"}, {431, "TRACER.CLEAR"}, {432, "TRACER.ERROR"}, {433, "PIVOT.FIELD.GROUP"},
    {434, "PIVOT.FIELD.UNGROUP"}, {435, "CHECKBOX.PROPERTIES"}, {436, "LABEL.PROPERTIES"},
    {437, "LISTBOX.PROPERTIES"}, {438, "EDITBOX.PROPERTIES"}, {439, "PIVOT.REFRESH"}, {440, "LINK.COMBO"},
    {441, "OPEN.TEXT"}, {442, "HIDE.DIALOG"}, {443, "SET.DIALOG.FOCUS"}, {444, "ENABLE.OBJECT"},
    {445, "PUSHBUTTON.PROPERTIES"}, {446, "SET.DIALOG.DEFAULT"}, {447, "FILTER"}, {448, "FILTER.SHOW.ALL"},
    {449, "CLEAR.OUTLINE"}, {450, "FUNCTION.WIZARD"}, {451, "ADD.LIST.ITEM"}, {452, "SET.LIST.ITEM"},
    {453, "REMOVE.LIST.ITEM"}, {454, "SELECT.LIST.ITEM"}, {455, "SET.CONTROL.VALUE"}, {456, "SAVE.COPY.AS"},
    {458, "OPTIONS.LISTS.ADD"}, {459, "OPTIONS.LISTS.DELETE"}, {460, "SERIES.AXES"}, {461, "SERIES.X"},
    {462, "SERIES.Y"}, {463, "ERRORBAR.X"}, {464, "ERRORBAR.Y"}, {465, "FORMAT.CHART"}, {466, "SERIES.ORDER"},
    {467, "MAIL.LOGOFF"}, {468, "CLEAR.ROUTING.SLIP"}, {469, "APP.ACTIVATE.MICROSOFT"},
    {470, "MAIL.EDIT.MAILER"}, {471, "ON.SHEET"}, {472, "STANDARD.WIDTH"}, {473, "SCENARIO.MERGE"},
    {474, "SUMMARY.INFO"}, {475, "FIND.FILE"}, {476, "ACTIVE.CELL.FONT"}, {477, "ENABLE.TIPWIZARD"},
    {478, "VBA.MAKE.ADDIN"}, {482, "MAIL.SEND.MAILER"},
};

template <typename Row, size_t N>
const Row* FindRow(const Row (&rows)[N], uint16_t index) {
    const Row* end = rows + N;
    const Row* at = std::lower_bound(rows, end, index, [](const Row& r, uint16_t i) { return r.Index < i; });
    return at != end && at->Index == index ? at : nullptr;
}

// Built-in names, by the one-character code they are stored as.
constexpr const char* kBuiltInNames[] = {
    "Consolidate_Area", "Auto_Open", "Auto_Close", "Extract", "Database", "Criteria", "Print_Area",
    "Print_Titles", "Recorder", "Data_Form", "Auto_Activate", "Auto_Deactivate", "Sheet_Title", "_FilterDatabase",
};

constexpr std::string_view kAutoRunNames[] = {"auto_open", "auto_close", "auto_activate", "auto_deactivate"};

constexpr const char* kSheetTypeNames[] = {"worksheet", "macro sheet", "chart", "VB module", "dialog sheet", "other"};
constexpr const char* kVisibilityNames[] = {"visible", "hidden", "very hidden", "unknown"};

constexpr const char* kProblemTexts[] = {
    "no BOF record at the start of the stream",
    "BIFF5 workbook: names and 3-D references not decoded",
    "workbook is encrypted (FILEPASS): decrypt it first",
    "record runs past the end of the stream",
    "sheet substream not found at its BOUNDSHEET offset",
    "two sheets name the same substream",
    "BOUNDSHEET and the substream's BOF disagree on the sheet type",
    "formula shorter than its token stream",
    "formula holds a token the decoder does not know",
    "formula text over its limit: cut",
    "XML part not well-formed: read as far as it goes",
    "binary macro sheet formulas not decoded",
    "record limit reached",
    "cell limit reached",
    "text limit reached",
    "name limit reached",
    "DDE link limit reached",
    "sheet limit reached",
    "shared string table limit reached",
};
static_assert(std::size(kProblemTexts) == static_cast<size_t>(XlmProblem::StringTableLimit) + 1);
static_assert(std::size(kSheetTypeNames) == static_cast<size_t>(XlmSheetType::Other) + 1);
static_assert(std::size(kVisibilityNames) == static_cast<size_t>(XlmVisibility::Unknown) + 1);

}  // namespace

const char* XlmFunctionName(uint16_t iftab) {
    const FunctionRow* r = FindRow(kFunctions, iftab);
    return r == nullptr ? nullptr : r->Name;
}

int XlmFunctionFixedArgs(uint16_t iftab) {
    const FunctionRow* r = FindRow(kFunctions, iftab);
    return r == nullptr ? V : r->FixedArgs;
}

const char* XlmCommandName(uint16_t icetab) {
    const CommandRow* r = FindRow(kCommands, icetab);
    return r == nullptr ? nullptr : r->Name;
}

const char* XlmBuiltInName(uint8_t code) {
    return code < std::size(kBuiltInNames) ? kBuiltInNames[code] : nullptr;
}

bool IsXlmAutoRunName(std::string_view name) {
    constexpr std::string_view kPrefix = "_xlnm.";
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; };
    auto startsWith = [&](std::string_view s, std::string_view p) {
        if (s.size() < p.size()) return false;
        for (size_t i = 0; i < p.size(); ++i)
            if (lower(s[i]) != p[i]) return false;
        return true;
    };
    if (startsWith(name, "_xlnm.")) name.remove_prefix(kPrefix.size());
    for (std::string_view a : kAutoRunNames)
        if (startsWith(name, a)) return true;
    return false;
}

const char* XlmSheetTypeName(XlmSheetType t) {
    const size_t i = static_cast<size_t>(t);
    return i < std::size(kSheetTypeNames) ? kSheetTypeNames[i] : "other";
}

const char* XlmVisibilityName(XlmVisibility v) {
    const size_t i = static_cast<size_t>(v);
    return i < std::size(kVisibilityNames) ? kVisibilityNames[i] : "unknown";
}

const char* XlmProblemText(XlmProblem p) {
    const size_t i = static_cast<size_t>(p);
    return i < std::size(kProblemTexts) ? kProblemTexts[i] : "";
}
