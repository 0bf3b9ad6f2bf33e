/*
 * Checks the stack crawl from both ends: real captures through small noinline probe functions
 * whose names must turn up in the right frames, and fabricated frame chains that force each stop
 * condition of the walk. Captured addresses go back through Describe, so the capture tests also
 * depend on symbol lookup working. The probes and the dump helper must keep frames of their own,
 * since the expectations count frames and name functions. The dump test adds a second, waiting
 * thread whose stack can only be read while it is held.
 */
#include "crash/stackcrawl/stack_crawl.h"

#include <dlfcn.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "crash/stackcrawl/waiting_thread_test_support.h"
#include "platform/image_list/image_list.h"

namespace StackCrawlProbe {

volatile int g_sink = 0;

// The volatile store has to be emitted, which keeps a real body here. The tests describe Twice +
// 5, so that address must still lie inside the function.
__attribute__((noinline)) int Twice(int value) {
    g_sink = value;
    return value * 2;
}

// `count` goes in as the capacity of `addresses` and comes back, through the local copy, as the
// number written.
__attribute__((noinline)) uint32_t Inner(uint32_t flags, uint64_t* addresses, uint32_t count,
                                         uint32_t skip) {
    System_StackCrawl::CaptureCurrentStack(flags, addresses, &count, skip);
    asm volatile("" ::: "memory");
    return count;
}

__attribute__((noinline)) uint32_t Outer(uint32_t flags, uint64_t* addresses, uint32_t count,
                                         uint32_t skip) {
    const uint32_t got = Inner(flags, addresses, count, skip);
    // Work left after the call keeps it from becoming a tail call. Without it Outer's frame could
    // be gone by the time of the capture, and the second address would belong to Outer's caller.
    asm volatile("" ::: "memory");
    return got;
}

}  // namespace StackCrawlProbe

namespace System_StackCrawl {
namespace {

std::string Describe(uint64_t address, uint32_t* offset) {
    // Filled beforehand so that a call that writes nothing yields "stale" and not a "" that would
    // pass for an unknown address.
    char text[1024] = "stale";
    DescribeAddress(address, text, sizeof text, offset, nullptr, 0, nullptr);
    return text;
}

TEST(StackCrawlTest, DescribesCodeAddressesAsDemangledSymbolAndOffset) {
    const auto twice = reinterpret_cast<uint64_t>(&StackCrawlProbe::Twice);
    struct Case {
        const char* name;
        uint64_t address;
        const char* text;
        uint32_t offset;
    } const cases[] = {
        {"a function's first byte", twice, "StackCrawlProbe::Twice(int)", 0},
        {"inside a function", twice + 5, "StackCrawlProbe::Twice(int)", 5},
        {"a function of the C library", reinterpret_cast<uint64_t>(&getpid), "getpid", 0},
        {"no image there", 16, "", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Neither expected offset is 99, so a call that leaves the offset alone fails even where 0
        // is expected.
        uint32_t offset = 99;
        EXPECT_EQ(Describe(c.address, &offset), c.text);
        EXPECT_EQ(offset, c.offset);
    }

    char second[16] = "stale";
    int32_t integer = 7;
    // Eight bytes leave room for seven characters and the terminator, hence "StackCr".
    char text[8];
    DescribeAddress(twice, text, sizeof text, nullptr, second, sizeof second, &integer);
    EXPECT_STREQ(text, "StackCr") << "cut to the buffer";
    EXPECT_STREQ(second, "");
    EXPECT_EQ(integer, 0);
    DescribeAddress(twice, nullptr, 0, nullptr, nullptr, 0, nullptr);  // writes nothing
    char untouched[4] = "abc";
    DescribeAddress(twice, untouched, 0, nullptr, nullptr, 0, nullptr);
    EXPECT_STREQ(untouched, "abc");
}

// An image loaded after the first description is found once the loader's list has changed.
TEST(StackCrawlTest, DescribesCodeOfALibraryLoadedLater) {
    uint32_t offset = 0;
    // Describing something first makes sure an image list was already in use before the library
    // arrives; otherwise the lookup below could succeed on a first list.
    EXPECT_EQ(Describe(reinterpret_cast<uint64_t>(&StackCrawlProbe::Twice), &offset),
              "StackCrawlProbe::Twice(int)");
    // RTLD_NOLOAD returns a handle only when the library is already present, and that handle
    // counts as a reference, so it is closed before skipping.
    if (void* loaded = dlopen("libz.so.1", RTLD_NOW | RTLD_NOLOAD)) {
        dlclose(loaded);
        GTEST_SKIP() << "libz.so.1 is loaded already";
    }
    const uint64_t before = Platform::Images::ImageListGeneration();
    void* library = dlopen("libz.so.1", RTLD_NOW | RTLD_LOCAL);
    if (library == nullptr)
        GTEST_SKIP() << "no libz.so.1 to load";
    EXPECT_NE(Platform::Images::ImageListGeneration(), before);
    void* function = dlsym(library, "zlibVersion");
    ASSERT_NE(function, nullptr);
    EXPECT_EQ(Describe(reinterpret_cast<uint64_t>(function), &offset), "zlibVersion");
    EXPECT_EQ(Describe(16, &offset), "") << "an unknown address after all";
    // Unloading waits until the end because `function` points into the library's mapping.
    dlclose(library);
}

TEST(StackCrawlTest, CurrentStackStartsAtTheCallerOfTheCapture) {
    const struct {
        const char* name;
        uint32_t flags;
    } walks[] = {{"full walk", 0}, {"frame pointers only", kCaptureFramePointersOnly}};
    for (const auto& walk : walks) {
        SCOPED_TRACE(walk.name);
        uint64_t addresses[300];
        // At least three frames: Inner, Outer and the test body. The buffer of 300 is larger than
        // the 256 frames a capture walks, so it is not what limits the count.
        ASSERT_GE(StackCrawlProbe::Outer(walk.flags, addresses, 300, 0), 3u);
        uint32_t offset = 0;
        // rfind with position 0 is a prefix test, which leaves the parameter list out of the
        // comparison.
        EXPECT_EQ(Describe(addresses[0], &offset).rfind("StackCrawlProbe::Inner(", 0), 0u);
        // A return address lies after the call instruction, so it can't be the function's first
        // byte.
        EXPECT_GT(offset, 0u);
        EXPECT_EQ(Describe(addresses[1], &offset).rfind("StackCrawlProbe::Outer(", 0), 0u);

        // Skipping one frame drops Inner, so Outer moves from index 1 to index 0 and the minimum
        // falls from 3 to 2.
        const uint32_t skipped = StackCrawlProbe::Outer(walk.flags, addresses, 300, 1);
        ASSERT_GE(skipped, 2u);
        EXPECT_EQ(Describe(addresses[0], &offset).rfind("StackCrawlProbe::Outer(", 0), 0u);
        EXPECT_EQ(StackCrawlProbe::Outer(walk.flags, addresses, 1, 0), 1u);
    }
}

TEST(StackCrawlTest, DeepStacksGiveAtMostTheWalkLimit) {
    std::vector<uint64_t> addresses(300);
    // 300 nested frames of a recursive lambda would be slow to write; a fabricated chain of 300
    // frames gives the same walk.
    std::vector<uint64_t> chain(2 * 301);
    const auto code = reinterpret_cast<uint64_t>(&StackCrawlProbe::Twice);
    // Each pair is {address of the next pair, return address}. The last one, i = 299, links to
    // chain[600], which is why the vector has room for 301 pairs.
    for (size_t i = 0; i < 300; ++i) {
        chain[2 * i] = reinterpret_cast<uint64_t>(&chain[2 * (i + 1)]);
        chain[2 * i + 1] = code + i;
    }
    // Larger than the limit passed in, so the count of 256 comes from `max`, with 44 frames of the
    // chain still unvisited.
    FrameRecord frames[kMaxCaptureFrames + 50];
    EXPECT_EQ(
        WalkFramePointersFrom(reinterpret_cast<uint64_t>(chain.data()), frames, kMaxCaptureFrames),
        kMaxCaptureFrames);
    EXPECT_EQ(frames[0].pc, code);
    EXPECT_EQ(frames[0].frame, reinterpret_cast<uint64_t>(&chain[2]));
}

// Each chain is laid out in memory of its own: frame i holds {link, return address}.
TEST(StackCrawlTest, FramePointerWalkChecksEveryFrameBeforeReadingIt) {
    const uint64_t code = reinterpret_cast<uint64_t>(&StackCrawlProbe::Twice);
    std::vector<uint64_t> memory(16, 0);
    auto at = [&](size_t word) { return reinterpret_cast<uint64_t>(&memory[word]); };
    struct Case {
        const char* name;
        uint64_t lastLink;    // the link of the second frame
        uint64_t secondCode;  // the return address of the second frame
        uint32_t expected;
    } const cases[] = {
        {"chain ending in a null link", 0, code + 1, 2},
        {"link into nothing mapped", 0x10000, code + 1, 2},
        {"link not a multiple of 4", 0, code + 1, 2},
        {"return address below 4096", 0, 0x800, 1},
        {"link to unmapped memory high up", 0x7ffffffff000, code + 1, 2},
    };
    // A frame is recorded before its link is followed, so a bad link in the second frame still
    // gives 2. A bad return address rejects the frame itself: 0x800 is 2048, below 4096, and only
    // the first frame counts.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        memory[0] = at(4);
        memory[1] = code;
        // This link depends on where `memory` lies, so it can't stand in the table. The case is
        // picked by its name, and the two strings must stay identical.
        memory[4] = std::strcmp(c.name, "link not a multiple of 4") == 0 ? at(8) + 2 : c.lastLink;
        memory[5] = c.secondCode;
        FrameRecord frames[8];
        EXPECT_EQ(WalkFramePointersFrom(at(0), frames, 8), c.expected);
        EXPECT_EQ(frames[0].pc, code);
    }
    FrameRecord frames[2];
    EXPECT_EQ(WalkFramePointersFrom(4095, frames, 2), 0u) << "below 4096";
    EXPECT_EQ(WalkFramePointersFrom(at(0) + 1, frames, 2), 0u) << "not a multiple of 4";
}

TEST(StackCrawlTest, ThreadStackText) {
    std::string text;
    FormatThreadStack(&text, nullptr, 0, 3, "label");
    // One newline ends the header and three end the section, even with no frames.
    EXPECT_EQ(text, "Thread 3 label\n\n\n\n");

    const uint64_t code = reinterpret_cast<uint64_t>(&StackCrawlProbe::Twice) + 4;
    // No symbol holds 0x10, so its line stops after the address.
    const uint64_t addresses[] = {code, 0x10};
    text.clear();
    FormatThreadStack(&text, addresses, 2, 0, "0x00000001");
    char first[128];
    std::snprintf(first, sizeof first, "  0 0x%08llx StackCrawlProbe::Twice(int)+4\n",
                  static_cast<unsigned long long>(code));
    EXPECT_EQ(text, std::string("Thread 0 0x00000001\n") + first + "  1 0x00000010\n\n\n\n");
}

std::string SectionOf(const std::string& dump, const std::string& label) {
    // The newline in the search keeps a bare id from matching the same id followed by "
    // (Current)".
    const size_t begin = dump.find(label + "\n");
    if (begin == std::string::npos)
        return "";
    // The match begins at the last line's own newline, so the section comes back without it. A
    // section with no frames is the header alone, with no newline in it.
    const size_t end = dump.find("\n\n\n", begin);
    return dump.substr(begin, end == std::string::npos ? std::string::npos : end - begin);
}

__attribute__((noinline)) std::string DumpFromHere(uint32_t flags) {
    std::string dump = DumpThreads(flags, 0, 0);
    asm volatile("" ::: "memory");
    return dump;
}

TEST(StackCrawlTest, DumpShowsEveryThreadHeldOrOnlyTheCallingOne) {
    // The constructor returns only once the thread has published its id from inside Wait, so Wait
    // is already on its stack when the dump starts.
    ostv::testing::WaitingThread parker;
    char waiterLabel[32];
    std::snprintf(waiterLabel, sizeof waiterLabel, "0x%08x", parker.id());
    char ownLabel[32];
    std::snprintf(ownLabel, sizeof ownLabel, "0x%08x (Current)",
                  Platform::ThreadState::CurrentThread());

    const std::string all = DumpFromHere(kDumpSuspend);
    const std::string waiter = SectionOf(all, waiterLabel);
    EXPECT_NE(waiter.find("ostv::testing::WaitingThread::Wait()+"), std::string::npos) << all;
    const std::string own = SectionOf(all, ownLabel);
    ASSERT_NE(own.find('\n'), std::string::npos) << all;
    const std::string firstFrame = own.substr(own.find('\n') + 1);
    EXPECT_NE(firstFrame.find(" System_StackCrawl::(anonymous namespace)::DumpFromHere("),
              std::string::npos)
        << own;
    EXPECT_EQ(all.rfind("Thread 0 ", 0), 0u);

    // Without kDumpSuspend the calling thread is the only one shown, so it takes index 0.
    const std::string mine = DumpFromHere(0);
    EXPECT_EQ(mine.rfind(std::string("Thread 0 ") + ownLabel + "\n", 0), 0u) << mine;
    EXPECT_EQ(mine.find(waiterLabel + std::string("\n")), std::string::npos);
    // The waiter goes on once the dump is over: the parker's destructor joins it.
}

TEST(StackCrawlTest, PointerReadsNeverFault) {
    const uint64_t value = 0x0123456789abcdef;
    // The variable is both input and output: it holds the address to read and is then overwritten
    // with the 8 bytes found there.
    uint64_t address = reinterpret_cast<uint64_t>(&value);
    ASSERT_TRUE(ReadPointer(&address));
    EXPECT_EQ(address, value);
    address = 16;
    EXPECT_FALSE(ReadPointer(&address));
    EXPECT_EQ(address, 16u);
    EXPECT_FALSE(ReadPointer(nullptr));
}

}  // namespace
}  // namespace System_StackCrawl
