// The process's pool of source-path prefixes: the build-tree part of source file paths, so
// reports can show 'core/file.cpp' instead of '/home/build/tree/src/core/file.cpp'.
//
// The pool is one 1024-byte area of NUL-terminated prefixes in the order they were added;
// nothing is ever removed. A prefix that would not fit is ignored.
//
// Threads: not locked. Add every prefix during start-up, before other threads read the pool
// (assertion and crash reports read it).
#pragma once

#include <cstddef>
#include <cstdint>

namespace Corvalen::File {

inline constexpr size_t kPathPrefixPoolSize = 1024;

// Adds the part of `path`'s absolute form that comes before `suffix` ('\' read as '/', matched
// ignoring case at the end of the absolute path). Nothing is added when the pool lacks room
// for the path's length + 1, when the absolute path does not end with the suffix, or when the
// path is null. Only the first 255 characters of the suffix and of the absolute path count.
// Example: suffix 'src\core\file.cpp', path '/build/tree/src/core/file.cpp' adds '/build/tree/'.
void AddPathPrefix(const char* suffix, const char* path);

// The length of the first registered prefix that `path` begins with, ignoring case (0 when
// none matches or for null). The caller turns the path's separators into '/' first; the
// reported form is path + the result.
size_t MatchPathPrefix(const char* path);

// Bytes of the pool in use (each prefix with its terminator).
size_t PathPrefixPoolUsed();

namespace internal {
// AddPathPrefix after the absolute form is known: `pathLength` is the length of the path as
// given, `absolutePath` its absolute form (null counts as ""). The seam the pool's tests use.
void AddPrefixOfAbsolutePath(const char* suffix, size_t pathLength, const char* absolutePath);
}  // namespace internal

}  // namespace Corvalen::File
