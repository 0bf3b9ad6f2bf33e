// File paths of log names, fopen-style modes, and the string pool of the slots.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "core/file/file_api.h"
#include "core/log/log_internal.h"

namespace Corvalen::Log::internal {
namespace {

// Appends `text` to `destination` (of kPathSize bytes, `*length` used), cut to fit with its
// terminator.
void AppendCut(char* destination, size_t* length, const char* text, size_t textLength) {
    // One byte stays back for the terminator. `*length` must be at most kPathSize - 1 on entry, or
    // the unsigned subtraction wraps. With 1020 bytes used, room is 3 and a longer text is cut to
    // three bytes.
    const size_t room = kPathSize - 1 - *length;
    const size_t n = textLength < room ? textLength : room;
    std::memcpy(destination + *length, text, n);
    *length += n;
    destination[*length] = '\0';
}

// The base folder of `channel` for a name whose folder part is relative; null for none.
const char* BaseFolder(const LogState* state, int32_t channel, char* scratch, size_t capacity) {
    const char* own = channel != 0 ? state->rows[channel].folder : nullptr;
    const char* root = state->rows[0].folder;
    if (own == nullptr)
        return root;
    // A relative channel folder hangs below an absolute channel 0 folder: "net/" under "/srv/app/"
    // gives "/srv/app/net/". That result lives in the caller's scratch buffer; the other results
    // are borrowed from the rows.
    if (root != nullptr && File::IsAbsolutePath(root) && !File::IsAbsolutePath(own)) {
        std::snprintf(scratch, capacity, "%s%s", root, own);
        return scratch;
    }
    return own;
}

}  // namespace

bool BuildPath(LogState* state, int32_t channel, const char* name, char* destination,
               bool createFolders) {
    if (name == nullptr || destination == nullptr)
        return false;
    char copy[kPathSize];
    size_t nameLength = std::strlen(name);
    if (nameLength > kPathSize - 1)
        nameLength = kPathSize - 1;
    // Backslashes are turned before the split below, so "net\a.log" and "net/a.log" divide at the
    // same place.
    for (size_t i = 0; i < nameLength; ++i)
        copy[i] = name[i] == '\\' ? '/' : name[i];
    copy[nameLength] = '\0';

    char* lastSlash = std::strrchr(copy, '/');
    const char* folderPart = nullptr;
    const char* filePart = copy;
    // Cuts the copy in two in place: "net/%Y.log" becomes folder "net" and file "%Y.log". Only the
    // file part goes through the expansion loop, so a percent sign in a folder stays as written.
    if (lastSlash != nullptr) {
        *lastSlash = '\0';
        folderPart = copy;
        filePart = lastSlash + 1;
    }

    size_t length = 0;
    destination[0] = '\0';
    // A name at the root ("/x.log") has an empty folder part that is absolute all the same.
    const bool absolute =
        folderPart != nullptr && (folderPart[0] == '\0' || File::IsAbsolutePath(folderPart));
    if (!absolute) {
        char scratch[2 * kPathSize];
        const char* base = BaseFolder(state, channel, scratch, sizeof scratch);
        if (base != nullptr) {
            size_t baseLength = std::strlen(base);
            if (baseLength > static_cast<size_t>(kMaxBaseFolderLength))
                baseLength = kMaxBaseFolderLength;
            AppendCut(destination, &length, base, baseLength);
        }
    }
    if (folderPart != nullptr) {
        AppendCut(destination, &length, folderPart, std::strlen(folderPart));
        AppendCut(destination, &length, "/", 1);
    }

    // This must run while destination holds only the folder, before the file name is added. The
    // result is not checked, so a true answer from BuildPath does not promise that the folder
    // exists.
    if (createFolders && length > 0 && !File::IsDirectory(destination))
        File::CreateDirectoryEx(destination, true, false);

    // Expansions use the log's start time, not the current time, so a name keeps the same path for
    // the whole run, even past midnight.
    Time::CalendarTime start;
    Time::ToCalendar(state->startTime, start);
    // Stops once length exceeds 1004. The longest expansion has 13 characters, so what one pass
    // adds always fits with its terminator.
    for (const char* p = filePart; *p != '\0' && kPathSize - length >= kExpansionReserve; ++p) {
        if (*p != '%') {
            destination[length++] = *p;
            continue;
        }
        // A lone "%" at the end is dropped, and an unknown code leaves n at 0, so "a%qb" becomes
        // "ab".
        const char code = *++p;
        if (code == '\0')
            break;
        char expansion[32];
        int n = 0;
        if (code == '%') {
            n = std::snprintf(expansion, sizeof expansion, "%%");
        } else if (code == 'Y') {
            // For a start on 7 March 2024 at 09:05:02, %Y gives "240307" and %T gives
            // "240307-090502".
            n = std::snprintf(expansion, sizeof expansion, "%02d%02d%02d", start.year % 100,
                              start.month, start.day);
        } else if (code == 'T') {
            n = std::snprintf(expansion, sizeof expansion, "%02d%02d%02d-%02d%02d%02d",
                              start.year % 100, start.month, start.day, start.hour, start.minute,
                              start.second);
        }
        if (n > 0)
            AppendCut(destination, &length, expansion, static_cast<size_t>(n));
    }
    // Needed because characters copied singly in the loop above do not terminate the text.
    destination[length] = '\0';
    for (size_t i = 0; i < length; ++i) {
        if (destination[i] == '\\')
            destination[i] = '/';
    }
    return true;
}

bool ParseMode(const char* mode, uint32_t* fileMode, bool* append) {
    if (mode == nullptr)
        return false;
    uint32_t bits = 0;
    bool toEnd = false;
    switch (mode[0]) {
        case 'a':
            bits = File::FILE_MODE_WRITE | File::FILE_MODE_APPEND;
            toEnd = true;
            break;
        case 'w':
            bits = File::FILE_MODE_WRITE | File::FILE_MODE_CREATE_ALWAYS;
            break;
        case 'r':
            bits = File::FILE_MODE_READ | File::FILE_MODE_MUST_EXIST;
            break;
        default:
            return false;
    }
    // Other letters, such as "b", are ignored. "wx" trades CREATE_ALWAYS for EXCLUSIVE, while "r+"
    // gains writing but keeps MUST_EXIST.
    for (const char* p = mode + 1; *p != '\0'; ++p) {
        if (*p == '+')
            bits |= File::FILE_MODE_READ | File::FILE_MODE_WRITE;
        else if (*p == 'x' && mode[0] == 'w')
            bits = (bits & ~File::FILE_MODE_CREATE_ALWAYS) | File::FILE_MODE_EXCLUSIVE;
    }
    *fileMode = bits;
    *append = toEnd;
    return true;
}

char* PoolStore(LogState* state, const char* text) {
    const size_t need = std::strlen(text) + 1;
    // Replaced strings keep their space until a rebuild, which copies only what slots still point
    // to. `text` must not lie in the pool, since a rebuild frees the old block before `text` is
    // copied.
    if (state->pool == nullptr || state->poolCapacity - state->poolUsed < need) {
        size_t live = 0;
        for (const Slot& slot : state->slots) {
            if (slot.name != nullptr)
                live += std::strlen(slot.name) + 1;
            if (slot.path != nullptr)
                live += std::strlen(slot.path) + 1;
        }
        size_t capacity = state->poolCapacity != 0 ? state->poolCapacity : kInitialPoolCapacity;
        // Growth starts from the present capacity, so a rebuild may only compact: at 4096, live
        // 1000 and need 50 stay at 4096, while live 4090 doubles it to 8192.
        while (capacity < live + need) {
            if (capacity > SIZE_MAX / 2)
                return nullptr;
            capacity *= 2;
        }
        char* pool = static_cast<char*>(std::malloc(capacity));
        // No slot has been changed yet, so on failure the old pool and its pointers remain valid.
        if (pool == nullptr)
            return nullptr;
        size_t used = 0;
        for (Slot& slot : state->slots) {
            for (char** field : {&slot.name, &slot.path}) {
                if (*field == nullptr)
                    continue;
                const size_t n = std::strlen(*field) + 1;
                std::memcpy(pool + used, *field, n);
                *field = pool + used;
                used += n;
            }
        }
        std::free(state->pool);
        state->pool = pool;
        state->poolUsed = used;
        state->poolCapacity = capacity;
    }
    char* copy = state->pool + state->poolUsed;
    std::memcpy(copy, text, need);
    state->poolUsed += need;
    return copy;
}

}  // namespace Corvalen::Log::internal
