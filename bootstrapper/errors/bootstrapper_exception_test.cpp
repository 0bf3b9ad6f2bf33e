/*
 * Checks what each exception constructor stores and what survives copying, assigning and catching
 * through a base reference. Objects are compared field by field through one shared helper.
 * GetAgentErrorCode is tested next to it because its answer depends on two fields together: the
 * agent code is reported only while the code is 1000.
 */
#include "bootstrapper/errors/bootstrapper_exception.h"

#include <cstring>
#include <stdexcept>

#include <gtest/gtest.h>

namespace Bootstrapper {
namespace {

// Members follow the order of the braces in the table rows, so {13, 0, file, false} reads as code,
// agent code, details, fatal.
struct Expected {
    int32_t code;
    int32_t agentCode;
    ErrorDetails details;
    bool fatal;
};

// Uses EXPECT rather than ASSERT, so one run reports every field that differs.
void ExpectFields(const BootstrapperException& e, const Expected& x) {
    EXPECT_EQ(e.code, x.code);
    EXPECT_EQ(e.agentCode, x.agentCode);
    EXPECT_EQ(e.details, x.details);
    EXPECT_EQ(e.fatal, x.fatal);
}

TEST(BootstrapperExceptionTest, ConstructorsSetTheFields) {
    const ErrorDetails file{{"filename", "/tmp/x"}};
    struct Case {
        const char* name;
        // Held as the base class, so the AgentException and NativeException rows are sliced on
        // entry and the table also shows that no field is lost by that.
        BootstrapperException exception;
        Expected expected;
        int32_t agentError;  // GetAgentErrorCode
    };
    const Case cases[] = {
        {"engine error", BootstrapperException(13, file), {13, 0, file, false}, 0},
        {"engine error without details", BootstrapperException(12), {12, 0, {}, false}, 0},
        {"agent error", AgentException(2300, file), {1000, 2300, file, false}, 2300},
        {"agent error without details", AgentException(2602), {1000, 2602, {}, false}, 2602},
        {"agent code 0", AgentException(0), {1000, 0, {}, false}, 0},
        {"native error is fatal", NativeException(16), {16, 0, {}, true}, 0},
        {"native error with details", NativeException(16, file), {16, 0, file, true}, 0},
        {"engine code 1000 built directly", BootstrapperException(1000), {1000, 0, {}, false}, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ExpectFields(c.exception, c.expected);
        EXPECT_EQ(GetAgentErrorCode(c.exception), c.agentError);
    }
}

TEST(BootstrapperExceptionTest, AgentCodeCountsOnlyWithCode1000) {
    AgentException e(2300);
    // The agent code stays 2300 here, yet the lookup gives 0 because the code is no longer 1000.
    e.code = 12;  // e.g. a converted copy that kept a stale agent code
    EXPECT_EQ(GetAgentErrorCode(e), 0);
}

TEST(BootstrapperExceptionTest, CopiesKeepEveryFieldAcrossClasses) {
    NativeException native(16, {{"a", "b"}});
    BootstrapperException fromNative = native;  // plain copy of a subclass
    ExpectFields(fromNative, {16, 0, {{"a", "b"}}, true});

    AgentException agent(2250, {{"game_name", "G"}});
    BootstrapperException fromAgent(agent);
    ExpectFields(fromAgent, {1000, 2250, {{"game_name", "G"}}, false});
    EXPECT_EQ(GetAgentErrorCode(fromAgent), 2250);

    BootstrapperException assigned(1);
    assigned = native;
    ExpectFields(assigned, {16, 0, {{"a", "b"}}, true});

    // The copy owns its details.
    fromAgent.details["game_name"] = "changed";
    EXPECT_EQ(agent.details.at("game_name"), "G");
}

TEST(BootstrapperExceptionTest, KeepsTheStandardMessageAndIsCaughtAsItsBases) {
    // The text of std::exception::what() is left to the implementation, so it is compared with the
    // library's own answer instead of a literal.
    EXPECT_STREQ(BootstrapperException(12).what(), std::exception().what());
    try {
        throw AgentException(2300, {{"k", "v"}});
    } catch (const std::exception& e) {
        // A pointer cast gives null on a mismatch instead of throwing, and the ASSERT then stops
        // before the dereference.
        const auto* ours = dynamic_cast<const BootstrapperException*>(&e);
        ASSERT_NE(ours, nullptr);
        EXPECT_EQ(ours->agentCode, 2300);
        EXPECT_NE(dynamic_cast<const AgentException*>(&e), nullptr);
    }
    try {
        throw NativeException(16);
    } catch (const BootstrapperException& e) {
        EXPECT_TRUE(e.fatal);
        // Catching by reference keeps the thrown object whole; catching by value would slice it
        // and this cast would fail.
        EXPECT_NE(dynamic_cast<const NativeException*>(&e), nullptr);
    }
}

}  // namespace
}  // namespace Bootstrapper
