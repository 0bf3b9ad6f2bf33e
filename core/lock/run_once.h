// A run-once flag: the first caller runs the function; callers that arrive while it runs wait
// until it has finished; later callers return at once.
//
// Threads: any thread. The flag must be zero-initialised (a static RunOnceFlag is) and never
// reset while in use. The function must not call RunOnce on the same flag.
#pragma once

#include <cstdint>

namespace Corvalen::Lock {

struct RunOnceFlag {
    uint8_t done = 0;     // set once the function has returned
    int32_t entries = 0;  // callers that got past the done check; the first one runs it
};

using RunOnceFunction = void (*)(void* userData);

void RunOnce(RunOnceFlag* flag, RunOnceFunction function, void* userData);

}  // namespace Corvalen::Lock
