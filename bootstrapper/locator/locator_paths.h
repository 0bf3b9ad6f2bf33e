// Text helpers the Locator's files share.
#pragma once

#include <string>

namespace Bootstrapper::locator {

// Longest joined path kept (the path buffers of the file layer hold 1024 bytes).
inline constexpr int kPathCapacity = 1024;

// `folder` and `name` joined with one separator of the folder's kind (none after an empty
// folder), cut at kPathCapacity - 1 characters.
std::string Join(const std::string& folder, const std::string& name);
// Join below a folder that must be known: "" when `folder` is empty, so that a folder that could
// not be found never turns into a path relative to the working folder.
std::string JoinBelow(const std::string& folder, const std::string& name);
// ASCII letters A to Z turned to a to z; other bytes kept.
std::string AsciiLower(std::string text);
bool EqualsIgnoringCase(const std::string& a, const std::string& b);
// The folder part of `path` with its separator, and the rest.
void Split(const std::string& path, std::string& folder, std::string& name);
// Trailing spaces, tabs and backslashes removed.
std::string TrimTrailingBlanks(std::string text);
bool IsRegularFile(const std::string& path);
bool IsFolder(const std::string& path);
// The file's bytes when it is a regular file of at most `limit` bytes that can be read whole.
bool ReadSmallFile(const std::string& path, size_t limit, std::string& out);

}  // namespace Bootstrapper::locator
