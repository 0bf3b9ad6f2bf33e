// Special folders by number: the folders the engine asks the platform for, each described by the
// system's folder-lookup domain, folder type and whether a missing folder is created.
//
//   number  domain    type    create  Linux folder (platform/folders; override variable)
//   1       -         -       -       <applications root>/  (OSTV_APPLICATIONS_DIR)
//   2       -32767    'desk'  no      the Desktop folder    (OSTV_DESKTOP_DIR)
//   3       -32763    'docs'  yes     the Documents folder  (OSTV_DOCUMENTS_DIR)
//   4       -32763    'pref'  yes     the Preferences folder, XDG config (OSTV_PREFERENCES_DIR)
//   5       -32763    'sdat'  yes     the shared user data folder (OSTV_SHARED_DATA_DIR)
//   6       -32767    'flnt'  yes     the temporary-items folder, emptied at start-up
//                                     (OSTV_TEMP_ITEMS_DIR)
//
// Any other number is looked up like 3. A folder that is not created must exist: a missing one
// gives "". Number 1 is a fixed place and is neither looked up nor checked.
//
// Threads: any thread. Nothing here throws or sets the core library's last error.
#pragma once

#include <cstdint>
#include <string>

namespace Bootstrapper {

// The lookup domains of the table.
inline constexpr int16_t kOnAppropriateDisk = -32767;
inline constexpr int16_t kUserDomain = -32763;

// A folder type code from its four characters ("desk" -> 'desk').
constexpr uint32_t FolderTypeCode(const char (&code)[5]) {
    return (static_cast<uint32_t>(static_cast<unsigned char>(code[0])) << 24) |
           (static_cast<uint32_t>(static_cast<unsigned char>(code[1])) << 16) |
           (static_cast<uint32_t>(static_cast<unsigned char>(code[2])) << 8) |
           static_cast<uint32_t>(static_cast<unsigned char>(code[3]));
}

// The table's three values for numbers 2 to 6; for any other number the outputs are left as
// they were and the result is false.
bool GetSpecialFolderSpec(int32_t number, int16_t& domain, uint32_t& folderType, bool& create);

// The folder's path (without a trailing "/", except number 1's); "" when the lookup fails, the
// override is not an absolute path, creation fails or a folder that is not created is missing.
// True when the path is not empty.
bool GetSpecialFolderPath(int32_t number, std::string& path);

}  // namespace Bootstrapper
