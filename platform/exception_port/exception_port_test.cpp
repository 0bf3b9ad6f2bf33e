#include "platform/exception_port/exception_port.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <thread>

namespace Platform::ExceptionPort {
namespace {

// A page that faults until a routine lets it be read.
struct GuardedPage {
    GuardedPage() {
        page = static_cast<volatile int*>(
            mmap(nullptr, 4096, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
    }
    void Guard() { mprotect(const_cast<int*>(page), 4096, PROT_NONE); }
    void Open() { mprotect(const_cast<int*>(page), 4096, PROT_READ | PROT_WRITE); }
    volatile int* page;
};

GuardedPage* g_page = nullptr;
std::atomic<int> g_raisedOn[2];
std::atomic<int> g_lastType{0};

int RaiseOnFirst(const Message& message) {
    g_lastType = message.type;
    ++g_raisedOn[0];
    g_page->Open();
    return kSuccess;
}

int RaiseOnSecond(const Message& message) {
    g_lastType = message.type;
    ++g_raisedOn[1];
    g_page->Open();
    return kSuccess;
}

void StartServer(PortId port) {
    std::thread([port] { ServePort(port); }).detach();
}

// Each case ends its own process (the fault handlers it installs stay for the process's life).
class ExceptionPortTest : public ::testing::Test {
protected:
    void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

TEST_F(ExceptionPortTest, FaultsGoToTheLatestTaskPortAndResumeOnSuccess) {
    auto run = [] {
        GuardedPage page;
        g_page = &page;
        const PortId first = CreatePort(RaiseOnFirst, nullptr);
        const PortId second = CreatePort(RaiseOnSecond, nullptr);
        if (first == kNoPort || second == kNoPort || first == second)
            _exit(10);
        StartServer(first);
        StartServer(second);
        if (SetTaskPort(kNoPort) || !SetTaskPort(first))
            _exit(11);
        page.page[0] = 1;  // faults; the routine opens the page and the write is made again
        if (g_raisedOn[0] != 1 || g_raisedOn[1] != 0 || page.page[0] != 1 ||
            g_lastType != kBadAccess)
            _exit(12);
        page.Guard();
        if (!SetTaskPort(second))
            _exit(13);
        page.page[1] = 2;
        if (g_raisedOn[0] != 1 || g_raisedOn[1] != 1 || page.page[1] != 2)
            _exit(14);
        _exit(0);
    };
    EXPECT_EXIT(run(), ::testing::ExitedWithCode(0), "");
}

void FallBack(int, siginfo_t*, void*) {
    _exit(42);
}

// The routine itself faults: its own port could only take that fault if another thread served
// it, so the fault goes to the fallback at once instead of waiting for an answer that cannot come.
int FaultInTheRoutine(const Message&) {
    g_page->page[0] = 1;
    return kSuccess;
}

TEST_F(ExceptionPortTest, AFaultOnThePortsOnlyServerGoesToItsFallback) {
    auto run = [] {
        GuardedPage page;
        g_page = &page;
        const PortId port = CreatePort(FaultInTheRoutine, FallBack);
        StartServer(port);
        if (!SetTaskPort(port))
            _exit(10);
        page.page[1] = 1;
        _exit(11);
    };
    EXPECT_EXIT(run(), ::testing::ExitedWithCode(42), "");
}

TEST(AlternateStackTest, MadeForTheThreadAndGivenBackWithWhatWasThereBefore) {
    std::thread([] {
        stack_t before;
        ASSERT_EQ(sigaltstack(nullptr, &before), 0);
        // A stack too small to take a fault is replaced and comes back afterwards.
        void* small =
            mmap(nullptr, 8192, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        stack_t tiny{small, 0, 8192};
        ASSERT_EQ(sigaltstack(&tiny, nullptr), 0);

        ASSERT_TRUE(EnsureAlternateStack());
        stack_t made;
        ASSERT_EQ(sigaltstack(nullptr, &made), 0);
        EXPECT_EQ(made.ss_flags & SS_DISABLE, 0);
        EXPECT_GE(made.ss_size, 64u * 1024);
        ASSERT_TRUE(EnsureAlternateStack());
        stack_t again;
        ASSERT_EQ(sigaltstack(nullptr, &again), 0);
        EXPECT_EQ(again.ss_sp, made.ss_sp) << "a thread that has one keeps it";

        ReleaseAlternateStack();
        stack_t after;
        ASSERT_EQ(sigaltstack(nullptr, &after), 0);
        EXPECT_EQ(after.ss_sp, small);
        EXPECT_EQ(after.ss_size, 8192u);
        ReleaseAlternateStack();  // nothing more to give back
        ASSERT_EQ(sigaltstack(nullptr, &after), 0);
        EXPECT_EQ(after.ss_sp, small);

        ASSERT_EQ(sigaltstack(&before, nullptr), 0);
        munmap(small, 8192);
    }).join();
}

}  // namespace
}  // namespace Platform::ExceptionPort
