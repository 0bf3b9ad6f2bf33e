/*
 * Checks GetMachineName against a direct gethostname call, then against names planted through
 * SetMachineNameForTesting. The override is shared by the whole process and lasts until switched
 * off, so the second test ends by doing that and confirming that the system answers again.
 */
#include "platform/machine_name/machine_name.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

namespace Platform::MachineName {
namespace {

TEST(MachineNameTest, AnswersTheHostName) {
    // Zero-filled and read with one byte held back, so even a cut name stays terminated.
    char expected[257] = {};
    ASSERT_EQ(gethostname(expected, sizeof expected - 1), 0);
    std::string name = "untouched";
    if (expected[0] == '\0') {
        EXPECT_FALSE(GetMachineName(&name));
        EXPECT_EQ(name, "untouched");
    } else {
        ASSERT_TRUE(GetMachineName(&name));
        EXPECT_EQ(name, expected);
    }
    EXPECT_FALSE(GetMachineName(nullptr));
}

TEST(MachineNameTest, SeamStandsInForTheSystem) {
    struct Case {
        const char* label;
        const char* name;
        bool ok;
    } const cases[] = {
        {"a name", "build-box", true},
        {"no name", nullptr, false},
        {"empty name counts as none", "", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        SetMachineNameForTesting(true, c.name);
        std::string name = "untouched";
        EXPECT_EQ(GetMachineName(&name), c.ok);
        // Only the chosen arm is evaluated, so the null name never reaches the std::string
        // constructor.
        EXPECT_EQ(name, c.ok ? std::string(c.name) : std::string("untouched"));
    }
    SetMachineNameForTesting(false, nullptr);
    char expected[257] = {};
    gethostname(expected, sizeof expected - 1);
    std::string name;
    EXPECT_EQ(GetMachineName(&name), expected[0] != '\0');
}

}  // namespace
}  // namespace Platform::MachineName
