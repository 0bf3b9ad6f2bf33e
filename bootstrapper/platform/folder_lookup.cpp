/*
 * Turns a folder number into a row of a constant table and, through the platform's folder search,
 * into a path. The spec query copies the row's values out. The path query treats number 1 apart,
 * sends the rest through the table and clears its output first, so a failed search leaves an empty
 * text.
 */
#include "bootstrapper/platform/folder_lookup.h"

#include <sys/stat.h>

#include "platform/folders/folders.h"

namespace Bootstrapper {
namespace {

using Platform::Folders::Folder;

struct SpecialFolder {
    int16_t domain;
    uint32_t type;
    bool create;
    Folder folder;
};

// Numbers 2 to 6.
constexpr SpecialFolder kSpecialFolders[] = {
    {kOnAppropriateDisk, FolderTypeCode("desk"), false, Folder::kDesktop},
    {kUserDomain, FolderTypeCode("docs"), true, Folder::kDocuments},
    {kUserDomain, FolderTypeCode("pref"), true, Folder::kPreferences},
    {kUserDomain, FolderTypeCode("sdat"), true, Folder::kSharedUserData},
    {kOnAppropriateDisk, FolderTypeCode("flnt"), true, Folder::kTemporaryItems},
};

const SpecialFolder* Find(int32_t number) {
    if (number < 2 || number > 6)
        return nullptr;
    // Row 0 belongs to number 2, so number 6 reads index 4, the last; a new row needs the range
    // check widened too.
    return &kSpecialFolders[number - 2];
}

}  // namespace

bool GetSpecialFolderSpec(int32_t number, int16_t& domain, uint32_t& folderType, bool& create) {
    const SpecialFolder* entry = Find(number);
    if (entry == nullptr)
        return false;
    domain = entry->domain;
    folderType = entry->type;
    create = entry->create;
    return true;
}

bool GetSpecialFolderPath(int32_t number, std::string& path) {
    path.clear();
    std::string found;
    if (number == 1) {
        if (!Platform::Folders::FindFolder(Folder::kApplications, false, &found))
            return false;
        // A root of "/" stays "/", while "/apps" becomes "/apps/".
        path = found == "/" ? found : found + "/";
        return true;
    }
    const SpecialFolder* entry = Find(number);
    if (entry == nullptr)
        entry = Find(3);
    if (!Platform::Folders::FindFolder(entry->folder, entry->create, &found))
        return false;
    // The search was told not to create this folder, so its presence is checked here; stat follows
    // links, so a link to a folder passes.
    if (!entry->create) {
        struct stat info;
        if (::stat(found.c_str(), &info) != 0 || !S_ISDIR(info.st_mode))
            return false;
    }
    path = found;
    return true;
}

}  // namespace Bootstrapper
