// Facts about processes, read from /proc and the user database.
//
// IsBeingTraced and GetProcessName use only open, read and readlink, so a crash handler may call
// them while other threads are stopped. GetUserName reads the user database and may allocate.
//
// Threads: any thread. Nothing here throws or sets the core library's last error.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <string>

namespace Platform::ProcessFacts {

// True when a debugger (or any tracer) is attached to the own process ("TracerPid" of
// /proc/self/status not 0); false when it is not or the status cannot be read.
bool IsBeingTraced();

// The name of the process `pid`: the last component of its executable's path, else its command
// name; cut to `size` - 1 bytes. False, with "" written, when neither can be read.
bool GetProcessName(pid_t pid, char* buffer, size_t size);

// The user's full name (the first field of the user database's comment), else the login name.
// False, *out untouched, when the user database knows neither.
bool GetUserName(std::string* out);

}  // namespace Platform::ProcessFacts
