/*
 * Looks up a boolean preference in property list files in the preferences folder. The program's
 * own domain is asked first and the global one second, and the first file that has the key
 * decides. Each lookup reads the files again; nothing is cached.
 */
#include "platform/user_defaults/user_defaults.h"

#include "platform/bundle/bundle.h"
#include "platform/folders/folders.h"
#include "platform/plist/plist.h"

namespace Platform::UserDefaults {
namespace {

constexpr const char kGlobalDomain[] = ".GlobalPreferences";

// The boolean of one domain's file: 1 true, 0 false, -1 none there.
int ReadBoolean(const std::string& folder, const std::string& domain, const char* key) {
    Plist::Document document;
    if (!Plist::ReadFile((folder + "/" + domain + ".plist").c_str(), &document) ||
        !document.IsDictionary())
        return -1;
    bool value = false;
    if (!document.GetBoolean(key, &value))
        return -1;
    return value ? 1 : 0;
}

}  // namespace

std::string GetDomain() {
    std::string bundle;
    std::string identifier;
    if (Bundle::GetMainBundlePath(&bundle) &&
        Bundle::GetInfoString(bundle, "CFBundleIdentifier", &identifier) && !identifier.empty() &&
        identifier.find('/') == std::string::npos)
        return identifier;
    std::string executable;
    if (!Bundle::GetExecutablePathOfSelf(&executable))
        return std::string();
    // "/opt/bin/Tool" gives "Tool"; without a slash, rfind's npos plus 1 is 0 and the whole string
    // is kept.
    return executable.substr(executable.rfind('/') + 1);
}

bool GetBoolean(const char* key, bool* out) {
    if (key == nullptr || out == nullptr)
        return false;
    std::string folder;
    if (!Folders::FindFolder(Folders::Folder::kPreferences, false, &folder))
        return false;
    const std::string domain = GetDomain();
    for (const std::string& name : {domain, std::string(kGlobalDomain)}) {
        if (name.empty())
            continue;
        const int value = ReadBoolean(folder, name, key);
        // A stored false counts as found, so it overrides a true in the global domain. `out` is
        // written only here.
        if (value >= 0) {
            *out = value == 1;
            return true;
        }
    }
    return false;
}

}  // namespace Platform::UserDefaults
