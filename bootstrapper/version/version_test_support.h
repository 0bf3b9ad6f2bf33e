// Helpers of the version module's tests: a private temporary folder and bundle fixtures.
#pragma once

#include <filesystem>
#include <map>
#include <string>

#include "platform/plist/plist.h"
#include "testing/file_contents.h"
#include "testing/temp_folder.h"

namespace Bootstrapper::testing {

// A private temporary folder under the system's temporary folder.
class TempFolder : public ostv::testing::TempFolder {
public:
    TempFolder() : ostv::testing::TempFolder("ostv-version", ostv::testing::SystemTempRoot()) {}
};

using ostv::testing::MakeFolders;
using ostv::testing::WriteFileMakingFolders;

// Lays out "<bundle>/Contents/Info.plist" holding the given text entries.
inline bool MakeBundle(const std::string& bundle, const std::map<std::string, std::string>& info) {
    MakeFolders(bundle + "/Contents/MacOS");
    MakeFolders(bundle + "/Contents/Resources");
    Platform::Plist::Document document = Platform::Plist::Document::NewDictionary();
    for (const auto& [key, value] : info)
        document.SetString(key.c_str(), value);
    return Platform::Plist::WriteFile((bundle + "/Contents/Info.plist").c_str(), document);
}

}  // namespace Bootstrapper::testing
