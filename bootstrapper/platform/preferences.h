// User preferences: text values in the product family's preference domain, and the per-user UUID
// that the error reporter shares with the setup program.
//
// Each domain is one property list (XML form) per user: <Preferences folder>/<domain>.plist,
// where the Preferences folder is platform/folders' (the XDG config folder; test seam
// OSTV_PREFERENCES_DIR). Every call reads the file from disk and every change is written at once
// through a temporary name and a rename (mode 0600), so values survive the program and other
// processes see them at their next read; there is no cache to synchronise. A file that is
// missing, unreadable or no dictionary reads as an empty domain, and the next write replaces it.
//
// Threads: any thread. Changes made in this process are serialised, so two threads writing
// different keys both keep theirs; between processes the last write of the file wins. Nothing
// here throws or sets the core library's last error.
#pragma once

#include <string>

namespace Bootstrapper {

// The product family's preference domain, which also holds the "AnalyticsEnabled" flag.
inline constexpr const char* kPreferenceDomain = "com.ostravel.Ostravel";
// The error reporter's preference domain, and its key for the user's UUID.
inline constexpr const char* kErrorReporterDomain = "com.ostravel.ErrorReporter";
inline constexpr const char* kUserUuidKey = "UserUUID";

// The file of `domain`; with `create`, the Preferences folder is made when missing. "" when the
// folder cannot be found (or made).
std::string GetPreferenceFilePath(const char* domain, bool create);

// The key of a section's value: `name` alone for an empty section; section + name when the
// section ends in "\" or "/"; else section + "\" + name. Every "\" of the result becomes "/".
std::string MakePreferenceKey(const std::string& section, const std::string& name);

// Stores `value` as a text under the key in kPreferenceDomain. False when the file cannot be
// written (the value is then lost).
bool SetPreference(const std::string& section, const std::string& name, const std::string& value);

// The text stored under the key in kPreferenceDomain: true and `value` set when there is one;
// false with `value` unchanged when the key is absent or holds another type.
bool GetPreference(const std::string& section, const std::string& name, std::string& value);

// The "UserUUID" text of kErrorReporterDomain. When it is missing or empty a new UUID (upper
// case) is stored there and returned. Always a UUID text: when the file cannot be written (or the
// Preferences folder is unknown) the new text is returned all the same, and a later call makes
// another.
std::string GetUserUUID();

}  // namespace Bootstrapper
