// Helpers of this folder's tests: a private temporary folder and a folder check; the shared
// environment and file helpers come with it.
#pragma once

#include <sys/stat.h>

#include <string>

#include "testing/file_contents.h"
#include "testing/scoped_env.h"
#include "testing/temp_folder.h"

namespace Bootstrapper::testing {

// A private temporary folder under the system's temporary folder.
class TempFolder : public ostv::testing::TempFolder {
public:
    TempFolder() : ostv::testing::TempFolder("ostv-bplatform", ostv::testing::SystemTempRoot()) {}
};

inline bool IsFolder(const std::string& path) {
    struct stat info;
    return ::stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

}  // namespace Bootstrapper::testing
