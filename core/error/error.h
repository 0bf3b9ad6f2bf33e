// The calling thread's last error and its chain of error texts.
//
// Every core-library call that fails returns false (or null) and leaves the reason here:
//
//     Corvalen::Error::SaveOsError();                                   // when an OS call failed
//     Corvalen::Error::SetLastError(Corvalen::Error::ERROR_OS_BASE + errno);
//     char message[1024];
//     Corvalen::String::Printf(message, "OpenFile - open failed - %s", path);
//     Corvalen::Error::Push(Corvalen::Error::GetLastError(), message,
//                           Corvalen::Error::CATEGORY_FILE);
//     return false;
//
// Threads: every function works on the calling thread's own record and needs no lock; a record
// or entry pointer is valid only on the thread that obtained it. The chain switch
// (SetChainEnabled) is process-wide. Nothing here throws, fails or allocates with `new`: entries
// and their strings come from malloc and go back through free.
#pragma once

#include <cstdint>
#include <vector>

namespace Corvalen::Error {

// Values of the last error and of entry codes. Values from ERROR_OS_BASE up are an OS error
// number plus ERROR_OS_BASE (102 is ENOENT); other values belong to the archive engine.
enum Code : int32_t {
    ERROR_NONE = 0,
    ERROR_NOT_FOUND = 2,    // file or folder missing, or a folder where a file was expected
    ERROR_NOT_CREATED = 3,  // a file to be created was not (lock held elsewhere, new archive)
    ERROR_OPEN_FAILED = 4,
    ERROR_WRITE_FAILED = 6,  // nothing written
    ERROR_END_OF_FILE = 7,
    ERROR_INVALID = 8,        // invalid argument or other failure
    ERROR_NOT_SUPPORTED = 9,  // not supported, or canceled
    ERROR_RANGE = 10,         // a read outside the aligned unit
    ERROR_NO_SPACE = 11,
    ERROR_OS_BASE = 100,
};

// Category of the layer that pushed an entry.
enum Category : int32_t {
    CATEGORY_FILE = 1,           // file-system layers and per-file IO layers
    CATEGORY_STORAGE_LOCK = 2,   // lock files
    CATEGORY_ARCHIVE = 4,        // archive engine and its compression
    CATEGORY_MANIFEST = 20,      // manifests and streamed-file opening
    CATEGORY_URL = 21,           // URL downloads
    CATEGORY_PARTIAL_FILE = 22,  // partial-file storage
};

// Most entries a chain keeps; a push beyond it drops the oldest entry.
inline constexpr int kMaxChainEntries = 16;
// Longest entry text, terminator included.
inline constexpr int kMaxEntryText = 4096;

// One link of a chain. The chain owns every entry and both strings (malloc'd).
struct ErrorEntry {
    ErrorEntry* next;  // next older entry, null for the oldest
    int32_t depth;     // 0 on an empty chain, else the previous newest depth + 1 (never reset)
    char* text;        // "[depth] err=code text=message\n" followed by the previous newest text
    char* message;     // copy of the message as pushed ("" for a null message)
    int32_t code;
    int32_t category;
};

// One per thread, made on the thread's first need and freed (with its chain) when it ends.
struct ErrorState {
    int32_t code;            // the last error; successful calls leave it alone
    int32_t saved_os_error;  // errno copied at a failure
    ErrorEntry* chain;       // newest entry, or null
};

// Visitor of chain entries; `user` is the caller's value passed through unchanged.
using Visitor = bool (*)(ErrorEntry* entry, void* user);

// The calling thread's record (never to be handed to another thread).
ErrorState* GetErrorState();

void SetLastError(int code);
int GetLastError();
// Copies the current errno into the saved OS error.
void SaveOsError();
void SetSavedOsError(int value);
int GetSavedOsError();

// Pushes an entry onto the calling thread's chain; a null message counts as "". Leaves the code
// unchanged. Always returns 0, also when the chain switch is off (then nothing is pushed).
int Push(int code, const char* message, int category);

// Builds an entry on top of `head` (may be null) and returns the chain's head: `head` itself
// when it was non-null (it keeps its identity and now holds the newest contents), else the new
// entry. Drops the oldest entry once the chain would exceed kMaxChainEntries. Returns null, and
// changes nothing, while the chain switch is off.
ErrorEntry* PushEntry(ErrorEntry* head, int code, const char* message, int category);

ErrorEntry* GetErrorChain();
// Makes `head` the calling thread's chain. A different current chain is freed first; when
// `head` is one of its later entries, only the entries in front of it are freed.
void SetErrorChain(ErrorEntry* head);
// Frees the entries from `head` to the oldest, with their strings. Null is allowed.
void FreeChain(ErrorEntry* head);
// Non-zero turns pushing on (the start state), zero off; the code and OS error still work.
void SetChainEnabled(int flag);

// The entry's text, "" for a null entry.
const char* GetEntryText(const ErrorEntry* entry);
bool HasCode(const ErrorEntry* head, int code);

// Call `visitor(entry, user)` for every matching entry, newest first (the visitor's result is
// ignored, a null visitor is allowed) and answer whether any entry matched.
bool VisitByCode(ErrorEntry* head, int code, Visitor visitor, void* user);
bool VisitByCategory(ErrorEntry* head, int category, Visitor visitor, void* user);
bool VisitByCategoryAndCode(ErrorEntry* head, int category, int code, Visitor visitor, void* user);

// Append every matching entry to `entries`, newest first; answer whether any matched. The
// pointers borrow from the chain and die with it.
bool CollectByCode(ErrorEntry* head, int code, std::vector<ErrorEntry*>& entries);
bool CollectByCategory(ErrorEntry* head, int category, std::vector<ErrorEntry*>& entries);
bool CollectByCategoryAndCode(ErrorEntry* head, int category, int code,
                              std::vector<ErrorEntry*>& entries);
// Visitor that appends `entry` to the std::vector<ErrorEntry*> that `entries` points to.
bool CollectEntry(ErrorEntry* entry, void* entries);

}  // namespace Corvalen::Error
