/*
 * Keeps text values in one property list file per domain. A change locks, finds the file, reads
 * the whole dictionary, sets one entry and writes everything back, so the other entries survive; a
 * read takes the same lock and goes to disk each time. The user's UUID goes through the same steps
 * in a second domain and is made at the first request that finds none.
 */
#include "bootstrapper/platform/preferences.h"

#include <mutex>

#include "bootstrapper/platform/uuid.h"
#include "platform/folders/folders.h"
#include "platform/plist/plist.h"

namespace Bootstrapper {
namespace {

constexpr uint32_t kPreferenceFileMode = 0600;

// Serialises this process's read-modify-write cycles of preference files.
std::mutex& PreferenceLock() {
    // Made at first use, which C++ guarantees to happen once even when several threads arrive
    // together.
    static std::mutex lock;
    return lock;
}

// The domain's dictionary as stored; an empty dictionary when there is none to read.
Platform::Plist::Document ReadDomain(const std::string& path) {
    Platform::Plist::Document document;
    if (path.empty() || !Platform::Plist::ReadFile(path.c_str(), &document) ||
        !document.IsDictionary()) {
        return Platform::Plist::Document::NewDictionary();
    }
    return document;
}

}  // namespace

std::string GetPreferenceFilePath(const char* domain, bool create) {
    std::string folder;
    if (domain == nullptr || domain[0] == '\0' ||
        !Platform::Folders::FindFolder(Platform::Folders::Folder::kPreferences, create, &folder)) {
        return std::string();
    }
    if (folder.empty() || folder.back() != '/')
        folder += '/';
    return folder + domain + ".plist";
}

std::string MakePreferenceKey(const std::string& section, const std::string& name) {
    std::string key;
    if (section.empty()) {
        key = name;
    } else if (section.back() == '\\' || section.back() == '/') {
        key = section + name;
    } else {
        key = section + "\\" + name;
    }
    // Runs over the whole key, so backslashes inside `name` change too: section "A\B" and name
    // "c\d" give "A/B/c/d".
    for (char& c : key) {
        if (c == '\\')
            c = '/';
    }
    return key;
}

bool SetPreference(const std::string& section, const std::string& name, const std::string& value) {
    const std::string key = MakePreferenceKey(section, name);
    // Held from the read to the write. Otherwise two threads could read the same dictionary and
    // the later write would drop the other's key.
    std::lock_guard<std::mutex> hold(PreferenceLock());
    const std::string path = GetPreferenceFilePath(kPreferenceDomain, true);
    if (path.empty())
        return false;
    Platform::Plist::Document domain = ReadDomain(path);
    return domain.SetString(key.c_str(), value) &&
           Platform::Plist::WriteFile(path.c_str(), domain, kPreferenceFileMode);
}

bool GetPreference(const std::string& section, const std::string& name, std::string& value) {
    const std::string key = MakePreferenceKey(section, name);
    std::lock_guard<std::mutex> hold(PreferenceLock());
    const std::string path = GetPreferenceFilePath(kPreferenceDomain, false);
    if (path.empty())
        return false;
    return ReadDomain(path).GetString(key.c_str(), &value);
}

std::string GetUserUUID() {
    // One lock spans lookup and store, so threads asking together get the same stored UUID. The
    // mutex is not recursive: calling GetPreference or SetPreference from here would lock it
    // twice.
    std::lock_guard<std::mutex> hold(PreferenceLock());
    const std::string path = GetPreferenceFilePath(kErrorReporterDomain, true);
    // An empty path gives an empty dictionary, so the code below goes on to make a UUID.
    Platform::Plist::Document domain = ReadDomain(path);
    std::string stored;
    if (domain.GetString(kUserUuidKey, &stored) && !stored.empty())
        return stored;

    char text[kUuidTextLength + 1];
    WriteNewUuidText(text, sizeof text);
    if (!path.empty() && domain.SetString(kUserUuidKey, text)) {
        // A failed write is not reported: the caller still gets a UUID for this run.
        Platform::Plist::WriteFile(path.c_str(), domain, kPreferenceFileMode);
    }
    return text;
}

}  // namespace Bootstrapper
