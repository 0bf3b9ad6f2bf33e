// Test support only: the inputs the codec tests and the benchmark feed through every method.
// Deterministic, so that a failure repeats.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace System_ZComp::testing {

using Bytes = std::vector<uint8_t>;

inline uint32_t NextRandom(uint32_t& state) {
    state ^= state << 13;
    state ^= state >> 17;
    state ^= state << 5;
    return state;
}

inline Bytes RandomBytes(size_t size, uint32_t seed = 0x9E3779B9u) {
    Bytes bytes(size);
    for (auto& byte : bytes)
        byte = static_cast<uint8_t>(NextRandom(seed) >> 24);
    return bytes;
}

// English-like text: words from a small vocabulary, spaces, punctuation and line breaks.
inline Bytes TextBytes(size_t size, uint32_t seed = 12345u) {
    static const char* const kWords[] = {
        "the",      "archive", "sector",  "reads",  "a",     "file",   "of",    "setup",
        "program",  "and",     "table",   "with",   "every", "block",  "is",    "stored",
        "in",       "order",   "when",    "method", "codec", "output", "bytes", "length",
        "Ostravel", "desktop", "library", "engine", "zero",  "thread", "arena", "level"};
    std::string text;
    while (text.size() < size) {
        text += kWords[NextRandom(seed) % (sizeof kWords / sizeof kWords[0])];
        const uint32_t r = NextRandom(seed) % 16;
        text += r == 0 ? ".\n" : r == 1 ? ", " : " ";
    }
    return Bytes(text.begin(), text.begin() + static_cast<std::ptrdiff_t>(size));
}

// Mostly zeros with short stretches of a few byte values, so that zlib and bzip2 still shorten
// the sparse form.
inline Bytes SparseBytes(size_t size, uint32_t seed = 777u) {
    Bytes bytes(size, 0);
    for (size_t i = 0; i < size; i += 64 + NextRandom(seed) % 200) {
        const size_t run = 1 + NextRandom(seed) % 12;
        for (size_t j = i; j < i + run && j < size; ++j)
            bytes[j] = static_cast<uint8_t>(1 + NextRandom(seed) % 8);
    }
    return bytes;
}

}  // namespace System_ZComp::testing
