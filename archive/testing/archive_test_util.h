// Small helpers shared by the archive engine's tests: a fixture that starts with clean error
// state and checks that a test leaves no archive open, and readers of the error chain.
#pragma once

#include <gtest/gtest.h>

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
