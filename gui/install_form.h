// The install form as the engine hands it to the window: the engine's
// Bootstrapper::InstallFormInfo. Until the engine's agent glue provides the record, the window
// declares the same shape here.
#pragma once

#include <cstdint>
#include <string>

namespace Bootstrapper {

struct InstallFormInfo {
    std::string installPath;    // the folder the agent proposes
    std::string parentPath;     // installPath without its final folder name
    std::string folderName;     // the name of the application's folder
    int64_t requiredSpace = 0;  // bytes
    int32_t folderError = 0;    // 0, or the agent's code for what is wrong with the folder
};

}  // namespace Bootstrapper
