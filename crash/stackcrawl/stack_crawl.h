// The stack crawl: the return addresses of a thread's stack, and code addresses as text made of a
// symbol name and an offset ("Foo::Bar(int)" and 12), with C++ names demangled.
//
// It rests on crash/dump: the snapshot of the loaded images, the symbols of their ELF files and
// the allocation-free demangler. Nothing is cached here, so nothing grows: a symbol is looked up
// in the image's mapped file (kept mapped by platform/image_list) each time.
//
// Frozen processes: while any thread is parked or stopped (platform/thread_state) it may hold the
// dynamic loader's lock or the allocator's, so describing an address then does not ask the
// loader for a new image list (an address in an image loaded since the last list is not
// described) and DumpThreads allocates nothing while it holds other threads.
//
// Threads: any thread; nothing here takes a lock.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "platform/thread_state/thread_state.h"

namespace System_StackCrawl {

using ThreadId = Platform::ThreadState::ThreadId;

// One frame of a walk.
struct FrameRecord {
    uint64_t pc;     // the return address (program counter)
    uint64_t frame;  // the frame pointer of the frame it returns into; 0 when not known
    uint32_t flags;  // kFrameBad, kPcBad, kSignalHandlerFrame
};

inline constexpr uint32_t kFrameBad = 0x1;
inline constexpr uint32_t kPcBad = 0x2;
inline constexpr uint32_t kSignalHandlerFrame = 0x4;

// CaptureStack flags: walk the calling thread's frame-pointer chain alone (WalkFramePointers).
inline constexpr uint32_t kCaptureFramePointersOnly = 0x2;
// DumpThreads flags: hold the other threads and show their stacks too.
inline constexpr uint32_t kDumpSuspend = 0x1;

// Most frames one capture walks.
inline constexpr uint32_t kMaxCaptureFrames = 256;

// Writes the demangled symbol name holding `address` into `text` (cut to textSize - 1) and its
// distance from the symbol's start into *offset (may be null). `second` and *integer (both may be
// null) are cleared and left so. An address no image or no symbol holds gives "" and offset 0.
// Nothing is written to a null buffer or one of size 0.
void DescribeAddress(uint64_t address, char* text, size_t textSize, uint32_t* offset, char* second,
                     size_t secondSize, int32_t* integer);

// Up to *count return addresses of `thread`'s stack, innermost first, `skip` dropped; *count
// becomes the number written. Another thread's stack can be read only while it is parked or
// stopped (platform/thread_state); a running one gives none. Without a thread (0) the calling
// thread's stack is walked and handed out from the caller of CaptureCurrentStack on (calling
// CaptureStack itself that way leaves out its caller too). A saved signal PC (SetSignalPC)
// replaces a bad PC right after a signal handler's frame.
void CaptureStack(uint32_t flags, uint64_t* addresses, uint32_t* count, ThreadId thread,
                  uint32_t skip);
void CaptureCurrentStack(uint32_t flags, uint64_t* addresses, uint32_t* count, uint32_t skip);

// Appends "Thread <index> <label>\n", one line per address ("%3d 0x%08llx <symbol>+<offset>", or
// without the symbol when none is known) and "\n\n\n".
void FormatThreadStack(std::string* out, const uint64_t* addresses, uint32_t count, int threadIndex,
                       const char* label);

// The stacks of the process's threads as FormatThreadStack writes them, each labelled with its
// id ("0x%08x", and " (Current)" for the calling thread), up to `maxFrames` frames each (0: up to
// 256). With kDumpSuspend every other thread is held while its stack is read (and "" comes back
// when the threads cannot be listed); without it only the calling thread is shown. The calling
// thread's stack starts at DumpThreads' caller, `skip` frames dropped.
std::string DumpThreads(uint32_t flags, uint32_t maxFrames, uint32_t skip);

// The PC a signal handler saw, for CaptureStack.
void SetSignalPC(uint64_t pc);
uint64_t GetSignalPC();

// Reads the 8 bytes at *address into *address; false (nothing changed) when they cannot be read.
// Never faults.
bool ReadPointer(uint64_t* address);

// The calling thread's frame-pointer chain from the walker's own frame: up to `max` records
// {return address, next frame pointer, 0}; the number written.
uint32_t WalkFramePointers(FrameRecord* frames, uint32_t max);
// The same walk from `framePointer`. It stops at a frame pointer below 4096 or not a multiple of
// 4, at a frame that cannot be read, and at a return address below 4096.
uint32_t WalkFramePointersFrom(uint64_t framePointer, FrameRecord* frames, uint32_t max);

}  // namespace System_StackCrawl
