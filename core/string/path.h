// Path helpers: join, split and inspect paths whose separator may be "/" or "\".
//
// Conventions are those of string_util.h (capacity counts the terminator; output is cut at
// capacity - 1 and terminated; null arguments give the neutral result). The separator of a path
// is the first "/" or "\" found in it, "/" when it holds none. Paths the program makes use "/";
// both kinds are accepted on input. Nothing here sets the last error or allocates, except
// CombinePath when its name lies inside the destination buffer (it then works on a copy).
//
// Threads: all reentrant; they touch only their arguments.
#pragma once

#include <cstdint>

namespace Corvalen::File {

// The path's separator, '/' for a path without separators and for null.
char GetSeparator(const char* path);
// First / last "/" or "\" within the first n characters; null when none or for null.
const char* FindSeparator(const char* path, int32_t n);
const char* FindLastSeparator(const char* path, int32_t n);

// The last "." of the last path component moved by `offset` (kept within the string: at most
// its terminator, at least its start); the path's terminator when the last component holds no
// "."; the shared empty string for null.
const char* FindExtensionAt(const char* path, int32_t offset);
// The extension with its dot ('a/b.tar.gz' -> '.gz'); a terminator written there strips it.
const char* FindExtension(const char* path);
// The extension without its dot ('a/b.tar.gz' -> 'gz'; 'a.b/c' -> the empty end of the path).
const char* GetExtension(const char* path);

inline char* FindSeparator(char* path, int32_t n) {
    return const_cast<char*>(FindSeparator(static_cast<const char*>(path), n));
}
inline char* FindLastSeparator(char* path, int32_t n) {
    return const_cast<char*>(FindLastSeparator(static_cast<const char*>(path), n));
}
// For a null path these return the read-only shared empty string: never write through it.
inline char* FindExtensionAt(char* path, int32_t offset) {
    return const_cast<char*>(FindExtensionAt(static_cast<const char*>(path), offset));
}
inline char* FindExtension(char* path) {
    return const_cast<char*>(FindExtension(static_cast<const char*>(path)));
}
inline char* GetExtension(char* path) {
    return const_cast<char*>(GetExtension(static_cast<const char*>(path)));
}

// True when the string holds any of  " * / : < > ? |  (not the backslash); false for null.
bool HasInvalidNameChars(const char* string);

// Makes the path in its buffer end in exactly one `separator` (0: the path's own). A final
// separator of the other kind is replaced; a path that fills the buffer has its last character
// overwritten. Nothing for a null path or a capacity below 2. The path is read no further than
// `capacity` bytes: a buffer without a terminator in it is terminated at capacity - 1.
void AppendSeparator(char* path, int32_t capacity, char separator = 0);

// Copies `source` so that every separator takes the kind of its first separator. Returns the
// destination, or null (nothing written) for a null destination or a capacity below 1; a null
// source or a capacity of 1 gives "". The destination may be the source itself.
char* UnifySeparators(const char* source, char* destination, int32_t capacity);

// Joins `folder` and `name` into `destination`: the folder, one separator of the folder's kind
// (none after an empty folder), the name without its leading separators; then every separator
// takes the kind of the first one. Returns the destination, or null (nothing written) for a null
// destination or a capacity below 1. A null folder counts as empty, a null name as "".
// `folder` may be the destination itself (joining in place); so may `name` lie in it.
// Example: '/Users/me/Library\' + '\Logs/run.log' -> '/Users/me/Library/Logs/run.log'.
char* CombinePath(char* destination, int32_t capacity, const char* folder, const char* name);

// Splits after the last separator: the folder part keeps its separator ('a/b/c.txt' -> 'a/b/'
// and 'c.txt'). A null destination is skipped; a capacity of 0 or below writes nothing there. A
// null path gives "" in every destination with a capacity of at least 1. The folder destination
// may be the path itself (the name is taken first); the name destination must not overlap it.
void SplitPath(const char* path, char* folder, int32_t folderCapacity, char* name,
               int32_t nameCapacity);

}  // namespace Corvalen::File
