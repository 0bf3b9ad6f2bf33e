// Special folders: the system folders the program keeps things in, found on Linux in XDG and home
// folders. Each can be pointed elsewhere through an environment variable (read on every call, so
// tests may point every folder at a temporary one; launched children inherit the setting):
//
//   folder            variable              default
//   kTemporaryItems   OSTV_TEMP_ITEMS_DIR   $XDG_RUNTIME_DIR/TemporaryItems when absolute,
//                                           else <kUserTemporary>/TemporaryItems-<euid>
//   kUserTemporary    OSTV_TMP_DIR          $TMPDIR when absolute, else /tmp
//   kSharedUserData   OSTV_SHARED_DATA_DIR  $XDG_DATA_HOME when absolute, else <home>/.local/share
//   kUserLibrary      OSTV_LIBRARY_DIR      $XDG_DATA_HOME when absolute, else <home>/.local/share
//   kPreferences      OSTV_PREFERENCES_DIR  $XDG_CONFIG_HOME when absolute, else <home>/.config
//   kDocuments        OSTV_DOCUMENTS_DIR    <home>/Documents
//   kDesktop          OSTV_DESKTOP_DIR      <home>/Desktop
//   kApplications     OSTV_APPLICATIONS_DIR <home>/Applications
//
// <home> is $HOME when absolute, else the password database's home of the effective user. An
// override that is set and not empty must be an absolute path; any other value fails the lookup
// (it is never taken relative to the working folder). Paths come without a trailing "/".
//
// kTemporaryItems holds per-user scratch data and its default lies in a folder every user can
// write to, so it is only ever used when it is a real folder (no symbolic link) owned by the
// effective user; one made here is made 0700, and group and other permissions found on it are
// removed. kUserTemporary is the system's shared temporary folder: files placed in it under a
// predictable name must be created exclusively and checked before they are trusted.
//
// Threads: any thread. Nothing here throws or sets the core library's last error.
#pragma once

#include <string>

namespace Platform::Folders {

enum class Folder {
    kTemporaryItems,  // emptied when the system starts (or the user logs out)
    kUserTemporary,   // the user's temporary folder as the system reports it
    kSharedUserData,
    kUserLibrary,
    kPreferences,
    kDocuments,
    kDesktop,
    kApplications,
};

// The override variable of a folder (table above).
const char* GetOverrideVariable(Folder folder);

// The folder's path. With `create`, missing folders on the way are made (0755, kTemporaryItems
// 0700) and the result must be a folder. False when no path can be made, creation fails, or
// kTemporaryItems fails its ownership check (that check applies with and without `create`).
bool FindFolder(Folder folder, bool create, std::string* out);

}  // namespace Platform::Folders
