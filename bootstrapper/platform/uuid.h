// UUIDs: new random UUIDs (libuuid), their text form (36 characters, upper case, as
// "0F1E2D3C-4B5A-6978-8796-A5B4C3D2E1F0") and the session hash made from one.
//
// Buffer sizes count the terminator: a text needs more than 36 bytes. Threads: any thread.
// Nothing here throws or sets the core library's last error.
#pragma once

#include <cstddef>
#include <cstdint>

namespace Bootstrapper {

inline constexpr size_t kUuidTextLength = 36;

// A new random (version 4) UUID.
void GenerateUuid(uint8_t (&uuid)[16]);

// Writes a new UUID's text and its terminator when size > 36; otherwise (or for a null buffer)
// writes nothing.
void WriteNewUuidText(char* buffer, size_t size);

// Writes the text of `uuid` when size > 36 and gives true; false (nothing written) otherwise.
bool FormatUuidText(char* buffer, size_t size, const uint8_t (&uuid)[16]);

// True, and `uuid` set, when `text` is exactly a UUID text (either case); false with `uuid`
// unchanged otherwise (also for null).
bool ParseUuidText(const char* text, uint8_t (&uuid)[16]);

// The 64-bit FNV-1a hash of a new UUID's upper-case text.
uint64_t NewUuidHash();

// NewUuidHash() in decimal, cut to size - 1 characters and terminated; nothing for a null
// buffer or size 0.
void FormatNewUuidHash(char* buffer, size_t size);

}  // namespace Bootstrapper
