// A kernel event queue that reports descriptors ready for reading, one at a time.
//
// Level-triggered: a descriptor that still has unread data (or an end of stream, or an error)
// is reported again by the next wait, so a reader may take one piece per event.
//
// Threads: a queue is used by one thread at a time (its owner); different queues are
// independent. Failures return false / -1 and leave errno; nothing sets the last error.
#pragma once

namespace Platform::EventQueue {

// A new queue (close-on-exec), or -1. The caller owns it and frees it with Destroy.
int Create();
void Destroy(int queue);

// Starts / stops watching `fd` for readability. Watching a descriptor twice fails (EEXIST).
bool AddReadable(int queue, int fd);
bool Remove(int queue, int fd);

// Waits up to `timeoutMs` (0: one look) for one ready descriptor. 1: *fd holds it; 0: nothing
// became ready in time, or a signal handler interrupted the wait; -1: failure (errno).
int WaitOne(int queue, int timeoutMs, int* fd);

}  // namespace Platform::EventQueue
