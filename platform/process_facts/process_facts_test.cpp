/*
 * Checks the facts against the test's own process, so it must run untraced, from a binary with the
 * expected name, for a user the database knows.
 */
#include "platform/process_facts/process_facts.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

namespace Platform::ProcessFacts {
namespace {

TEST(ProcessFactsTest, OwnProcessIsNamedAndNotTraced) {
    EXPECT_FALSE(IsBeingTraced());
    char name[256];
    ASSERT_TRUE(GetProcessName(getpid(), name, sizeof name));
    EXPECT_STREQ(name, "platform_process_facts_tests");
    // Eight characters and the terminator fill this exactly.
    char small[9];
    ASSERT_TRUE(GetProcessName(getpid(), small, sizeof small));
    EXPECT_STREQ(small, "platform");
    EXPECT_FALSE(GetProcessName(0x7FFFFFF0, name, sizeof name));
    EXPECT_STREQ(name, "");
    std::string user;
    EXPECT_TRUE(GetUserName(&user));
    EXPECT_FALSE(user.empty());
}

}  // namespace
}  // namespace Platform::ProcessFacts
