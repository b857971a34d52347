// The marker the tool leaves in each folder it writes into, as tests need
// it: to skip it when they list a folder, and to plant the folder of an
// earlier run on the same input.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "storage/macro_files.h"
#include "support/run_tool.h"
#include "support/sha256.h"

namespace folderfix {

// Whether a file name is the folder's marker (not output of the run).
inline bool IsMarker(const std::string& fileName) { return fileName == kOutputFolderMarker; }

// Makes `dir` (an existing folder) the folder of an earlier run on `input`.
inline bool MarkAsRunOn(const std::string& dir, const std::vector<uint8_t>& input) {
    const std::string marker =
        "tremvolquadrisen output of the input with SHA-256 " + Sha256Hex(input.data(), input.size()) + "\n";
    return WriteFileBytes(dir + "/" + kOutputFolderMarker, std::vector<uint8_t>(marker.begin(), marker.end()));
}

}  // namespace folderfix
