// Stack capture for the core error report: frame-pointer walks from a thread record (a thread's
// saved registers) or from the calling thread's own frame, a capture of every thread at once,
// and the text of one frame ("0x... <tag> Foo::Bar(int)+12 (module,line)").
//
// A walk reads every frame through the kernel before following it, so a broken chain ends the
// walk instead of faulting inside the reporter. It follows at most 256 links and ends at the
// first link that is 0, does not go upwards, is not 4-byte aligned or cannot be read.
//
// `skip` counts frames of the walked stack: from a thread record the walk starts at the
// record's instruction pointer (a record without a frame pointer gives that one frame); without
// a record it starts from the calling thread's own frame, at the caller of the capture function
// (the capture's own frames are never handed out).
//
// Threads: any thread. CaptureAllThreads holds the other threads while it reads their stacks
// and allocates nothing meanwhile; captures are plain values of the caller.
#pragma once

#include <cstddef>
#include <cstdint>

#include "crash/core/error_record.h"

namespace Corvalen::Debug {

struct FrameEntry {
    uint64_t returnAddress;  // the program counter of the frame
    uint64_t framePointer;
    uint64_t slot;  // where the return address is stored (the stack pointer for the first)
    uint8_t verbose;
    uint64_t arguments[4];  // zero as captured
};

inline constexpr uint32_t kFrameListSize = 50;

struct FrameList {
    FrameEntry entries[kFrameListSize];
};

struct ThreadCapture {
    uint32_t threadPort;
    uint64_t stackStart;  // not known: 0
    uint64_t stackEnd;
    uint32_t frameCount;
    FrameList frames;
};

struct FrameText {
    char tag[81];
    char symbol[257];
    uint64_t offset;
    char module[81];
    uint32_t line;
};

struct DescribedFrame {
    FrameEntry entry;
    FrameText text;
};

// DescribeFrame flags: bit 0x01 leaves the text empty.
inline constexpr uint32_t kNoDescription = 0x01;

// The walks; each returns the number of entries filled (at most `capacity`).
uint32_t WalkFrames(FrameEntry* entries, uint32_t capacity, const ThreadRecord* record,
                    uint32_t skip);
uint32_t WalkReturnAddresses(uint64_t* values, uint32_t capacity, const ThreadRecord* record,
                             uint32_t skip);
uint32_t WalkDescribedFrames(DescribedFrame* entries, uint32_t capacity, const ThreadRecord* record,
                             uint32_t skip, uint32_t flags);
// The same into a capture (its port: the record's thread, or the calling thread without one).
uint32_t CaptureThreadFrames(ThreadCapture* capture, FrameEntry* frames, uint32_t capacity,
                             const ThreadRecord* record, uint32_t skip, uint32_t flags);
uint32_t CaptureReturnAddressesOf(uint32_t* threadPort, uint64_t* values, uint32_t capacity,
                                  const ThreadRecord* record, uint32_t skip);
uint32_t CaptureDescribedFrames(uint32_t* threadPort, DescribedFrame* entries, uint32_t capacity,
                                const ThreadRecord* record, uint32_t skip, uint32_t flags);
// As CaptureDescribedFrames; unless flags has kNoDescription each symbol and offset is taken
// again straight from the stack crawl.
uint32_t CaptureSymbolizedFrames(DescribedFrame* entries, uint32_t capacity,
                                 const ThreadRecord* record, uint32_t skip, uint32_t flags);
// Up to 50 frames into `frames`, or into the capture's own list.
uint32_t CaptureRecordThread(ThreadCapture* capture, FrameEntry* frames, const ThreadRecord* record,
                             uint32_t skip, uint32_t flags);
uint32_t CaptureRecordThreadInto(ThreadCapture* capture, const ThreadRecord* record, uint32_t skip,
                                 uint32_t flags);

// Captures every thread of the process but `exceptThread` (0 excepts none), in the system's
// order, at most `capacity`; the calling thread from its own frame (from CaptureAllThreads'
// caller on). A thread whose state cannot be read gets a capture without frames.
int CaptureAllThreads(ThreadCapture* captures, int capacity, uint32_t exceptThread, uint32_t flags);

// The symbol and offset of the address (kNoDescription: all empty); the module and line stay
// empty on this system.
void DescribeFrame(FrameText* text, uint64_t address, uint32_t flags);
// The address as "%p", a blank, the tag, then " <symbol>+<offset>" when there is either, the
// arguments " (a,b,c,d)" for a verbose entry, and " (<module>,<line>)" when there is either; cut
// to `size` - 1.
void FormatFrameText(const DescribedFrame& entry, char* out, size_t size);
void InitFrameList(FrameList* list);

}  // namespace Corvalen::Debug
