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
// The folder part of `path` with its separator, and the rest.
void Split(const std::string& path, std::string& folder, std::string& name);
// Trailing spaces, tabs and backslashes removed.
std::string TrimTrailingBlanks(std::string text);
bool IsRegularFile(const std::string& path);
bool IsFolder(const std::string& path);

}  // namespace Bootstrapper::locator
