// Bootstrapper::InstallFormInfo: the agent's install form as the window draws it: where the
// desktop application would go, the folder above it, the folder's name, the space it needs and
// the agent's verdict on the folder.
//
// A plain value, copied into the closure that shows the form; safe on any thread.
#pragma once

#include <cstdint>
#include <string>

namespace Agent {
struct InstallFormValues;
}

namespace Bootstrapper {

struct InstallFormInfo {
    InstallFormInfo() = default;
    // From the form's "game_dir" group; "\" becomes "/" in the path and the folder name.
    explicit InstallFormInfo(const Agent::InstallFormValues& form);

    std::string installPath;    // the folder the agent proposes ("game_dir")
    std::string parentPath;     // installPath without its final folder name (see ParentPathOf)
    std::string folderName;     // the name of the application's folder ("dirname")
    int64_t requiredSpace = 0;  // bytes ("required_space")
    int32_t folderError = 0;    // 0, or the agent's code for what is wrong with the folder
};

// The part of `installPath` before the separator that precedes the last occurrence of
// `folderName`. `installPath` itself when the name is empty, does not occur, or occurs at the
// very start; its first character when only one or two characters precede the name (a root).
// The last occurrence counts, so a folder inside a folder of the same name keeps its parent.
std::string ParentPathOf(const std::string& installPath, const std::string& folderName);

}  // namespace Bootstrapper
