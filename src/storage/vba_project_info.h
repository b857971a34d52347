// What a VBA project's `dir` stream says of the project itself (MS-OVBA
// PROJECTINFORMATION and PROJECTREFERENCES): its name, description, help
// file, code page, conditional compilation constants and the libraries it
// binds to. Names are turned into UTF-8 through the project's code page (or
// taken from their Unicode records when the stream has them).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/byte_view.h"

struct VbaReference {
    const char* Kind = "registered";  // "registered", "project", "control"
    std::string Name;
    std::string Libid;  // the library id as written ("*\G{...}#2.0#0#C:\...\stdole2.tlb#OLE Automation")
    std::string Path;   // the file the library id names, when it names one
};

struct VbaProjectInfo {
    bool HasCodePage = false;
    uint32_t CodePage = 0;
    std::string Name;
    std::string Description;
    std::string HelpFile;
    std::string Constants;
    std::vector<VbaReference> References;
    bool Cut = false;  // more references than kVbaReferenceLimit, or a record running past the stream's end
};

// The project's fields from a decompressed `dir` stream, up to its module
// records. False when not even the project's name was read.
bool ReadDirProjectInfo(ByteView dir, VbaProjectInfo* out);

// The file a library id names: the path field of a registered one
// ("*\G{guid}#ver#lcid#PATH#desc"), the rest of a project one ("*\C" or
// "*\H" then the path); empty when it names none.
std::string LibidPath(const std::string& libid);
