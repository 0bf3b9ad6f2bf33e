// Bounded character searches and a caseless bounded comparison that the bootstrapper, the agent
// client and crash reporting use. All treat a NUL as the end of the text and never look past
// the first n bytes.
//
// The first-occurrence search with its count is the core's own Corvalen::String::FindCharN
// (core/file/path_forms.h): the position, and in *n the bytes from it to the end of the n-byte
// window. The caseless bounded comparison is the core's Corvalen::String::EqualNoCaseN
// (core/string/string_util.h). The forms here complete the set.
//
// Threads: reentrant.
#pragma once

#include <cstdint>

#include "core/file/path_forms.h"
#include "core/string/string_util.h"

namespace Corvalen::String {

// The last occurrence of `character` within the first *n bytes, and in *n the count of bytes
// of the window not looked at (n minus the bytes looked at). Null for no match; a null text, a
// null n or the character NUL give null with *n unchanged.
const char* FindLastCharN(const char* text, char character, int32_t* n);

}  // namespace Corvalen::String
