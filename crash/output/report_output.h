// Writing report files at crash time, and starting a reporter with one.
//
// Report folders may be shared with other users, so a report file is created new inside its
// folder, which is opened without following a link, and never through a link: when the name is
// taken, " 2", " 3" ... is put before the extension.
//
// Everything here is async-signal-safe (system calls and fixed buffers only): it runs while the
// crashed process is frozen. The reporter is started with posix_spawn, which runs no fork
// handlers (they take the allocator's locks, which a frozen thread may hold).
//
// Threads: any thread.
#pragma once

#include <cstddef>

namespace Crash {

// Most names CreateReportFile tries.
inline constexpr int kMaxReportNameTries = 100;

// Writes all bytes (a write cut short goes on); false when a write fails.
bool WriteAllBytes(int descriptor, const void* bytes, size_t length);

// One Inspector block: "<", key, ":>\r\n", value, "\r\n", "<:", key, ">\r\n\r\n", in one write
// (the rest piece by piece when the write is cut short). A null value counts as "".
bool WriteInspectorBlock(int descriptor, const char* key, const char* value);

// Creates `name` in `folder` for writing (mode 0644 before the user's mask), as described above.
// The descriptor, or -1 when the folder cannot be opened or no name is free; `created` (may be
// null) gets the name used.
int CreateReportFile(const char* folder, const char* name, char* created, size_t createdSize);

// Starts `path` with `arguments` (argument 0 first, null-terminated) and this process's
// environment, with no signal blocked and every signal at its default; false when it could not
// be started.
bool SpawnWithDefaultSignals(const char* path, char* const* arguments);

}  // namespace Crash
