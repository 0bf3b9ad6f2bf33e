// Base64 as RFC 4648 defines it: the standard alphabet
// "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/" with "=" padding, no line
// breaks, no terminating zero.
//
// Neither function allocates: the caller owns both buffers and passes the output capacity in
// *length. Pure functions, safe on any thread; nothing throws or sets the last error.
#pragma once

#include <cstddef>
#include <cstdint>

namespace Bootstrapper {

// Characters needed to encode `count` bytes: 4 * ((count + 2) / 3). SIZE_MAX when that does not
// fit a size_t.
size_t Base64EncodedSize(size_t count);

// Encodes `count` bytes of `in` into `out`. On entry *length is the capacity of `out`; when it is
// below Base64EncodedSize(count) the answer is false, nothing is written and *length keeps its
// value. On success *length is the number of characters written. A null `length`, or a null
// buffer where bytes must be read or written, gives false.
bool Base64Encode(char* out, size_t* length, const uint8_t* in, size_t count);

// Decodes `count` characters of `in` into `out`. On entry *length is the capacity of `out`.
// False at once, with nothing written and *length unchanged, when `count` is not a multiple of 4
// or the capacity is below 3 * count / 4 (the capacity is checked for whole groups, so four
// characters need room for 3 bytes even when they carry only one).
// Otherwise groups of four are decoded in order and *length always ends as the number of bytes
// written: a character outside the alphabet where a data character is required, or a third
// character "=" whose fourth is not "=", gives false with the bytes of the earlier groups kept.
// A group ending in "==" (one byte) or "=" (two bytes) ends the decoding; anything after it is
// ignored.
bool Base64Decode(uint8_t* out, size_t* length, const char* in, size_t count);

}  // namespace Bootstrapper
