/*
 * Captures call stacks as plain addresses and turns them into text. CaptureStack collects frames,
 * mends the one below a signal handler, cuts off its own frames and hands out the program
 * counters. DumpThreads does this for one or all listed threads and passes the addresses to
 * FormatThreadStack, which names them through DescribeAddress. Naming uses the image snapshot,
 * which is refreshed only while no thread is held, so DumpThreads refreshes it before suspending.
 * The state shared between calls is the signal program counter and the generation of the last
 * refresh.
 */
#include "crash/stackcrawl/stack_crawl.h"

#include <atomic>
#include <cstring>
#include <vector>

#include "core/format/printf.h"
#include "core/string/string_util.h"
#include "crash/dump/stack_frames.h"
#include "platform/image_list/image_list.h"

namespace System_StackCrawl {
namespace {

namespace Threads = Platform::ThreadState;

// How long holding the other threads may take, all of them together.
constexpr int kParkBoundMs = 2000;
// Program counters and frame pointers below this are taken as invalid; a call through a null
// function pointer, for instance, leaves a program counter of 0.
constexpr uint64_t kLowestAddress = 4096;

// Program counter that CaptureStack puts in place of a bad one below a signal handler; 0 means
// none is set.
std::atomic<uint64_t> g_signalPc{0};
// The loader's image-list generation at the last refresh made here (0: none made).
std::atomic<uint64_t> g_refreshedGeneration{0};

void Clear(char* text, size_t size) {
    if (text != nullptr && size > 0)
        text[0] = '\0';
}

// The image snapshot holds the address, or may be refreshed to find it: when no thread is held
// (the loader's lock may be owned by a stopped one) and the loader's list has changed since.
bool KnowImageOf(uint64_t address) {
    if (FindImageIndex(address, nullptr))
        return true;
    if (Threads::AnyThreadHeld())
        return false;
    // Read before the refresh: if the list changes while it runs, the stored generation is already
    // old and the next miss refreshes again. A generation of 0 or an empty snapshot never counts
    // as up to date.
    const uint64_t generation = Platform::Images::ImageListGeneration();
    if (generation != 0 && GetImageCount() > 0 &&
        g_refreshedGeneration.load(std::memory_order_acquire) == generation)
        return false;
    if (RefreshImages())
        g_refreshedGeneration.store(generation, std::memory_order_release);
    return FindImageIndex(address, nullptr);
}

// Marks unusable program counters and signal return addresses, the two flags CaptureStack looks
// for when it mends a stack.
void ToRecords(const StackFrame* frames, uint32_t count, FrameRecord* out) {
    for (uint32_t i = 0; i < count; ++i) {
        uint32_t flags = 0;
        if (frames[i].pc < kLowestAddress)
            flags |= kPcBad;
        if (IsSignalReturnAddress(frames[i].pc))
            flags |= kSignalHandlerFrame;
        out[i] = {frames[i].pc, frames[i].frame, flags};
    }
}

}  // namespace

void DescribeAddress(uint64_t address, char* text, size_t textSize, uint32_t* offset, char* second,
                     size_t secondSize, int32_t* integer) {
    Clear(text, textSize);
    Clear(second, secondSize);
    if (offset != nullptr)
        *offset = 0;
    if (integer != nullptr)
        *integer = 0;
    // The outputs were cleared first, so an unknown address leaves an empty text and offset 0,
    // which callers can test for.
    if (text == nullptr || textSize == 0 || !KnowImageOf(address))
        return;
    AddressInfo info;
    GetAddressInfo(address, &info);
    if (info.symbol[0] == '\0')
        return;
    Corvalen::String::Copy(text, info.symbol, static_cast<uint32_t>(textSize));
    if (offset != nullptr)
        *offset = static_cast<uint32_t>(info.offset);
}

// `count` is the capacity on entry and the number of addresses stored on return. Thread 0 means
// the caller, whose top frames are cut off; any other thread is reported from its top frame. The
// function must not be inlined, since it finds its own frame by address.
__attribute__((noinline)) void CaptureStack(uint32_t flags, uint64_t* addresses, uint32_t* count,
                                            ThreadId thread, uint32_t skip) {
    if (count == nullptr)
        return;
    if (addresses == nullptr || *count == 0) {
        *count = 0;
        return;
    }
    // Walks up to 8 frames more than asked for, because the function's own frames and the skipped
    // ones are cut off afterwards: a count of 10 walks 18. The cap is the size of the arrays
    // below.
    const uint32_t max = *count + 8 < kMaxCaptureFrames ? *count + 8 : kMaxCaptureFrames;
    FrameRecord records[kMaxCaptureFrames];
    uint32_t found = 0;
    // The frame-pointer walk can only start from the running thread, so for another thread the
    // flag does not change how frames are collected.
    if (thread == 0 && (flags & kCaptureFramePointersOnly) != 0) {
        found = WalkFramePointers(records, max);
    } else {
        StackFrame frames[kMaxCaptureFrames];
        found = CollectFrames(thread != 0 ? thread : Threads::CurrentThread(), 0, frames, max);
        ToRecords(frames, found, records);
    }
    while (found > 1 && (records[found - 1].flags & kFrameBad) != 0)
        --found;
    const uint64_t signalPc = g_signalPc.load(std::memory_order_acquire);
    // After a jump to a bad address, the frame right below the signal return holds a useless
    // program counter. With the program counters handler, signal return, 0, the 0 is replaced by
    // the stored one. Only the first such frame is mended. A frame-pointer walk is left out, as it
    // stops at such an address.
    if ((flags & kCaptureFramePointersOnly) == 0 && signalPc != 0) {
        for (uint32_t i = 1; i < found; ++i) {
            if ((records[i].flags & kPcBad) != 0 &&
                (records[i - 1].flags & kSignalHandlerFrame) != 0) {
                records[i].pc = signalPc;
                records[i].flags &= ~kPcBad;
                break;
            }
        }
    }
    // The walk of the calling thread begins inside this function; what it hands out begins two
    // frames above it, past the frame of CaptureCurrentStack.
    uint32_t first = 0;
    if (thread == 0) {
        const auto own = reinterpret_cast<uint64_t>(__builtin_frame_address(0));
        // A record pairs a program counter with the frame of the same function. If record 0 is
        // this function, record 1 is CaptureCurrentStack and record 2 its caller, so `first`
        // becomes 2. When the own frame is not found, nothing is cut off but `skip`.
        for (uint32_t i = 0; i < found; ++i) {
            if (records[i].frame == own) {
                first = i + 2;
                break;
            }
        }
    }
    first += skip;
    // The comparison keeps the unsigned subtraction from wrapping when more is skipped than was
    // found. With 10 found, first 3 and room for 5, 7 are left and 5 handed out.
    const uint32_t left = first < found ? found - first : 0;
    const uint32_t handed = left < *count ? left : *count;
    for (uint32_t i = 0; i < handed; ++i)
        addresses[i] = records[first + i].pc;
    *count = handed;
}

__attribute__((noinline)) void CaptureCurrentStack(uint32_t flags, uint64_t* addresses,
                                                   uint32_t* count, uint32_t skip) {
    CaptureStack(flags, addresses, count, 0, skip);
    // Keeps the call above from becoming a jump, which would take this frame out of the chain.
    asm volatile("" ::: "memory");
}

void FormatThreadStack(std::string* out, const uint64_t* addresses, uint32_t count, int threadIndex,
                       const char* label) {
    if (out == nullptr)
        return;
    // Large enough for the longest name, 1023 characters, together with index, address and offset.
    char line[1088];
    Corvalen::String::SNPrintf(line, 64, "Thread %d %s\n", threadIndex,
                               label != nullptr ? label : "");
    out->append(line);
    for (uint32_t i = 0; i < count && addresses != nullptr; ++i) {
        char name[1024];
        uint32_t offset = 0;
        DescribeAddress(addresses[i], name, sizeof name, &offset, nullptr, 0, nullptr);
        const auto address = static_cast<unsigned long long>(addresses[i]);
        // Frame 2 at 0x1234 inside f gives "  2 0x00001234 f+16", or just the index and address
        // when no symbol is known.
        if (name[0] != '\0')
            Corvalen::String::SNPrintf(line, sizeof line, "%3d 0x%08llx %s+%u\n",
                                       static_cast<int>(i), address, name, offset);
        else
            Corvalen::String::SNPrintf(line, sizeof line, "%3d 0x%08llx\n", static_cast<int>(i),
                                       address);
        out->append(line);
    }
    out->append("\n\n\n");
}

// Without kDumpSuspend only the calling thread is dumped. With it, an empty string means that the
// threads could not be listed or the preparation failed. A maxFrames of 0 or above the limit means
// the limit.
__attribute__((noinline)) std::string DumpThreads(uint32_t flags, uint32_t maxFrames,
                                                  uint32_t skip) {
    const uint32_t perThread =
        maxFrames != 0 && maxFrames < kMaxCaptureFrames ? maxFrames : kMaxCaptureFrames;
    const bool suspend = (flags & kDumpSuspend) != 0;
    const ThreadId self = Threads::CurrentThread();
    ThreadId threads[Threads::kMaxThreads];
    int threadCount = 0;
    if (suspend) {
        threadCount = Threads::ListThreads(threads, Threads::kMaxThreads);
        if (threadCount == 0 || !Threads::Prepare())
            return std::string();
        RefreshImages();  // while no thread is held
    } else {
        threads[threadCount++] = self;
    }
    // Everything the captures need is allocated before any thread is held, and the text is made
    // after they are let go: a held thread may own the allocator's lock.
    std::vector<uint64_t> addresses(static_cast<size_t>(threadCount) * perThread);
    std::vector<uint32_t> counts(static_cast<size_t>(threadCount));
    Threads::ParkedSet parked;
    // Without suspension the set stays empty, so the resume call below has no thread to let go.
    parked.count = 0;
    if (suspend)
        Threads::SuspendOtherThreads(nullptr, 0, kParkBoundMs, &parked);
    for (int i = 0; i < threadCount; ++i) {
        uint32_t count = perThread;
        uint64_t* into = addresses.data() + static_cast<size_t>(i) * perThread;
        // The calling thread goes through CaptureCurrentStack, which drops the capture functions'
        // own frames; other threads are captured from their top frame.
        if (threads[i] == self)
            CaptureCurrentStack(0, into, &count, skip + 1);  // from DumpThreads' caller on
        else
            CaptureStack(0, into, &count, threads[i], 0);
        counts[static_cast<size_t>(i)] = count;
    }
    Threads::ResumeThreads(&parked);

    std::string text;
    for (int i = 0; i < threadCount; ++i) {
        char label[32];
        Corvalen::String::SNPrintf(label, sizeof label, "0x%08x%s", threads[i],
                                   threads[i] == self ? " (Current)" : "");
        FormatThreadStack(&text, addresses.data() + static_cast<size_t>(i) * perThread,
                          counts[static_cast<size_t>(i)], i, label);
    }
    return text;
}

void SetSignalPC(uint64_t pc) {
    g_signalPc.store(pc, std::memory_order_release);
}

uint64_t GetSignalPC() {
    return g_signalPc.load(std::memory_order_acquire);
}

// Replaces an address by the 8-byte value stored there; when the read fails, the address stays
// unchanged.
bool ReadPointer(uint64_t* address) {
    if (address == nullptr)
        return false;
    uint64_t value = 0;
    if (!Threads::ReadMemory(*address, &value, sizeof value))
        return false;
    *address = value;
    return true;
}

// The first record describes the caller, since this function's frame holds the caller's frame
// pointer and the return address into it.
__attribute__((noinline)) uint32_t WalkFramePointers(FrameRecord* frames, uint32_t max) {
    const uint32_t count =
        WalkFramePointersFrom(reinterpret_cast<uint64_t>(__builtin_frame_address(0)), frames, max);
    asm volatile("" ::: "memory");  // this frame stays in place while it is walked
    return count;
}

uint32_t WalkFramePointersFrom(uint64_t framePointer, FrameRecord* frames, uint32_t max) {
    if (frames == nullptr)
        return 0;
    uint32_t count = 0;
    // The frame pointer leads to two words, the caller's frame pointer and then the return
    // address. The walk ends at `max`, a low or misaligned frame pointer, an unreadable frame or a
    // low return address; `max` also stops a chain that loops back on itself.
    while (count < max) {
        if (framePointer < kLowestAddress || framePointer % 4 != 0)
            break;
        // Every frame is read through the kernel: a broken chain ends the walk, never the process.
        uint64_t record[2];
        if (!Threads::ReadMemory(framePointer, record, sizeof record))
            break;
        if (record[1] < kLowestAddress)
            break;
        frames[count++] = {record[1], record[0], 0};
        framePointer = record[0];
    }
    return count;
}

}  // namespace System_StackCrawl
