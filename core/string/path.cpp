/*
 * Joins, splits and inspects paths by scanning for either separator kind, without touching the
 * file system. CombinePath is the chain of the others: copy the folder, let AppendSeparator close
 * it, append the name, then run UnifySeparators over the result in place. SplitPath relies on
 * FindLastSeparator for its cut, and the extension getters are FindExtensionAt with a fixed
 * offset.
 */
#include "core/string/path.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <functional>

#include "core/string/string_basics.h"
#include "core/string/string_util.h"

namespace Corvalen::File {
namespace {

bool IsSeparator(char c) {
    return c == '/' || c == '\\';
}

// A negative count becomes an empty window; a plain cast would turn -1 into the largest size_t.
size_t Window(int32_t n) {
    return n < 0 ? 0 : static_cast<size_t>(n);
}

// std::less orders pointers of unrelated buffers consistently, which the built-in < does not
// promise. The range is half open: a pointer just past the buffer does not count as inside.
bool Overlaps(const char* p, const char* buffer, size_t size) {
    std::less_equal<const char*> le;
    std::less<const char*> lt;
    return p != nullptr && le(buffer, p) && lt(p, buffer + size);
}

}  // namespace

char GetSeparator(const char* path) {
    if (path == nullptr) {
        return '/';
    }
    for (const char* p = path; *p != '\0'; ++p) {
        if (IsSeparator(*p)) {
            return *p;
        }
    }
    return '/';
}

const char* FindSeparator(const char* path, int32_t n) {
    if (path == nullptr) {
        return nullptr;
    }
    const size_t window = Window(n);
    for (size_t i = 0; i < window && path[i] != '\0'; ++i) {
        if (IsSeparator(path[i])) {
            return path + i;
        }
    }
    return nullptr;
}

const char* FindLastSeparator(const char* path, int32_t n) {
    if (path == nullptr) {
        return nullptr;
    }
    const char* last = nullptr;
    const size_t window = Window(n);
    for (size_t i = 0; i < window && path[i] != '\0'; ++i) {
        if (IsSeparator(path[i])) {
            last = path + i;
        }
    }
    return last;
}

const char* FindExtensionAt(const char* path, int32_t offset) {
    if (path == nullptr) {
        return String::Empty;
    }
    const char* dot = nullptr;
    const char* p = path;
    for (; *p != '\0'; ++p) {
        if (*p == '.') {
            dot = p;
        } else if (IsSeparator(*p)) {
            dot = nullptr;  // a dot of an earlier component does not count
        }
    }
    const char* end = p;
    // Returning before the offset is applied keeps GetExtension on the terminator when there is no
    // dot.
    if (dot == nullptr) {
        return end;
    }
    // Clamp so the answer always points into the string.
    const ptrdiff_t position = (dot - path) + static_cast<ptrdiff_t>(offset);
    // For "a.b" the dot is at 1, so offset -5 gives -4 and is held at the start, while offset 5
    // gives 6 and is held at the end, 3.
    if (position <= 0) {
        return path;
    }
    if (position >= end - path) {
        return end;
    }
    return path + position;
}

const char* FindExtension(const char* path) {
    return FindExtensionAt(path, 0);
}

const char* GetExtension(const char* path) {
    return FindExtensionAt(path, 1);
}

bool HasInvalidNameChars(const char* string) {
    return string != nullptr && std::strpbrk(string, "\"*/:<>?|") != nullptr;
}

void AppendSeparator(char* path, int32_t capacity, char separator) {
    if (path == nullptr) {
        return;
    }
    if (separator == '\0') {
        // The path's own kind, looked for within the buffer only.
        separator = '/';
        for (int32_t i = 0; i < capacity && path[i] != '\0'; ++i) {
            if (IsSeparator(path[i])) {
                separator = path[i];
                break;
            }
        }
    }
    if (capacity < 2) {
        return;
    }
    const size_t size = static_cast<size_t>(capacity);
    const size_t end = ::strnlen(path, size);  // == size: no terminator in the buffer
    const bool terminated = end < size;
    const char last = end > 0 ? path[end - 1] : '\0';
    // An unterminated buffer may not leave here even if its last byte is the separator, because
    // the terminator still has to be written.
    if (terminated && end > 0 && last == separator) {
        return;
    }
    // A final separator of the other kind is overwritten rather than followed: "a/b\" has end 4,
    // so '/' goes to index 3.
    size_t write = (end > 0 && IsSeparator(last) && last != separator) ? end - 1 : end;
    // Leaves room for the separator and the terminator. "abc" in 4 bytes has end 3, is moved back
    // to 2 and becomes "ab/".
    if (write > size - 2) {
        write = size - 2;
    }
    path[write] = separator;
    path[write + 1] = '\0';
}

char* UnifySeparators(const char* source, char* destination, int32_t capacity) {
    if (destination == nullptr || capacity < 1) {
        return nullptr;
    }
    if (source == nullptr || capacity == 1) {
        destination[0] = '\0';
        return destination;
    }
    const size_t room = static_cast<size_t>(capacity) - 1;
    char kind = '\0';
    size_t i = 0;
    // Index by index, so the destination may be the source itself.
    for (; i < room && source[i] != '\0'; ++i) {
        char c = source[i];
        if (IsSeparator(c)) {
            // '\0' means that no separator was seen yet; the loop stops at a NUL, so it can never
            // be a real kind.
            if (kind == '\0') {
                kind = c;
            } else {
                c = kind;
            }
        }
        destination[i] = c;
    }
    destination[i] = '\0';
    return destination;
}

char* CombinePath(char* destination, int32_t capacity, const char* folder, const char* name) {
    if (destination == nullptr || capacity < 1) {
        return nullptr;
    }
    const auto size = static_cast<uint32_t>(capacity);

    // A name inside the destination would be overwritten by the folder's copy: work on a copy.
    char* nameCopy = nullptr;
    if (Overlaps(name, destination, size)) {
        nameCopy = String::Duplicate(name);
        // If the copy fails, the join goes on with an empty name and yields just the folder part.
        name = nameCopy != nullptr ? nameCopy : "";
    }

    // The append below needs a terminated string in the destination, even when there is no folder.
    if (folder == nullptr) {
        destination[0] = '\0';
    } else {
        String::Copy(destination, folder, size);  // a memmove: the folder may be the destination
        // An empty folder gets no separator, so joining "" and "a/b" stays relative instead of
        // becoming "/a/b".
        if (destination[0] != '\0') {
            AppendSeparator(destination, capacity, 0);
        }
    }
    if (name != nullptr) {
        while (IsSeparator(*name)) {
            ++name;
        }
        String::Append(destination, name, size);
    }
    // `name` may have moved past leading separators, so the block is released through its original
    // pointer; null is fine for free.
    std::free(nameCopy);
    return UnifySeparators(destination, destination, capacity);
}

void SplitPath(const char* path, char* folder, int32_t folderCapacity, char* name,
               int32_t nameCapacity) {
    if (path == nullptr) {
        if (folder != nullptr && folderCapacity >= 1) {
            folder[0] = '\0';
        }
        if (name != nullptr && nameCapacity >= 1) {
            name[0] = '\0';
        }
        return;
    }
    const char* last = FindLastSeparator(path, String::kWholeString);
    // The number of characters in the folder part, its separator included: for "a/b/c.txt" the
    // last separator is at 3, so 4, which is also where the name starts.
    const size_t split = last == nullptr ? 0 : static_cast<size_t>(last - path) + 1;
    // The name first, so a folder destination that is the path itself still has it to read.
    if (name != nullptr && nameCapacity > 0) {
        String::Copy(name, path + split, static_cast<uint32_t>(nameCapacity));
    }
    if (folder != nullptr && folderCapacity > 0) {
        // The bound counts the terminator, hence split + 1. With split 0 it is 1 and the folder
        // becomes "".
        const size_t bound = std::min(static_cast<size_t>(folderCapacity), split + 1);
        String::Copy(folder, path, static_cast<uint32_t>(bound));
    }
}

}  // namespace Corvalen::File
