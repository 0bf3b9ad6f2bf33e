// The program's surroundings: the path of its own application bundle, the folders it keeps data
// in, uniquely named temporary folders and files, and its argument list, which joins the
// arguments the system passed with those a launcher handed over through the argument hand-off
// file.
//
// Where things are on Linux (see platform/bundle/bundle.h and platform/folders/folders.h, which
// also name the environment variables that point each of them elsewhere for tests):
// - the main bundle: the "X.app" folder above the running executable, else its folder
//   (OSTV_MAIN_BUNDLE);
// - temporary items: a folder private to the user, emptied at start-up (OSTV_TEMP_ITEMS_DIR);
// - shared user data and the user's Library folder: the XDG data folder (OSTV_SHARED_DATA_DIR,
//   OSTV_LIBRARY_DIR);
// - the user's temporary folder, where the hand-off file lives (OSTV_TMP_DIR).
//
// The argument hand-off file: a property list (a dictionary) at
//     <user temporary folder>/com.ostravel.core.arguments-HHHHHHHHLLLLLLLL.plist
// named after the launcher's process serial number (high word, low word; on Linux the high word
// is 0 and the low word the launcher's process id). Keys are bundle paths (real paths); each
// value is one text holding that application's arguments separated by "\n". The launcher
// replaces the file atomically; the launched program reads it at start (GetCommandLine) and
// leaves it in place. As the file lies in a folder every user can write to, under a name anyone
// can predict, it is read only when it is a regular file of the reading user that nobody else
// may write; any other file contributes no arguments.
//
// Unique names: CreateUniqueTempDirectory draws its names from a process-wide generator seeded
// once from the system's random source, and creates each folder exclusively (mode 0700): an
// existing folder, whoever made it, is never taken, so two processes started together never share
// one.
//
// All functions return a success flag and leave the last error alone; failed folder lookups leave
// the caller's buffer untouched. Buffers: a length counts the terminator; copies are cut at
// length - 1 and terminated.
//
// Threads: all functions may be called from any thread. The argument dictionary is guarded by
// ArgumentDictionaryLock(); GetCommandLine's result is the caller's.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "platform/plist/plist.h"

namespace Corvalen::Process {

// The program's argument list. argv points into buffer, one NUL-terminated text per argument:
// the pointers stay valid while the record is neither changed nor copied (moving keeps them).
struct CommandLine {
    std::vector<const char*> argv;
    std::vector<char> buffer;

    CommandLine() = default;
    CommandLine(CommandLine&&) = default;
    CommandLine& operator=(CommandLine&&) = default;
    CommandLine(const CommandLine&) = delete;
    CommandLine& operator=(const CommandLine&) = delete;
};

// The identity that names a hand-off file.
struct ProcessSerialNumber {
    uint32_t highLongOfPSN = 0;
    uint32_t lowLongOfPSN = 0;
};

// The reverse-DNS prefix of the hand-off file's name.
inline constexpr const char* kHandOffFilePrefix = "com.ostravel";

// The serial number of a process id, and of this process.
ProcessSerialNumber SerialNumberOfProcess(int32_t pid);
ProcessSerialNumber GetCurrentSerialNumber();

// The main bundle's path; false for a null buffer, a length below 1 or no path.
bool GetMainBundlePath(char* buffer, int32_t length);

// The temporary-items folder, created when missing. False for a null buffer, a length below 1024,
// a failed lookup or a path that does not fit.
bool GetTemporaryItemsFolder(char* buffer, int32_t length);

// A new folder <temporary items>/Corvalen/<prefix>_XXXXXXXX (eight upper-case hexadecimal digits
// of one random draw; null prefix: "Temp"), made with its missing parents; the folder itself is
// created exclusively, mode 0700. Up to three names are tried. The path is copied to the buffer,
// cut to length - 1. False when the lookup fails, every attempt fails, or the buffer is null or
// its length below 1 (nothing is created then).
bool CreateUniqueTempDirectory(const char* prefix, char* buffer, int32_t length);

// Creates an empty file <directory>[/]<prefix>XXXXXXXX (the eight X replaced by random letters
// and digits) exclusively, mode 0600, and leaves its path in outPath (at least 1024 bytes).
// False when any argument is null, the path does not fit or the file cannot be created.
bool CreateUniqueTempFile(const char* directory, const char* prefix, char* outPath);

// The shared user data folder, created when missing; false as GetTemporaryItemsFolder.
bool GetSharedUserDataFolder(char* buffer, int32_t length);

// The user's Library folder (buffer of at least 1024 bytes), created when missing; at most 1023
// characters; false for a null buffer, a failed lookup or a path that does not fit.
bool GetUserLibraryFolder(char* buffer);

// Fills `commandLine` (emptied first): the program's own arguments from the system
// (/proc/self/cmdline), starting with the program's path, without those beginning with "-psn_";
// then, when the system launcher passes no arguments (HasOpenApplication() of process_launch.h is
// false), the pieces of ReadLaunchArguments() cut at "\n" (empty pieces dropped). False for a
// null record or when the program's own arguments cannot be read.
bool GetCommandLine(CommandLine* commandLine);

// The text the launcher of this process handed over for it: the hand-off file of the parent
// process's serial number, looked up under the main bundle's path and then its real path; "" when
// there is none (missing, untrusted or unreadable file, no entry).
bool ReadLaunchArguments(std::string* result);

// The hand-off file's path for a serial number; false when the temporary folder is unknown.
bool GetHandOffFilePath(const ProcessSerialNumber& serialNumber, std::string* result);

// The launcher side's process-wide dictionary (made on first use, kept for the process's life).
// Borrowed; use it only while holding ArgumentDictionaryLock().
Platform::Plist::Document* GetArgumentDictionary();
std::recursive_mutex& ArgumentDictionaryLock();

// Writes `dictionary` atomically (mode 0600) to the hand-off path of this process's serial number.
bool WriteHandOffFile(const Platform::Plist::Document& dictionary);

// The path with every symbolic link and relative part resolved; false when that fails.
bool ResolvePath(const std::string& path, std::string* result);

namespace internal {
// One draw of the unique-name generator: two steps of x = x * 1103515245 + 12345; the high 16
// bits of the first step, then those of the second; the second step becomes the state.
uint32_t NextRandom(uint32_t* state);
// Draws from the process-wide generator (seeded on first use).
uint32_t DrawRandom();
// Test seam: restarts the process-wide generator at `seed`.
void SeedRandomForTesting(uint32_t seed);
}  // namespace internal

}  // namespace Corvalen::Process
