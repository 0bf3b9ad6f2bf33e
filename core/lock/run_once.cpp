#include "core/lock/run_once.h"

#include <time.h>

namespace Corvalen::Lock {

void RunOnce(RunOnceFlag* flag, RunOnceFunction function, void* userData) {
    if (__atomic_load_n(&flag->done, __ATOMIC_ACQUIRE) != 0)
        return;
    if (__atomic_fetch_add(&flag->entries, 1, __ATOMIC_ACQ_REL) != 0) {
        // Someone else runs it; this happens only in the first moments of a flag's life, so a
        // short poll costs nothing worth a wait queue.
        const timespec pause = {0, 1000000};
        while (__atomic_load_n(&flag->done, __ATOMIC_ACQUIRE) == 0)
            nanosleep(&pause, nullptr);
        return;
    }
    function(userData);
    __atomic_store_n(&flag->done, 1, __ATOMIC_RELEASE);
}

}  // namespace Corvalen::Lock
