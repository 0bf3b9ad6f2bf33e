/*
 * Forwards to the core's global functions; without the leading :: each would call itself.
 */
#include "crash/leak_registries.h"

#include "core/file/stream_leak_tracker.h"
#include "core/thread/thread_leak_tracker.h"

namespace Corvalen::Debug {

void InitStreamLeakRegistry() {
    ::InitStreamLeakRegistry();
}

void InitThreadLeakRegistry() {
    ::InitThreadLeakRegistry();
}

}  // namespace Corvalen::Debug
