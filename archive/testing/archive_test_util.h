// Small helpers shared by the archive engine's tests: a fixture that starts with clean error
// state and checks that a test leaves no archive open, and readers of the error chain.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "archive/api/archive_errors.h"
#include "archive/api/archive_handles.h"
#include "core/error/error.h"

namespace Corvalen::Kovex::testing {

inline void ClearErrors() {
    Error::SetChainEnabled(1);
    Error::SetErrorChain(nullptr);
    Error::SetLastError(0);
    ZFileSetLastError(0);
}

// The newest message on the calling thread's chain, "" when there is none.
inline std::string NewestMessage() {
    const Error::ErrorEntry* head = Error::GetErrorChain();
    return head != nullptr && head->message != nullptr ? head->message : "";
}

inline int32_t NewestCode() {
    const Error::ErrorEntry* head = Error::GetErrorChain();
    return head != nullptr ? head->code : -1;
}

// Whether any entry on the chain carries exactly `message`.
inline bool ChainHasMessage(const std::string& message) {
    for (const Error::ErrorEntry* e = Error::GetErrorChain(); e != nullptr; e = e->next) {
        if (e->message != nullptr && message == e->message)
            return true;
    }
    return false;
}

// `size` bytes of content that every method compresses and that differs from position to
// position: words of a small vocabulary, runs of zero bytes and some noise, from `seed`.
inline std::string SampleContent(size_t size, uint32_t seed = 1) {
    static const char* const kWords[] = {"sector ", "archive ", "unit ",     "table ",
                                         "key ",    "stream ",  "Ostravel ", "\n"};
    std::string out;
    out.reserve(size + 16);
    uint32_t state = seed * 2654435761u + 1;
    auto next = [&state] {
        state = state * 1664525u + 1013904223u;
        return state >> 8;
    };
    while (out.size() < size) {
        const uint32_t pick = next() % 16;
        if (pick == 0)
            out.append(3 + next() % 200, '\0');
        else if (pick == 1)
            for (int i = 0; i < 8; ++i)
                out.push_back(static_cast<char>(next()));
        else
            out += kWords[pick % 8];
    }
    out.resize(size);
    return out;
}

inline uint32_t CountOpenArchives() {
    HZARCHIVE handles[kArchiveSlotCount];
    return ZFileListArchives(handles, kArchiveSlotCount);
}

class ArchiveTest : public ::testing::Test {
protected:
    void SetUp() override {
        ClearErrors();
        ASSERT_EQ(CountOpenArchives(), 0u) << "an earlier test left an archive open";
    }
    void TearDown() override {
        EXPECT_EQ(CountOpenArchives(), 0u) << "the test left an archive open";
        ClearErrors();
    }
};

}  // namespace Corvalen::Kovex::testing
