// The string module's smallest pieces: the shared empty string, null-safe length and equality,
// three-way comparison and the allocation wrappers.
//
// Strings are NUL-terminated UTF-8 byte strings. Every function accepts null pointers and gives
// the neutral result stated beside it; none sets the last error or allocates (except
// AllocBuffer). Threads: all reentrant.
#pragma once

#include <cstddef>
#include <cstdint>

namespace Corvalen::String {

// The one read-only empty string. Operations that return a string for "nothing" return this
// constant (never null); it is the same address in every translation unit.
inline constexpr char Empty[1] = "";

// strlen, 0 for null.
size_t Length(const char* string);

// strcmp == 0; false when either is null (so Equal(null, null) is false).
bool Equal(const char* a, const char* b);
// strcasecmp == 0 (ASCII folding in the default locale); false when either is null.
bool EqualNoCase(const char* a, const char* b);

// Same pointer (both null included): 0; only a null: -1; only b null: 1; else strcmp.
int Compare(const char* a, const char* b);
// As Compare with strcasecmp.
int CompareNoCase(const char* a, const char* b);

// malloc of `size` bytes (null on failure); release with FreeBuffer.
void* AllocBuffer(uint32_t size);
// free; null is ignored.
void FreeBuffer(void* buffer);

}  // namespace Corvalen::String
