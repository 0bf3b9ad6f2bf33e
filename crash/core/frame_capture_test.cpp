/*
 * Checks frame walks, thread captures and frame text against stacks whose content is known. Walks
 * from a record run over hand-made chains in heap memory, so the exact addresses and the stopping
 * point can be compared. Walks without a record run over the test's own stack, where only symbol
 * names are predictable, so those cases search the described address for the test's name. The
 * capture of every thread uses a second, waiting thread and looks its frames up after that thread
 * has gone on.
 */
#include "crash/core/frame_capture.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "crash/stackcrawl/stack_crawl.h"
#include "crash/stackcrawl/waiting_thread_test_support.h"
#include "platform/thread_state/thread_state.h"

namespace FrameCaptureProbe {

volatile int g_sink = 0;

// Used through its address alone, as an instruction whose symbol is known in advance. Kept out of
// line, and with a volatile store, so that it stays a function with a body of its own.
__attribute__((noinline)) int Leaf(int value) {
    g_sink = value;
    return value + 1;
}

}  // namespace FrameCaptureProbe

namespace Corvalen::Debug {
namespace {

// Asks the stack crawl directly instead of DescribeFrame, so a fault in DescribeFrame cannot hide
// a wrong address from a walk.
std::string SymbolOf(uint64_t address) {
    char text[1024];
    System_StackCrawl::DescribeAddress(address, text, sizeof text, nullptr, nullptr, 0, nullptr);
    return text;
}

// A frame chain laid out in memory of its own: frame i at words 4i..4i+1 holds {link, return
// address}; links go upwards unless a case says otherwise.
struct Chain {
    // Frames lie 4 words (32 bytes) apart. The 4 spare words at the end keep the last At(4 * (i +
    // 1)) inside the vector: with 4 frames it names word 16 of 20.
    explicit Chain(int frames) : words(4 * (frames + 1), 0) {
        for (int i = 0; i < frames; ++i) {
            words[4 * i] = At(4 * (i + 1));
            words[4 * i + 1] = 0x1000 + 0x10 * static_cast<uint64_t>(i + 1);
        }
        words[4 * (frames - 1)] = 0;  // the outermost frame ends the chain
    }
    // The links are absolute addresses into `words`, so the vector must not be resized, and a
    // copied Chain would still link into the original's memory.
    uint64_t At(size_t word) const { return reinterpret_cast<uint64_t>(&words[word]); }
    // Starts at 0x1000, just before the first frame's 0x1010, so each expected value tells which
    // frame it came from. The stack pointer lies below the first frame, as on a stack that grows
    // downwards.
    ThreadRecord Record() const {
        ThreadRecord record{};
        record.instructionPointer = 0x1000;
        record.framePointer = At(0);
        record.stackPointer = At(0) - 64;
        record.threadPort = 77;
        return record;
    }
    std::vector<uint64_t> words;
};

std::vector<uint64_t> PcsOf(const ThreadRecord& record, uint32_t capacity = 50, uint32_t skip = 0) {
    std::vector<uint64_t> values(capacity);
    // Shrinks the list to the number of entries filled, so a comparison checks the count as well
    // as the values.
    values.resize(WalkReturnAddresses(values.data(), capacity, &record, skip));
    return values;
}

TEST(FrameCaptureTest, WalksFromAThreadRecordStartAtItsInstructionAndStopAtABadLink) {
    struct Case {
        const char* name;
        int frames;
        size_t brokenWord;  // the link word changed, or 0 for none
        uint64_t brokenValue;
        uint32_t skip;
        uint32_t capacity;
        std::vector<uint64_t> expected;
    };
    Chain probe(4);
    // A frame's return address is expected only if its link passes the checks. The whole chain of
    // 4 therefore ends at 0x1030: the outermost frame, with link 0, does not give its 0x1040. The
    // unmapped link is aligned and goes upwards, so its frame still gives 0x1020 and the walk ends
    // on the failed read after it; the misaligned link ends the walk one entry earlier.
    const std::vector<Case> cases = {
        {"whole chain", 4, 0, 0, 0, 50, {0x1000, 0x1010, 0x1020, 0x1030}},
        {"skip and capacity", 4, 0, 0, 1, 2, {0x1010, 0x1020}},
        {"third link points below the second", 4, 8, 0x10, 0, 50, {0x1000, 0x1010, 0x1020}},
        {"link not a multiple of 4", 4, 4, 0, 0, 50, {0x1000, 0x1010}},
        {"link into memory nothing maps", 4, 4, 0x7ffffffff000, 0, 50, {0x1000, 0x1010, 0x1020}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Chain chain(c.frames);
        // The misaligned value depends on where the chain lies, so it is worked out here: the
        // proper link, word 8, plus 2 bytes. It still goes upwards, which leaves the alignment as
        // the one reason to stop.
        if (c.brokenWord != 0)
            chain.words[c.brokenWord] = std::strcmp(c.name, "link not a multiple of 4") == 0
                                            ? chain.At(c.brokenWord + 4) + 2
                                            : c.brokenValue;
        EXPECT_EQ(PcsOf(chain.Record(), c.capacity, c.skip), c.expected);
    }

    // A chain that goes on upwards for ever is cut at 256 links.
    Chain endless(300);
    EXPECT_EQ(PcsOf(endless.Record(), 300).size(), 256u);
}

TEST(FrameCaptureTest, WalksWithoutARecordStartAtTheCallerOfTheCapture) {
    FrameEntry entries[8];
    const uint32_t count = WalkFrames(entries, 8, nullptr, 0);
    ASSERT_GE(count, 1u);
    // gtest puts the test's name into the class whose body this is, so finding it in the first
    // symbol shows that no frame of the capture itself came before the caller.
    EXPECT_NE(SymbolOf(entries[0].returnAddress).find("WalksWithoutARecordStartAtTheCaller"),
              std::string::npos)
        << SymbolOf(entries[0].returnAddress);
    EXPECT_NE(entries[0].framePointer, 0u);

    // A record without a frame pointer (code that uses the register for something else) gives
    // its instruction alone, never the stack of the thread that walks.
    ThreadRecord noFrame{};
    noFrame.instructionPointer = 0x1000;
    EXPECT_EQ(PcsOf(noFrame), std::vector<uint64_t>{0x1000});

    ThreadCapture capture{};
    EXPECT_GE(CaptureRecordThreadInto(&capture, nullptr, 0, 0), 1u);
    EXPECT_EQ(capture.threadPort, Platform::ThreadState::CurrentThread());
    EXPECT_NE(SymbolOf(capture.frames.entries[0].returnAddress).find("WalksWithoutARecord"),
              std::string::npos);
}

TEST(FrameCaptureTest, CapturesCarryTheThreadAndDescribedFramesTheirSymbols) {
    ThreadRecord record{};
    record.instructionPointer = reinterpret_cast<uint64_t>(&FrameCaptureProbe::Leaf) + 3;
    // Two frames give two entries: the record's instruction and the return address of frame 0.
    // Frame 1 has link 0 and adds none.
    Chain chain(2);
    record.framePointer = chain.At(0);
    record.threadPort = 55;

    ThreadCapture capture{};
    EXPECT_EQ(CaptureRecordThread(&capture, capture.frames.entries, &record, 0, 0), 2u);
    EXPECT_EQ(capture.threadPort, 55u);
    EXPECT_EQ(capture.frameCount, 2u);
    EXPECT_EQ(capture.frames.entries[0].returnAddress, record.instructionPointer);
    // The return address is the second word of a frame, 8 bytes above its link.
    EXPECT_EQ(capture.frames.entries[1].slot, chain.At(0) + 8);

    uint32_t port = 0;
    DescribedFrame described[4];
    ASSERT_EQ(CaptureDescribedFrames(&port, described, 4, &record, 0, 0), 2u);
    EXPECT_EQ(port, 55u);
    EXPECT_STREQ(described[0].text.symbol, "FrameCaptureProbe::Leaf(int)");
    EXPECT_EQ(described[0].text.offset, 3u);
    EXPECT_STREQ(described[0].text.module, "");

    // `described` still holds Leaf's symbol from the call before, so an empty symbol shows that
    // the text is cleared and not just left alone.
    ASSERT_EQ(CaptureSymbolizedFrames(described, 4, &record, 0, kNoDescription), 2u);
    EXPECT_STREQ(described[0].text.symbol, "") << "no description asked for";
    ASSERT_EQ(CaptureSymbolizedFrames(described, 4, &record, 0, 0), 2u);
    EXPECT_STREQ(described[0].text.symbol, "FrameCaptureProbe::Leaf(int)");

    uint64_t values[4];
    // `port` is still 55 here and must be replaced by the calling thread's.
    EXPECT_EQ(CaptureReturnAddressesOf(&port, values, 4, nullptr, 0) > 0, true);
    EXPECT_EQ(port, Platform::ThreadState::CurrentThread());
}

TEST(FrameCaptureTest, EveryThreadIsCapturedWhileHeld) {
    // Static because each array takes about 320 KB (100 captures of 50 entries of 64 bytes), too
    // much to put on a thread's stack lightly.
    static ThreadCapture captures[100];
    static ThreadCapture without[100];
    int count = 0, withoutCount = 0, one = 0;
    uint32_t parkerId = 0;
    {
        ostv::testing::WaitingThread parker(true);
        parkerId = parker.id();
        count = CaptureAllThreads(captures, 100, 0, 0);
        withoutCount = CaptureAllThreads(without, 100, parkerId, 0);
        // Borrows the last element as a list with room for one, although at least two threads
        // exist. With fewer than 100 threads the check of `without` below does not reach it.
        one = CaptureAllThreads(without + 99, 1, 0, 0);
        // The parker goes on: its destructor joins it. Its frames are described afterwards,
        // while no thread is held.
    }
    const uint32_t self = Platform::ThreadState::CurrentThread();
    bool sawParker = false, sawSelf = false;
    for (int i = 0; i < count; ++i) {
        const ThreadCapture& capture = captures[i];
        // All symbols of a thread are joined, since the waiting function may sit at any depth
        // below the system call it waits in.
        std::string symbols;
        for (uint32_t f = 0; f < capture.frameCount; ++f)
            symbols += SymbolOf(capture.frames.entries[f].returnAddress) + "\n";
        if (capture.threadPort == parkerId) {
            sawParker = true;
            EXPECT_NE(symbols.find("ostv::testing::WaitingThread::Wait()"), std::string::npos)
                << symbols;
        }
        if (capture.threadPort == self) {
            sawSelf = true;
            ASSERT_GT(capture.frameCount, 0u);
            EXPECT_NE(SymbolOf(capture.frames.entries[0].returnAddress)
                          .find("EveryThreadIsCapturedWhileHeld"),
                      std::string::npos)
                << symbols;
        }
    }
    EXPECT_TRUE(sawParker);
    EXPECT_TRUE(sawSelf);
    // Holds only if no thread starts or ends between the two captures.
    EXPECT_EQ(withoutCount, count - 1);
    for (int i = 0; i < withoutCount; ++i)
        EXPECT_NE(without[i].threadPort, parkerId);
    EXPECT_EQ(one, 1) << "never more than the room";
}

TEST(FrameCaptureTest, FrameText) {
    DescribedFrame entry{};
    entry.entry.returnAddress = 0x1234;
    char text[256];
    FormatFrameText(entry, text, sizeof text);
    // The blank after the address is written even when nothing follows it.
    EXPECT_STREQ(text, "0x1234 ");

    std::strcpy(entry.text.symbol, "main");
    entry.text.offset = 12;
    std::strcpy(entry.text.module, "app");
    entry.text.line = 40;
    FormatFrameText(entry, text, sizeof text);
    // Two blanks: one after the address, one before the symbol, with the empty tag between them.
    EXPECT_STREQ(text, "0x1234  main+12 (app,40)");

    entry.entry.verbose = 1;
    entry.entry.arguments[0] = 0x10;
    entry.entry.arguments[3] = 0x20;
    std::strcpy(entry.text.tag, "T");
    FormatFrameText(entry, text, sizeof text);
    // A zero argument appears as "(nil)", which is how glibc prints a null "%p".
    EXPECT_STREQ(text, "0x1234 T main+12 (0x10,(nil),(nil),0x20) (app,40)");

    // Room for 8 leaves 7 characters and the terminator, so the cut falls just before the tag.
    FormatFrameText(entry, text, 8);
    EXPECT_STREQ(text, "0x1234 ");

    FrameText described{};
    std::strcpy(described.symbol, "stale");
    DescribeFrame(&described, reinterpret_cast<uint64_t>(&FrameCaptureProbe::Leaf), kNoDescription);
    EXPECT_STREQ(described.symbol, "");
    DescribeFrame(&described, reinterpret_cast<uint64_t>(&FrameCaptureProbe::Leaf), 0);
    EXPECT_STREQ(described.symbol, "FrameCaptureProbe::Leaf(int)");

    FrameList list;
    // Filled with ones first, so the zero in the last entry can only come from InitFrameList.
    std::memset(&list, 0xFF, sizeof list);
    InitFrameList(&list);
    EXPECT_EQ(list.entries[49].returnAddress, 0u);
}

}  // namespace
}  // namespace Corvalen::Debug
