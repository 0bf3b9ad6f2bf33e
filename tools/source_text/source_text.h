// Reading the readable sources of the build-time table compilers (strtable, errtable).
//
// Pure functions over the caller's text; safe on any thread.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace SourceText {

// The whole file at `path` into `text`; false when it cannot be opened or read.
bool ReadFile(const std::string& path, std::string* text);

// Lines without their terminator (and without a trailing '\r'); views into `text`.
std::vector<std::string_view> SplitLines(std::string_view text);

// Space or tab.
bool IsBlank(char c);

// `s` without leading and trailing spaces and tabs.
std::string_view Trim(std::string_view s);

}  // namespace SourceText
