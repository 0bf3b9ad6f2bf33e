/*
 * Checks the dump text and the frame collection behind it. The first tests feed hand-made records
 * to the formatters and compare whole strings; the later ones work on the running process, with a
 * deep recursion, a second thread stopped while it waits, and the list of loaded images. The tests
 * on real frames and modules refresh the image snapshot first, since symbols and modules are
 * looked up in it.
 */
#include "crash/dump/crash_dumps.h"

#include <gtest/gtest.h>
#include <pthread.h>

#include <condition_variable>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

void Collect(void* context, const char* text) {
    *static_cast<std::string*>(context) += text;
}

// The padding is 36 minus the identifier's length: 26 blanks for ten characters, 35 for one, 36
// for none.
TEST(CrashDumpsTest, FrameLinesPadTheIdentifierToThirtySixColumns) {
    struct Case {
        const char* name;
        const char* identifier;
        const char* symbol;
        uint64_t offset;
        std::string expected;
    } const cases[] = {
        {"ten-character identifier", "libfoo.so1", "Foo::Bar()", 12,
         "  7 0x00000000DEADBEEF \"libfoo.so1\"" + std::string(26, ' ') + " Foo::Bar() + 12"},
        {"no identifier, no symbol", "", "", 0, "  7 0x00000000DEADBEEF" + std::string(36, ' ')},
        {"offset 0 is not shown", "x", "main", 0,
         "  7 0x00000000DEADBEEF \"x\"" + std::string(35, ' ') + " main"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        AddressInfo info{};
        std::strcpy(info.bundleIdentifier, c.identifier);
        std::strcpy(info.symbol, c.symbol);
        info.offset = c.offset;
        char line[512];
        FormatFrameLine(line, sizeof line, 0xDEADBEEF, 7, info);
        EXPECT_EQ(line, c.expected);
    }
}

TEST(CrashDumpsTest, ModuleLineShowsRangeIdentifierVersionUuidAndPath) {
    ModuleInfo module{};
    module.header = 0x1000;
    module.textSize = 0x200;
    std::strcpy(module.version, "6.0.30");
    std::strcpy(module.bundleIdentifier, "libstdc++.so.6");
    std::strcpy(module.path, "/usr/lib/libstdc++.so.6");
    // i * 17 gives 0x00, 0x11 up to 0xFF, so each byte prints as its own digit twice and a swapped
    // or lost byte shows.
    for (int i = 0; i < 16; ++i)
        module.uuid[i] = static_cast<uint8_t>(i * 17);
    char line[512];
    FormatModuleLine(line, sizeof line, module);
    EXPECT_EQ(std::string(line), "0x0000000000001000 - 0x00000000000011FF \"libstdc++.so.6\"" +
                                     std::string(22, ' ') + " (6.0.30)" + std::string(5, ' ') +
                                     " <00112233-4455-6677-8899-AABBCCDDEEFF> "
                                     "\"/usr/lib/libstdc++.so.6\"");
}

TEST(CrashDumpsTest, ThreadStackMarksSkippedFramesAndHeaderWithoutName) {
    // The first value is the pc and the last the frame index. The jump from 1 to 5 must give the
    // line for 3 skipped frames, and such low addresses resolve to no image or symbol, leaving
    // blanks.
    const StackFrame frames[] = {{0x10, 0, 0, 0}, {0x20, 0, 0, 1}, {0x30, 0, 0, 5}};
    std::string text;
    DumpThreadStack(0, frames, 3, Collect, &text, false);
    const std::string blanks(36, ' ');
    EXPECT_EQ(text,
              "Thread 0x00000000\n"
              "  0 0x0000000000000010" +
                  blanks +
                  "\n"
                  "  1 0x0000000000000020" +
                  blanks +
                  "\n"
                  "...<skipped 3 frames>...\n"
                  "  5 0x0000000000000030" +
                  blanks + "\n");
    text.clear();
    DumpThread(0, Collect, &text, 0, false);
    EXPECT_EQ(text, "") << "nothing for thread 0";
}

// Adds depth + 1 frames of its own and walks the stack at the bottom, first with room for 1024
// frames to learn the total, then with the caller's capacity. Both walks start at the same depth,
// so their indexes compare.
__attribute__((noinline)) uint32_t Recurse(int depth, StackFrame* frames, uint32_t capacity,
                                           uint32_t* total) {
    if (depth > 0) {
        const uint32_t count = Recurse(depth - 1, frames, capacity, total);
        asm volatile("" ::: "memory");  // no tail call: every level keeps its frame
        return count;
    }
    StackFrame all[1024];
    *total = CollectFrames(Platform::ThreadState::CurrentThread(), 0, all, 1024);
    return CollectFrames(Platform::ThreadState::CurrentThread(), 0, frames, capacity);
}

TEST(CrashDumpsTest, FullFrameArrayKeepsTheInnermostAndTheOutermostFrames) {
    RefreshImages();
    StackFrame frames[50];
    uint32_t total = 0;
    const uint32_t count = Recurse(120, frames, 50, &total);
    ASSERT_EQ(count, 50u);
    ASSERT_GT(total, 120u);
    for (uint32_t i = 0; i < 13; ++i)
        EXPECT_EQ(frames[i].index, i);
    // A full array keeps the 13 innermost frames and fills the other 37 places from the outer end:
    // with a total of 200, frames[13] has index 163 and frames[49] has 199.
    for (uint32_t i = 13; i < 50; ++i)
        EXPECT_EQ(frames[i].index, total - 50 + i) << i;
    char name[512];
    // frames[1].pc is a return address; one byte less lies within the call in the Recurse level
    // above.
    GetSymbolName(frames[1].pc - 1, name, sizeof name, true);
    EXPECT_NE(std::string(name).find("Recurse"), std::string::npos) << name;
    EXPECT_EQ(CollectFrames(0, 0, frames, 50), 0u);
    EXPECT_EQ(CollectFrames(Platform::ThreadState::CurrentThread(), 0, frames, 0), 0u);
}

// A thread parked where it waits can be dumped with its frames and registers.
TEST(CrashDumpsTest, ParkedThreadShowsItsFramesAndRegisters) {
    ASSERT_TRUE(Platform::ThreadState::Prepare());
    RefreshImages();
    std::mutex lock;
    std::condition_variable changed;
    bool started = false, done = false;
    Platform::ThreadState::ThreadId id = 0;
    std::thread waiter([&] {
        pthread_setname_np(pthread_self(), "dump-waiter");
        // The id is written under the lock before started is set, so the test thread reads it only
        // once it is valid.
        std::unique_lock<std::mutex> hold(lock);
        id = Platform::ThreadState::CurrentThread();
        started = true;
        changed.notify_all();
        changed.wait(hold, [&] { return done; });
    });
    {
        std::unique_lock<std::mutex> hold(lock);
        changed.wait(hold, [&] { return started; });
    }
    Platform::ThreadState::ParkedSet parked{};
    ASSERT_TRUE(Platform::ThreadState::SuspendThread(id, 5000, &parked));
    // All text that needs the thread stopped is gathered before it is resumed; the checks come
    // after the join.
    std::string text;
    DumpThread(id, Collect, &text, 0, true);
    std::string registers;
    DumpRegisters(id, Collect, &registers);
    std::string all;
    DumpAllThreads(Collect, &all, 0);
    Platform::ThreadState::ResumeThreads(&parked);
    {
        std::lock_guard<std::mutex> hold(lock);
        done = true;
    }
    changed.notify_all();
    waiter.join();

    char header[64];
    std::snprintf(header, sizeof header, "Thread 0x%08X \"dump-waiter\"\n", id);
    EXPECT_EQ(text.rfind(header, 0), 0u) << text;
    // The waiter runs a lambda of this test, whose symbol carries the test's name.
    EXPECT_NE(text.find("ParkedThreadShowsItsFramesAndRegisters"), std::string::npos) << text;
    EXPECT_NE(text.find("\nModules\n0x"), std::string::npos) << text;
    EXPECT_EQ(registers.rfind("       rax : 0x", 0), 0u) << registers;
    EXPECT_NE(registers.find("\n       rip : 0x"), std::string::npos);
    EXPECT_NE(registers.find("     mxcsr : 0x"), std::string::npos);
    EXPECT_NE(registers.find("      xmm0 : 0x"), std::string::npos);
    EXPECT_NE(all.find(header), std::string::npos) << all;
}

TEST(CrashDumpsTest, ModuleListHoldsTheProgramWithItsBuildId) {
    RefreshImages();
    std::string text;
    DumpModules(Collect, &text);
    EXPECT_NE(text.find("\"crash_dump_tests\""), std::string::npos) << text;
    EXPECT_NE(text.find("\"libc.so.6\""), std::string::npos) << text;
    // The pattern takes in the slash that opens a path, so an all-zero id counts only for images
    // with an absolute path.
    EXPECT_EQ(text.find("<00000000-0000-0000-0000-000000000000> \"/"), std::string::npos)
        << "every image file has a build id: " << text;
}

}  // namespace
