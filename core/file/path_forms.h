// Small path helpers, wildcard matching of names, and the containment check for names that come
// from outside (archives, manifests, servers).
//
// Conventions are those of core/string/string_util.h: a capacity counts the terminator, output is
// cut at capacity - 1 and terminated, null arguments give the neutral result stated beside each
// function. A separator is "/" or "\". Only ResolveInside sets the last error.
//
// Threads: all reentrant; IsPathInside reads the working directory for a relative folder.
#pragma once

#include <cstdint>

namespace Corvalen::String {

// First position within the first *n characters (never past the terminator) holding
// `character`; *n then holds the count of characters left, that one included. Null when absent
// (*n less the characters looked at), for a null text or n, and for character 0 (*n unchanged).
const char* FindCharN(const char* text, char character, int32_t* n);

}  // namespace Corvalen::String

namespace Corvalen::File {

// Removes one final "/" or "\" in place; nothing for a null or empty path.
void RemoveTrailingSeparator(char* path);
// Copies `source` with every "\" turned into "/", at most capacity - 1 characters, terminated;
// returns `destination`. A null destination or a capacity below 1 writes nothing; a null source
// gives "".
char* NormalizeSeparators(const char* source, char* destination, int32_t capacity);
// Just past the last separator (the path itself when it has none); "" for null.
const char* GetFileNamePart(const char* path);

// True when `pattern` matches the whole `name`, ignoring case: "?" is any one character, "*" any
// run (also empty), "\" makes the next pattern character literal (a final "\" is itself
// literal). Null counts as "". Time is bounded by the product of the two lengths.
bool WildcardMatch(const char* name, const char* pattern);

// The containment checks. Both are lexical: "." and ".." and separators of both kinds are
// resolved on the text, without asking the file system, so a symbolic link inside the folder can
// still lead out of it (callers that write through existing entries check them with lstat).
//
// True when `path`, after resolving, lies strictly below `folder` (the folder itself is not
// inside it; "/a/bc" is not inside "/a/b"). A relative `path` is taken relative to the folder, a
// relative folder relative to the working directory. Names compare case-sensitively. False for
// null or empty arguments.
bool IsPathInside(const char* folder, const char* path);
// Joins `folder` and the archive-, manifest- or server-given `relativeName` into `out` (the
// folder as given, one "/", the name's components joined by "/"), refusing any name that is
// empty, absolute (leading "/" or "\"), names the folder itself, or climbs above the folder at
// any point (even "../f/x" back into it). On refusal: false, `out` emptied, last error 8 with
// "ResolveInside - Name leaves its folder - <name>" pushed; a result that does not fit:
// false, last error 100 + ENAMETOOLONG, "ResolveInside - Path too long - <name>".
bool ResolveInside(const char* folder, const char* relativeName, char* out, int32_t capacity);

}  // namespace Corvalen::File
