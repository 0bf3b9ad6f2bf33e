/*
 * Google Test cases for the per-thread error record and its chain, driven through the public
 * calls. The fixture resets the record around each test, so expected depths start from 0. Tests
 * about isolation or thread end start their own threads and join them before checking results.
 * Freeing is not asserted directly: the tests replace, drop and abandon chains so that a sanitizer
 * build can report a leak or a bad access.
 */
#include "core/error/error.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "core/format/printf.h"

namespace Corvalen::Error {
namespace {

// Every test starts and ends with a clean record on the test's thread and the chain switch on.
class ErrorTest : public ::testing::Test {
protected:
    void SetUp() override { Reset(); }
    void TearDown() override { Reset(); }
    // Clearing works even with the switch off, since SetErrorChain does not consult it. The switch
    // is process-wide and the record lives as long as the thread, so without this reset both would
    // carry over into the next test.
    static void Reset() {
        SetChainEnabled(1);
        SetErrorChain(nullptr);
        SetLastError(ERROR_NONE);
        SetSavedOsError(0);
    }
};

int ChainLength(const ErrorEntry* head) {
    int count = 0;
    for (; head != nullptr; head = head->next) {
        ++count;
    }
    return count;
}

const ErrorEntry* Oldest(const ErrorEntry* head) {
    while (head != nullptr && head->next != nullptr) {
        head = head->next;
    }
    return head;
}

// A core-style call that fails the way every core function does.
bool OpenForReading(const char* path) {
    const int fd = ::open(path, O_RDONLY);
    if (fd < 0) {
        // Must come before any other library call, which could overwrite errno. It only reads
        // errno, so the next line still sees the value left by open.
        SaveOsError();
        SetLastError(ERROR_OS_BASE + errno);
        char message[String::kPrintfCapacity];
        String::Printf(message, "OpenForReading - open failed - %s", path);
        Push(GetLastError(), message, CATEGORY_FILE);
        return false;
    }
    ::close(fd);
    return true;
}

TEST_F(ErrorTest, FailingCallSetsOsErrorPlus100AndPushesItsText) {
    const std::string missing =
        (std::filesystem::temp_directory_path() / "ostv-error-test-missing-file-xyz").string();
    std::filesystem::remove(missing);

    // A different code is set beforehand, so the 102 below can only come from the failing call.
    SetLastError(ERROR_INVALID);
    EXPECT_FALSE(OpenForReading(missing.c_str()));
    EXPECT_EQ(GetLastError(), 100 + ENOENT);
    EXPECT_EQ(GetLastError(), 102);
    EXPECT_EQ(GetSavedOsError(), ENOENT);
    EXPECT_EQ(GetErrorState()->code, 102);
    ASSERT_NE(GetErrorChain(), nullptr);
    EXPECT_EQ(std::string(GetEntryText(GetErrorChain())),
              "[0] err=102 text=OpenForReading - open failed - " + missing + "\n");
    EXPECT_TRUE(VisitByCategoryAndCode(GetErrorChain(), CATEGORY_FILE, 102, nullptr, nullptr));

    // Success leaves the code in place.
    EXPECT_TRUE(OpenForReading("/dev/null"));
    EXPECT_EQ(GetLastError(), 102);
}

TEST_F(ErrorTest, FreshThreadStartsClean) {
    SetLastError(ERROR_NOT_FOUND);
    Push(ERROR_NOT_FOUND, "main thread", CATEGORY_FILE);

    // Start values differ from the expected ones, so the checks fail if the thread body does not
    // store its results.
    int code = -1, saved = -1;
    bool chain_empty = false, state_ok = false;
    std::thread([&] {
        ErrorState* state = GetErrorState();
        state_ok = state != nullptr && state->code == 0 && state->saved_os_error == 0 &&
                   state->chain == nullptr;
        code = GetLastError();
        saved = GetSavedOsError();
        chain_empty = GetErrorChain() == nullptr;
    }).join();
    EXPECT_TRUE(state_ok);
    EXPECT_EQ(code, 0);
    EXPECT_EQ(saved, 0);
    EXPECT_TRUE(chain_empty);
}

TEST_F(ErrorTest, ValuesSetOnOneThreadAreNotSeenByAnother) {
    SetLastError(ERROR_WRITE_FAILED);
    SetSavedOsError(28);
    Push(ERROR_WRITE_FAILED, "main", CATEGORY_FILE);
    ErrorEntry* main_head = GetErrorChain();

    // Each worker sets its own values, reads them back, and ends with a chain left in place
    // (freed at thread end: the ASan build's leak check watches that).
    constexpr int kThreads = 4;
    // Sized before the threads start, so each worker writes only its own element and needs no
    // lock; the elements are read after the joins.
    std::vector<int> seen_codes(kThreads, -1);
    std::vector<std::string> seen_texts(kThreads);
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; ++i) {
        threads.emplace_back([i, &seen_codes, &seen_texts] {
            SetLastError(200 + i);
            // Twenty pushes pass the limit of 16, so the line read back has depth 19 although only
            // 16 entries remain.
            for (int n = 0; n < 20; ++n) {
                Push(200 + i, ("worker " + std::to_string(i)).c_str(), CATEGORY_URL);
            }
            seen_codes[i] = GetLastError();
            const char* text = GetEntryText(GetErrorChain());
            seen_texts[i] = std::string(text, std::strchr(text, '\n'));
        });
    }
    for (auto& thread : threads) {
        thread.join();
    }
    for (int i = 0; i < kThreads; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(seen_codes[i], 200 + i);
        EXPECT_EQ(seen_texts[i],
                  "[19] err=" + std::to_string(200 + i) + " text=worker " + std::to_string(i));
    }
    EXPECT_EQ(GetLastError(), ERROR_WRITE_FAILED);
    EXPECT_EQ(GetSavedOsError(), 28);
    EXPECT_EQ(GetErrorChain(), main_head);
    EXPECT_EQ(ChainLength(main_head), 1);
    EXPECT_STREQ(GetEntryText(main_head), "[0] err=6 text=main\n");
}

TEST_F(ErrorTest, EachEntryPrefixesItsLineToThePreviousText) {
    Push(ERROR_NOT_FOUND, "M", CATEGORY_FILE);
    EXPECT_STREQ(GetEntryText(GetErrorChain()), "[0] err=2 text=M\n");
    Push(ERROR_OPEN_FAILED, "N", CATEGORY_ARCHIVE);
    const ErrorEntry* head = GetErrorChain();
    EXPECT_STREQ(GetEntryText(head), "[1] err=4 text=N\n[0] err=2 text=M\n");
    EXPECT_EQ(head->depth, 1);
    EXPECT_EQ(head->code, ERROR_OPEN_FAILED);
    EXPECT_EQ(head->category, CATEGORY_ARCHIVE);
    EXPECT_STREQ(head->message, "N");
    ASSERT_NE(head->next, nullptr);
    // The earlier entry now lives in the second allocation, its depth and strings moved over
    // intact by the swap.
    EXPECT_EQ(head->next->depth, 0);
    EXPECT_STREQ(head->next->message, "M");
    EXPECT_EQ(head->next->next, nullptr);
    // Push changes no code.
    EXPECT_EQ(GetLastError(), ERROR_NONE);
}

TEST_F(ErrorTest, HeadKeepsItsIdentityAcrossPushes) {
    Push(1, "first", CATEGORY_FILE);
    ErrorEntry* held = GetErrorChain();
    Push(2, "second", CATEGORY_FILE);
    EXPECT_EQ(GetErrorChain(), held);
    // The pointer was taken when code 1 was newest, yet it reads code 2: the push exchanges
    // contents between the two allocations and leaves the head's address alone.
    EXPECT_EQ(held->code, 2);
    EXPECT_EQ(held->next->code, 1);
}

TEST_F(ErrorTest, ChainKeepsTheNewest16Entries) {
    ErrorEntry* held = nullptr;
    for (int i = 0; i < 16; ++i) {
        Push(1000 + i, ("push " + std::to_string(i)).c_str(), CATEGORY_FILE);
        held = held == nullptr ? GetErrorChain() : held;
    }
    EXPECT_EQ(ChainLength(GetErrorChain()), 16);
    EXPECT_EQ(Oldest(GetErrorChain())->depth, 0);

    // The 17th push drops the oldest entry.
    Push(1016, "push 16", CATEGORY_FILE);
    ErrorEntry* head = GetErrorChain();
    EXPECT_EQ(head, held);
    EXPECT_EQ(ChainLength(head), 16);
    EXPECT_EQ(head->depth, 16);
    EXPECT_EQ(head->code, 1016);
    EXPECT_EQ(Oldest(head)->depth, 1);
    EXPECT_EQ(Oldest(head)->code, 1001);
    // Looks at entry codes only; the first push's line is still part of the newer texts.
    EXPECT_FALSE(HasCode(head, 1000));
    int expected_depth = 16;
    for (const ErrorEntry* e = head; e != nullptr; e = e->next, --expected_depth) {
        EXPECT_EQ(e->depth, expected_depth);
        EXPECT_EQ(e->code, 1000 + expected_depth);
    }

    // And so on: depth keeps growing, the count stays.
    for (int i = 17; i < 40; ++i) {
        Push(1000 + i, "more", CATEGORY_FILE);
    }
    EXPECT_EQ(ChainLength(GetErrorChain()), 16);
    // Forty pushes end at depth 39, and the 16 entries kept reach down to 39 - 15 = 24.
    EXPECT_EQ(GetErrorChain()->depth, 39);
    EXPECT_EQ(Oldest(GetErrorChain())->depth, 24);
}

TEST_F(ErrorTest, SwitchOffStopsPushingButNotTheCode) {
    Push(ERROR_NOT_FOUND, "kept", CATEGORY_FILE);
    ErrorEntry* before = GetErrorChain();
    SetChainEnabled(0);
    // PushEntry returns null and Push then leaves the chain as it is, so the result is 0 just as
    // for a successful push.
    EXPECT_EQ(Push(ERROR_OPEN_FAILED, "dropped", CATEGORY_FILE), 0);
    EXPECT_EQ(GetErrorChain(), before);
    EXPECT_EQ(ChainLength(before), 1);
    EXPECT_STREQ(GetEntryText(before), "[0] err=2 text=kept\n");
    EXPECT_EQ(PushEntry(nullptr, 1, "x", 1), nullptr);
    EXPECT_EQ(PushEntry(before, 1, "x", 1), nullptr);
    SetLastError(ERROR_RANGE);
    SaveOsError();
    EXPECT_EQ(GetLastError(), ERROR_RANGE);

    SetChainEnabled(7);  // any non-zero value is on
    EXPECT_EQ(Push(ERROR_OPEN_FAILED, "again", CATEGORY_FILE), 0);
    EXPECT_EQ(ChainLength(GetErrorChain()), 2);
}

TEST_F(ErrorTest, MessageLengthsAndTheTextLimit) {
    struct Case {
        const char* name;
        size_t message_length;
        int pushes_before;  // of short messages, to give a previous text
    };
    // The buffer size is message plus previous text plus 101, capped at 4096: 1900 gives 2001 on
    // the stack, 2500 gives 2601 on the heap, and 5000 is capped and cut. In the last case three
    // short lines of 17 characters bring the size to 4152, which is capped, yet the text needs
    // only 15 + 4000 + 1 + 51 = 4067 characters and is not cut.
    const Case cases[] = {
        {"empty", 0, 0},
        {"stack sized", 1900, 0},
        {"heap sized, fits", 2500, 0},
        {"5000 characters are cut", 5000, 0},
        {"long over a previous text", 4000, 3},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Restarts the depth at 0, so the entry under test has a depth equal to pushes_before.
        SetErrorChain(nullptr);
        std::string previous;
        for (int i = 0; i < c.pushes_before; ++i) {
            Push(5, "p", CATEGORY_FILE);
        }
        previous = GetEntryText(GetErrorChain());
        const std::string message(c.message_length, 'x');
        Push(9, message.c_str(), CATEGORY_FILE);
        const ErrorEntry* head = GetErrorChain();
        std::string full =
            "[" + std::to_string(c.pushes_before) + "] err=9 text=" + message + "\n" + previous;
        if (full.size() > 4095) {
            full.resize(4095);
        }
        EXPECT_EQ(std::string(head->text), full);
        // Only the text is limited; the message copy keeps all 5000 characters.
        EXPECT_EQ(std::string(head->message), message);
    }
    SetErrorChain(nullptr);
    Push(9, std::string(5000, 'y').c_str(), CATEGORY_FILE);
    EXPECT_EQ(std::strlen(GetEntryText(GetErrorChain())), 4095u);
}

TEST_F(ErrorTest, NullMessageIsEmpty) {
    // Push replaces the null itself; the direct PushEntry call below exercises the second check.
    Push(ERROR_INVALID, nullptr, CATEGORY_FILE);
    const ErrorEntry* head = GetErrorChain();
    ASSERT_NE(head, nullptr);
    EXPECT_STREQ(head->message, "");
    EXPECT_STREQ(head->text, "[0] err=8 text=\n");
    ErrorEntry* own = PushEntry(nullptr, 3, nullptr, 2);
    ASSERT_NE(own, nullptr);
    EXPECT_STREQ(own->message, "");
    // This chain was never installed on the thread, so the fixture's reset would not free it.
    FreeChain(own);
}

TEST_F(ErrorTest, MessagesAreNotFormats) {
    // The message is an argument to %s, so its percent signs are copied as they are. Used as the
    // format itself, %s and %n would fetch arguments that were not passed.
    Push(4, "100%I64d %s %n", CATEGORY_FILE);
    EXPECT_STREQ(GetEntryText(GetErrorChain()), "[0] err=4 text=100%I64d %s %n\n");
}

// Stores depths rather than pointers, so the visiting order can be compared with a plain list.
// Returning false shows that the walk goes on regardless.
bool CountVisit(ErrorEntry* entry, void* user) {
    static_cast<std::vector<int>*>(user)->push_back(entry->depth);
    return false;  // ignored
}

TEST_F(ErrorTest, VisitAndCollectMatchNewestFirst) {
    // depth: code/category   0: 2/1   1: 4/1   2: 2/4   3: 4/20   4: 2/1
    const int pushes[][2] = {{2, 1}, {4, 1}, {2, 4}, {4, 20}, {2, 1}};
    // Each push's index becomes its depth, since the chain starts empty and stays under 16
    // entries.
    for (const auto& p : pushes) {
        Push(p[0], "e", p[1]);
    }
    ErrorEntry* head = GetErrorChain();

    // A field that the kind does not use is 0 and is not passed on. Category 1 with code 4 picks
    // depth 1 alone: depth 3 has the code but category 20, and depth 0 has the category but code
    // 2.
    struct Case {
        const char* name;
        int kind;  // 0 code, 1 category, 2 both
        int category;
        int code;
        std::vector<int> depths;
    };
    const Case cases[] = {
        {"code 2", 0, 0, 2, {4, 2, 0}},      {"code 4", 0, 0, 4, {3, 1}},
        {"code absent", 0, 0, 99, {}},       {"category 1", 1, 1, 0, {4, 1, 0}},
        {"category 20", 1, 20, 0, {3}},      {"category absent", 1, 21, 0, {}},
        {"category 1 code 4", 2, 1, 4, {1}}, {"category 4 code 2", 2, 4, 2, {2}},
        {"category 1 code 9", 2, 1, 9, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const bool want = !c.depths.empty();
        std::vector<int> visited;
        std::vector<ErrorEntry*> collected;
        bool visit = false, bare = false, collect = false;
        switch (c.kind) {
            case 0:
                visit = VisitByCode(head, c.code, CountVisit, &visited);
                bare = VisitByCode(head, c.code, nullptr, nullptr);
                collect = CollectByCode(head, c.code, collected);
                EXPECT_EQ(HasCode(head, c.code), want);
                break;
            case 1:
                visit = VisitByCategory(head, c.category, CountVisit, &visited);
                bare = VisitByCategory(head, c.category, nullptr, nullptr);
                collect = CollectByCategory(head, c.category, collected);
                break;
            default:
                visit = VisitByCategoryAndCode(head, c.category, c.code, CountVisit, &visited);
                bare = VisitByCategoryAndCode(head, c.category, c.code, nullptr, nullptr);
                collect = CollectByCategoryAndCode(head, c.category, c.code, collected);
                break;
        }
        EXPECT_EQ(visit, want);
        EXPECT_EQ(bare, want);
        EXPECT_EQ(collect, want);
        EXPECT_EQ(visited, c.depths);
        std::vector<int> collected_depths;
        for (ErrorEntry* e : collected) {
            collected_depths.push_back(e->depth);
        }
        EXPECT_EQ(collected_depths, c.depths);
    }

    // The null already in the vector must survive, which shows that collecting appends rather than
    // replaces.
    std::vector<ErrorEntry*> appended{nullptr};
    EXPECT_TRUE(CollectEntry(head, &appended));
    EXPECT_EQ(appended.size(), 2u);
    EXPECT_EQ(appended[1], head);

    EXPECT_FALSE(HasCode(nullptr, 0));
    EXPECT_FALSE(VisitByCode(nullptr, 0, nullptr, nullptr));
    EXPECT_STREQ(GetEntryText(nullptr), "");
}

TEST_F(ErrorTest, SetErrorChainFreesWhatItReplaces) {
    for (int i = 0; i < 5; ++i) {
        Push(i, "a", CATEGORY_FILE);
    }
    ErrorEntry* head = GetErrorChain();
    SetErrorChain(head);  // the same head: nothing freed
    EXPECT_EQ(ChainLength(GetErrorChain()), 5);

    // A chain built apart from the thread's, then installed: the old one is freed.
    ErrorEntry* other = PushEntry(nullptr, 70, "other", CATEGORY_URL);
    // With a non-null head the return value is that same pointer, so other->next is now the entry
    // with code 70.
    other = PushEntry(other, 71, "other 2", CATEGORY_URL);
    SetErrorChain(other);
    EXPECT_EQ(GetErrorChain(), other);
    EXPECT_EQ(ChainLength(other), 2);

    // An older entry of the current chain as the new head keeps that tail alive.
    ErrorEntry* tail = other->next;
    // Frees only the entry with code 71, so other dangles from here on and only tail may be used.
    SetErrorChain(tail);
    EXPECT_EQ(GetErrorChain(), tail);
    EXPECT_EQ(tail->code, 70);
    EXPECT_STREQ(GetEntryText(tail), "[0] err=70 text=other\n");

    SetErrorChain(nullptr);
    EXPECT_EQ(GetErrorChain(), nullptr);
    FreeChain(nullptr);
}

// Pushes from a thread-local object's destructor, i.e. while the thread is ending.
struct PushAtThreadEnd {
    bool armed = false;
    ~PushAtThreadEnd() {
        if (armed) {
            Push(ERROR_INVALID, "from a thread-exit destructor", CATEGORY_FILE);
            // Works even this late, because the record has no destructor that could have run
            // already.
            SetLastError(ERROR_INVALID);
        }
    }
};
thread_local PushAtThreadEnd t_push_at_end;

// Thread-local objects are destroyed in reverse order of construction, so the order of the two
// statements in each thread decides which destructor runs first. ChainReaper is constructed by the
// thread's first push that keeps a chain.
TEST_F(ErrorTest, PushesDuringThreadEndDoNotLeakOrCrash) {
    // Made before the thread's first push: its destructor runs after the chain was reaped.
    std::thread([] {
        // When the late push arrives, the chain has been freed and chain_reaped is set, so
        // SetErrorChain frees the new entry at once.
        t_push_at_end.armed = true;
        Push(1, "before", CATEGORY_FILE);
    }).join();
    // Made after the first push: its destructor runs before the chain is reaped.
    std::thread([] {
        Push(1, "before", CATEGORY_FILE);
        // Here the late push still lands on the live chain, giving two entries that the reaper
        // then frees together.
        t_push_at_end.armed = true;
    }).join();
    // The ASan build's leak check at exit is the real assertion.
    SUCCEED();
}

}  // namespace
}  // namespace Corvalen::Error
