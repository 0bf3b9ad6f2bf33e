/*
 * Walks a thread's stack along its saved frame pointers and turns the frames into plain addresses,
 * entries or described text. The captures all go through Walk, which hands each frame it keeps to
 * a Sink that fills the caller's array. A walk starts either from the registers in a ThreadRecord
 * or, without one, from the calling thread itself; then the public function passes its own frame
 * address as the anchor, so the frames of the capture code stay out of the result.
 * CaptureAllThreads holds the other threads while it walks them one by one. Stack memory is read
 * through Threads::ReadMemory, so a broken chain ends a walk early.
 */
#include "crash/core/frame_capture.h"

#include <ucontext.h>

#include <cstring>

#include "core/format/printf.h"
#include "core/string/string_util.h"
#include "crash/stackcrawl/stack_crawl.h"
#include "platform/thread_state/thread_state.h"

namespace Corvalen::Debug {
namespace {

namespace Threads = Platform::ThreadState;

// Bounds the steps and not the frames kept: skipped frames and those passed on the way to the
// anchor count too, so a walk of the calling thread keeps fewer than 256.
constexpr uint32_t kMaxSteps = 256;
constexpr int kParkBoundMs = 2000;

// One step of a walk. pc is a code address, fp the frame pointer of the function pc lies in, and
// slot the stack address pc was read from. The first frame of a record has its pc from a register,
// so there slot holds the stack pointer.
struct Frame {
    uint64_t pc;
    uint64_t fp;
    uint64_t slot;
};

// What a walk does with each frame it keeps; returns false when the output is full.
class Sink {
public:
    virtual ~Sink() = default;
    // The frame passed in is stored even when the answer is false; false only means that there is
    // no room for another.
    virtual bool Take(const Frame& frame) = 0;
};

// The calling thread's frame record: the frame of the function that called this one.
__attribute__((noinline)) bool GetCurrentFrame(Frame* out) {
    // On x86-64 the word at the frame pointer is the caller's frame pointer and the word 8 bytes
    // above it is the return address. Together they describe the caller, which is why own + 8 is
    // the slot. Inlining this function would make the result start one caller too far out.
    const auto own = reinterpret_cast<uint64_t>(__builtin_frame_address(0));
    uint64_t record[2];
    if (!Threads::ReadMemory(own, record, sizeof record))
        return false;
    *out = {record[1], record[0], own + 8};
    return true;
}

// From a record: its registers (a record without a frame pointer gives its instruction alone).
// Without one: the frame of the function whose frame pointer is `anchor` is found and the walk
// begins at its caller.
uint32_t Walk(Sink* sink, const ThreadRecord* record, uint32_t skip, uint64_t anchor) {
    Frame frame{};
    bool seekAnchor = false;
    if (record != nullptr) {
        frame = {record->instructionPointer, record->framePointer, record->stackPointer};
        // A record without an instruction gives no frames at all, even when its frame pointer is
        // set.
        if (frame.pc == 0)
            return 0;
    } else {
        if (!GetCurrentFrame(&frame))
            return 0;
        seekAnchor = true;
    }
    uint32_t filled = 0;
    for (uint32_t step = 0; step < kMaxSteps; ++step) {
        // While the anchor is sought, frames are neither kept nor counted against skip. The frame
        // that matches is dropped as well, so skip 0 starts at the caller of the capture function
        // and skip 1 at that function's caller. With a record there is no search, and skip 1 drops
        // the interrupted instruction itself. If the chain ends before the anchor is met, the
        // result is empty.
        if (seekAnchor) {
            // The frame whose frame pointer is the anchor runs in the capture function itself.
            if (frame.fp == anchor)
                seekAnchor = false;
        } else if (skip > 0) {
            --skip;
        } else {
            // Counted before Take, because the frame that fills the output is stored too.
            ++filled;
            if (!sink->Take(frame))
                break;
        }
        uint64_t link[2];
        // The stack grows downwards, so a caller's frame must lie at a higher address. Demanding a
        // strictly larger link keeps a damaged chain from looping. A saved frame pointer of 0, the
        // usual end of a chain, fails the same test, and the return address beside it is not
        // reported.
        if (frame.fp == 0 || !Threads::ReadMemory(frame.fp, link, sizeof link) ||
            link[0] <= frame.fp || link[0] % 4 != 0)
            break;
        // With fp 0x1000, where the words 0x1040 and 0x5000 are stored, the next frame is pc
        // 0x5000, fp 0x1040 and slot 0x1008.
        frame = {link[1], link[0], frame.fp + 8};
    }
    return filled;
}

// Fills an array of entries, one a frame, with `fill`.
template <typename Entry, typename Fill>
class ArraySink : public Sink {
public:
    ArraySink(Entry* entries, uint32_t capacity, Fill fill)
        : entries_(entries), capacity_(capacity), fill_(fill) {}
    // Stores first and compares afterwards, so capacity must be at least 1; the helpers below
    // return early for 0. With capacity 2 the first call returns true and the second false, and
    // both frames are in the array.
    bool Take(const Frame& frame) override {
        fill_(entries_[count_++], frame);
        return count_ < capacity_;
    }
    uint32_t count() const { return count_; }

private:
    Entry* entries_;
    uint32_t capacity_;
    Fill fill_;
    uint32_t count_ = 0;
};

void FillEntry(FrameEntry& entry, const Frame& frame) {
    // Clears verbose and the arguments too, so FormatFrameText prints no argument list for an
    // entry filled here.
    std::memset(&entry, 0, sizeof entry);
    entry.returnAddress = frame.pc;
    entry.framePointer = frame.fp;
    entry.slot = frame.slot;
}

uint32_t WalkAddresses(uint64_t* values, uint32_t capacity, const ThreadRecord* record,
                       uint32_t skip, uint64_t anchor) {
    if (values == nullptr || capacity == 0)
        return 0;
    ArraySink sink(values, capacity, [](uint64_t& value, const Frame& frame) { value = frame.pc; });
    Walk(&sink, record, skip, anchor);
    return sink.count();
}

// The address comes in as a parameter because __builtin_frame_address(0) has to be evaluated in
// the public function. Evaluated here, it could name this helper's frame, and the walk would begin
// too far in.
uint64_t OwnFrame(void* address) {
    return reinterpret_cast<uint64_t>(address);
}

uint32_t WalkEntries(FrameEntry* entries, uint32_t capacity, const ThreadRecord* record,
                     uint32_t skip, uint64_t anchor) {
    if (entries == nullptr || capacity == 0)
        return 0;
    ArraySink sink(entries, capacity, FillEntry);
    Walk(&sink, record, skip, anchor);
    return sink.count();
}

uint32_t WalkDescribed(DescribedFrame* entries, uint32_t capacity, const ThreadRecord* record,
                       uint32_t skip, uint32_t flags, uint64_t anchor) {
    if (entries == nullptr || capacity == 0)
        return 0;
    // Each frame is described as soon as it is reached, so the symbol lookups run during the walk.
    // With kNoDescription the text is still set, to empty.
    ArraySink sink(entries, capacity, [flags](DescribedFrame& entry, const Frame& frame) {
        FillEntry(entry.entry, frame);
        DescribeFrame(&entry.text, frame.pc, flags);
    });
    Walk(&sink, record, skip, anchor);
    return sink.count();
}

uint32_t CaptureInto(ThreadCapture* capture, FrameEntry* frames, uint32_t capacity,
                     const ThreadRecord* record, uint32_t skip, uint64_t anchor) {
    if (capture == nullptr)
        return 0;
    // The port is set even when the frames array is null or has no room; the count is then 0. The
    // entries go to the array given, which need not be the capture's own list.
    capture->threadPort = record != nullptr ? record->threadPort : Threads::CurrentThread();
    capture->frameCount = WalkEntries(frames, capacity, record, skip, anchor);
    return capture->frameCount;
}

uint32_t PortOf(const ThreadRecord* record) {
    return record != nullptr ? record->threadPort : Threads::CurrentThread();
}

// Here size is the whole size of out, not the room left after its present text.
void Append(char* out, size_t size, const char* text) {
    String::Append(out, text, static_cast<uint32_t>(size));
}

}  // namespace

// The pattern of the public captures: the function's own frame is the anchor, so it must exist as
// a frame of its own while the walk runs. noinline keeps it from merging into its caller, and the
// statement after the call keeps that call from becoming a jump that gives the frame up.
__attribute__((noinline)) uint32_t WalkFrames(FrameEntry* entries, uint32_t capacity,
                                              const ThreadRecord* record, uint32_t skip) {
    const uint32_t count =
        WalkEntries(entries, capacity, record, skip, OwnFrame(__builtin_frame_address(0)));
    asm volatile("" ::: "memory");  // keeps this frame, the anchor, in place
    return count;
}

// For a record, the first value is the instruction where the thread stood; the return addresses
// follow it.
__attribute__((noinline)) uint32_t WalkReturnAddresses(uint64_t* values, uint32_t capacity,
                                                       const ThreadRecord* record, uint32_t skip) {
    const uint32_t count =
        WalkAddresses(values, capacity, record, skip, OwnFrame(__builtin_frame_address(0)));
    asm volatile("" ::: "memory");
    return count;
}

__attribute__((noinline)) uint32_t WalkDescribedFrames(DescribedFrame* entries, uint32_t capacity,
                                                       const ThreadRecord* record, uint32_t skip,
                                                       uint32_t flags) {
    const uint32_t count =
        WalkDescribed(entries, capacity, record, skip, flags, OwnFrame(__builtin_frame_address(0)));
    asm volatile("" ::: "memory");
    return count;
}

// Writes the frames to the caller's array and only the port and the count to the capture; the list
// inside the capture is left as it was.
__attribute__((noinline)) uint32_t CaptureThreadFrames(ThreadCapture* capture, FrameEntry* frames,
                                                       uint32_t capacity,
                                                       const ThreadRecord* record, uint32_t skip,
                                                       uint32_t) {
    const uint32_t count =
        CaptureInto(capture, frames, capacity, record, skip, OwnFrame(__builtin_frame_address(0)));
    asm volatile("" ::: "memory");
    return count;
}

__attribute__((noinline)) uint32_t CaptureReturnAddressesOf(uint32_t* threadPort, uint64_t* values,
                                                            uint32_t capacity,
                                                            const ThreadRecord* record,
                                                            uint32_t skip) {
    // Set before the walk, so the caller learns the thread even when no frame is found.
    if (threadPort != nullptr)
        *threadPort = PortOf(record);
    const uint32_t count =
        WalkAddresses(values, capacity, record, skip, OwnFrame(__builtin_frame_address(0)));
    asm volatile("" ::: "memory");
    return count;
}

__attribute__((noinline)) uint32_t CaptureDescribedFrames(uint32_t* threadPort,
                                                          DescribedFrame* entries,
                                                          uint32_t capacity,
                                                          const ThreadRecord* record, uint32_t skip,
                                                          uint32_t flags) {
    if (threadPort != nullptr)
        *threadPort = PortOf(record);
    const uint32_t count =
        WalkDescribed(entries, capacity, record, skip, flags, OwnFrame(__builtin_frame_address(0)));
    asm volatile("" ::: "memory");
    return count;
}

__attribute__((noinline)) uint32_t CaptureSymbolizedFrames(DescribedFrame* entries,
                                                           uint32_t capacity,
                                                           const ThreadRecord* record,
                                                           uint32_t skip, uint32_t flags) {
    const uint32_t count =
        WalkDescribed(entries, capacity, record, skip, flags, OwnFrame(__builtin_frame_address(0)));
    if ((flags & kNoDescription) == 0) {
        // Looks each address up again and replaces only the symbol and the offset; module and line
        // stay as the walk described them. A null entries array gives count 0, so the loop does
        // not touch it.
        for (uint32_t i = 0; i < count; ++i) {
            char symbol[8192];
            uint32_t offset = 0;
            System_StackCrawl::DescribeAddress(entries[i].entry.returnAddress, symbol,
                                               sizeof symbol, &offset, nullptr, 0, nullptr);
            String::Copy(entries[i].text.symbol, symbol, sizeof entries[i].text.symbol);
            entries[i].text.offset = offset;
        }
    }
    return count;
}

// Takes no capacity, so frames must have room for kFrameListSize entries.
__attribute__((noinline)) uint32_t CaptureRecordThread(ThreadCapture* capture, FrameEntry* frames,
                                                       const ThreadRecord* record, uint32_t skip,
                                                       uint32_t) {
    const uint32_t count = CaptureInto(capture, frames, kFrameListSize, record, skip,
                                       OwnFrame(__builtin_frame_address(0)));
    asm volatile("" ::: "memory");
    return count;
}

__attribute__((noinline)) uint32_t CaptureRecordThreadInto(ThreadCapture* capture,
                                                           const ThreadRecord* record,
                                                           uint32_t skip, uint32_t) {
    // Checked here and not left to CaptureInto, because the call below already reaches into the
    // capture to name its list.
    if (capture == nullptr)
        return 0;
    const uint32_t count = CaptureInto(capture, capture->frames.entries, kFrameListSize, record,
                                       skip, OwnFrame(__builtin_frame_address(0)));
    asm volatile("" ::: "memory");
    return count;
}

__attribute__((noinline)) int CaptureAllThreads(ThreadCapture* captures, int capacity,
                                                uint32_t exceptThread, uint32_t) {
    if (captures == nullptr || capacity <= 0)
        return 0;
    Threads::ThreadId threads[Threads::kMaxThreads];
    const int count = Threads::ListThreads(threads, Threads::kMaxThreads);
    const Threads::ThreadId self = Threads::CurrentThread();
    Threads::ParkedSet parked;
    // Set before Prepare is tried: if that fails, nothing was suspended and ResumeThreads gets an
    // empty set.
    parked.count = 0;
    if (Threads::Prepare())
        Threads::SuspendOtherThreads(nullptr, 0, kParkBoundMs, &parked);
    const uint64_t anchor = OwnFrame(__builtin_frame_address(0));
    int filled = 0;
    // capacity limits the slots filled, not the threads looked at, so the thread left out by
    // exceptThread uses none.
    for (int i = 0; i < count && filled < capacity; ++i) {
        if (threads[i] == exceptThread)
            continue;
        // The slot is taken before the registers are read. A thread whose registers cannot be had,
        // such as one that ended after the listing, stays in the result with its port and no
        // frames.
        ThreadCapture& capture = captures[filled++];
        std::memset(&capture, 0, sizeof capture);
        capture.threadPort = threads[i];
        // The calling thread is running and is walked without a record. The anchor makes its first
        // frame the caller of this function.
        if (threads[i] == self) {
            capture.frameCount =
                WalkEntries(capture.frames.entries, kFrameListSize, nullptr, 0, anchor);
            continue;
        }
        Threads::Registers registers;
        if (!Threads::GetRegisters(threads[i], &registers))
            continue;
        // Walk needs just these three registers, and the port is filled in to keep the record
        // whole. Only addresses are gathered while the others are held; no symbol is looked up
        // here.
        ThreadRecord record{};
        record.stackPointer = registers.rsp;
        record.framePointer = registers.rbp;
        record.instructionPointer = registers.rip;
        record.threadPort = threads[i];
        capture.frameCount =
            WalkEntries(capture.frames.entries, kFrameListSize, &record, 0, anchor);
    }
    // Must be reached once the threads are suspended. That is why the loop skips a thread with
    // continue: a return from inside it would leave the others stopped.
    Threads::ResumeThreads(&parked);
    return filled;
}

void DescribeFrame(FrameText* text, uint64_t address, uint32_t flags) {
    if (text == nullptr)
        return;
    // Cleared before the flag is tested, so kNoDescription gives an empty text and not old
    // contents. The tag is not filled below and stays empty.
    text->tag[0] = '\0';
    text->symbol[0] = '\0';
    text->module[0] = '\0';
    text->offset = 0;
    text->line = 0;
    if ((flags & kNoDescription) != 0)
        return;
    // The two buffers take 9216 bytes of the calling thread's stack; the results are then copied
    // into the smaller limits of the text's fields.
    char symbol[8192];
    char module[1024];
    uint32_t offset = 0;
    int32_t line = 0;
    System_StackCrawl::DescribeAddress(address, symbol, sizeof symbol, &offset, module,
                                       sizeof module, &line);
    String::Copy(text->symbol, symbol, sizeof text->symbol);
    String::Copy(text->module, module, sizeof text->module);
    text->offset = offset;
    text->line = static_cast<uint32_t>(line);
}

void FormatFrameText(const DescribedFrame& entry, char* out, size_t size) {
    if (out == nullptr || size == 0)
        return;
    char arguments[128] = "";
    if (entry.entry.verbose != 0)
        String::SNPrintf(arguments, sizeof arguments, " (%p,%p,%p,%p)",
                         reinterpret_cast<void*>(entry.entry.arguments[0]),
                         reinterpret_cast<void*>(entry.entry.arguments[1]),
                         reinterpret_cast<void*>(entry.entry.arguments[2]),
                         reinterpret_cast<void*>(entry.entry.arguments[3]));
    char part[512];
    String::SNPrintf(out, static_cast<uint32_t>(size), "%p ",
                     reinterpret_cast<void*>(entry.entry.returnAddress));
    Append(out, size, entry.text.tag);
    // Either value is enough to print the pair, so an offset without a symbol appears as " +16".
    if (entry.text.symbol[0] != '\0' || entry.text.offset != 0) {
        String::SNPrintf(part, sizeof part, " %s+%u", entry.text.symbol,
                         static_cast<unsigned>(entry.text.offset));
        Append(out, size, part);
    }
    Append(out, size, arguments);
    if (entry.text.module[0] != '\0' || entry.text.line != 0) {
        String::SNPrintf(part, sizeof part, " (%s,%u)", entry.text.module, entry.text.line);
        Append(out, size, part);
    }
}

void InitFrameList(FrameList* list) {
    if (list != nullptr)
        std::memset(list, 0, sizeof *list);
}

}  // namespace Corvalen::Debug
