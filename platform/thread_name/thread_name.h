// The name the system shows for a thread (debuggers, ps, /proc/<pid>/task/<tid>/comm).
//
// Linux keeps at most 15 bytes of it; longer names are cut, on a UTF-8 character boundary, for
// the system only. Callers keep their own full copy wherever the full name matters.
//
// Threads: any thread; each call acts on the calling thread only.
#pragma once

#include <cstddef>
#include <string>

namespace Platform::ThreadName {

// Longest name, in bytes without the terminator, that the system keeps.
inline constexpr std::size_t kMaxSystemNameBytes = 15;

// The longest prefix of `name` that fits kMaxSystemNameBytes without splitting a UTF-8
// sequence. Null counts as "".
std::string CutForSystem(const char* name);

// Names the calling thread (cut as above); false when the system refuses.
bool SetCurrentThreadName(const char* name);

// The calling thread's name as the system keeps it ("" on failure).
std::string GetCurrentThreadName();

}  // namespace Platform::ThreadName
