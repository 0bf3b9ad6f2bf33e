// The text of a log line and its parts: the time stamp and the thread text.
//
// Threads: every function may be called from any thread. MakeLogTimestamp and CurrentThreadTag
// answer a buffer of the calling thread, valid until that thread's next call of the same
// function (the buffers live as long as the thread).
#pragma once

#include <cstddef>
#include <ostream>

#include "bootstrapper/log/log_entry.h"
#include "core/time/time.h"

namespace ostv::log {

// 26 characters of text and the terminator.
inline constexpr size_t kTimestampBufferSize = 27;
// At most 64 characters of text and the terminator.
inline constexpr size_t kThreadTextBufferSize = 65;

// Writes `entry` as one line without a line end:
//   L YYYY-MM-DD hh:mm:ss.uuuuuu [source] {thread} message (file:line)
// where the part in parentheses is written only when the file is not empty. The stream's
// number formatting flags do not affect the line.
std::ostream& FormatLogLine(std::ostream& out, const Entry& entry);

// The letter of `level` ("NDIWEF" by index); '?' for a level outside 0..5.
char LevelLetter(int32_t level);

// The current UTC wall time as "YYYY-MM-DD hh:mm:ss.uuuuuu" in the calling thread's buffer.
const char* MakeLogTimestamp();
// The same text for `time` into `buffer` (kTimestampBufferSize characters, terminated).
void FormatLogTimestamp(Corvalen::Time::Timestamp time, char* buffer);

// The calling thread's handle (pthread_self) as "0x" and lower-case hexadecimal digits without
// leading zeros, or "{Not-any-thread}" for a null handle, in the calling thread's buffer.
// Recomputed on every call.
const char* CurrentThreadTag();

}  // namespace ostv::log
