// Helpers of the version module's tests: a private temporary folder and bundle fixtures.
#pragma once

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <system_error>

#include "platform/plist/plist.h"

namespace Bootstrapper::testing {

class TempFolder {
public:
    TempFolder() {
        std::string pattern =
            (std::filesystem::temp_directory_path() / "ostv-version-XXXXXX").string();
        if (::mkdtemp(pattern.data()) != nullptr)
            path_ = pattern;
    }
    ~TempFolder() {
        std::error_code ignored;
        if (!path_.empty())
            std::filesystem::remove_all(path_, ignored);
    }
    TempFolder(const TempFolder&) = delete;
    TempFolder& operator=(const TempFolder&) = delete;

    bool ok() const { return !path_.empty(); }
    const std::string& path() const { return path_; }
    std::string operator/(const std::string& name) const { return path_ + "/" + name; }

private:
    std::string path_;
};

inline void MakeFolder(const std::string& path) {
    std::filesystem::create_directories(path);
}

// Writes `text` to `path`, making its folders first.
inline void WriteText(const std::string& path, const std::string& text) {
    MakeFolder(std::filesystem::path(path).parent_path().string());
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
}

// Lays out "<bundle>/Contents/Info.plist" holding the given text entries.
inline bool MakeBundle(const std::string& bundle, const std::map<std::string, std::string>& info) {
    MakeFolder(bundle + "/Contents/MacOS");
    MakeFolder(bundle + "/Contents/Resources");
    Platform::Plist::Document document = Platform::Plist::Document::NewDictionary();
    for (const auto& [key, value] : info)
        document.SetString(key.c_str(), value);
    return Platform::Plist::WriteFile((bundle + "/Contents/Info.plist").c_str(), document);
}

}  // namespace Bootstrapper::testing
