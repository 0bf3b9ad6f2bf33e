// Creation of the core's two leak registries (open file streams and thread records), which
// crash reporting owns. The registries themselves live in core/file and core/thread; each
// operation there already creates its registry when it is missing, so these are for callers
// that want it made up front, at start-up.
//
// Threads: the first creation must not race with another one (call at start-up, on the main
// thread); once made, a registry serves every thread.
#pragma once

namespace Corvalen::Debug {

// Makes the registry when there is none; does nothing (keeps what it holds) otherwise.
void InitStreamLeakRegistry();
void InitThreadLeakRegistry();

}  // namespace Corvalen::Debug
