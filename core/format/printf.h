// Formatted print into fixed-size buffers, accepting the "%I64" length prefix.
//
// Both functions first rewrite every "%I64" of the format (case-sensitive) to "%ll" in a
// 2048-byte working copy, so "%I64d" and "%I64u" print 64-bit values; a rewritten format longer
// than 2047 bytes is cut. The output is cut at the capacity minus one and always terminated.
// They never allocate, never set the last error, and are safe on any thread.
//
// There is no printf format attribute on purpose: the compiler's checker would reject "%I64d".
#pragma once

#include <cstdarg>
#include <cstdint>

namespace Corvalen::String {

// Capacity of the destination of Printf, terminator included.
inline constexpr uint32_t kPrintfCapacity = 1024;
// Capacity of the working copy of a rewritten format, terminator included.
inline constexpr uint32_t kFormatCapacity = 2048;

// Formats into `dest`, which must hold kPrintfCapacity bytes. Returns the length the whole text
// would have (it may exceed 1023). A null format makes `dest` "" and returns 0; a null `dest`
// writes nothing and returns 0.
int Printf(char* dest, const char* format, ...);

// Formats into `dest` of `size` bytes. A null `dest` or a size of 0 writes nothing and returns
// 0; a null format makes `dest` "" and returns 0. Otherwise returns the length the whole text
// would have.
int SNPrintf(char* dest, uint32_t size, const char* format, ...);

// SNPrintf for callers that hold a va_list (`args` is consumed as by vsnprintf).
int VSNPrintf(char* dest, uint32_t size, const char* format, va_list args);

}  // namespace Corvalen::String
