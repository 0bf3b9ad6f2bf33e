/*
 * Checks the text helpers of the crash handler and its refusal to install without a callback. The
 * first two tests call the name and description functions with plain numbers and a hand-made
 * siginfo_t, so no real fault or signal is raised. The last test looks at the process-wide state
 * and needs a process in which no handler has been installed yet.
 */
#include "crash/handler/crash_handler.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <cstring>
#include <string>

namespace {

TEST(CrashHandlerTest, NamesOfSignalsAndExceptions) {
    struct Case {
        const char* name;
        std::string actual;
        const char* expected;
    };
    // Each helper copies its local buffer into a std::string, so the table below can keep the text
    // after the buffer is gone.
    auto signalName = [](int signal) {
        char buffer[32];
        GetSignalName(signal, buffer, sizeof buffer);
        return std::string(buffer);
    };
    auto typeName = [](int32_t type) {
        char buffer[32];
        GetExceptionTypeName(type, buffer, sizeof buffer);
        return std::string(buffer);
    };
    auto detail = [](int32_t type, int64_t code, int64_t address) {
        const int64_t codes[] = {code, address};
        char buffer[256];
        GetExceptionDetail(type, codes, 2, buffer, sizeof buffer);
        return std::string(buffer);
    };
    // The rows cover both known values and fallbacks. A signal without a name gives its decimal
    // number (14 gives "14"), an exception type without one gives eight hex digits (12 gives
    // "0x0000000C"). A bad access with an unknown code gives the code alone in sixteen digits,
    // without the address.
    const Case cases[] = {
        {"signal 14 has no name", signalName(14), "14"},
        {"SIGSEGV", signalName(SIGSEGV), "SIGSEGV"},
        {"SIGTERM", signalName(SIGTERM), "SIGTERM"},
        {"SIGABRT", signalName(SIGABRT), "SIGABRT"},
        {"exception 1", typeName(1), "EXC_BAD_ACCESS"},
        {"exception 10", typeName(10), "EXC_CRASH"},
        {"exception 12 has no name", typeName(12), "0x0000000C"},
        {"bad access, code 1", detail(1, 1, 0x1234), "KERN_INVALID_ADDRESS at 0x0000000000001234"},
        {"bad access, code 2", detail(1, 2, 0xABCDEF),
         "KERN_PROTECTION_FAILURE at 0x0000000000ABCDEF"},
        {"bad access, other code", detail(1, 10, 0), "0x000000000000000A"},
        {"bad instruction", detail(2, 1, 0), "EXC_I386_INVOP"},
        {"division", detail(3, 1, 0), "EXC_I386_DIV"},
        {"floating point", detail(3, 8, 0), "EXC_I386_SSEEXTERR"},
        {"breakpoint", detail(6, 2, 0), "EXC_I386_BPT"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.actual, c.expected);
    }
}

TEST(CrashHandlerTest, SignalDescriptionAddsTheFaultAddressForFaults) {
    siginfo_t info;
    std::memset(&info, 0, sizeof info);
    info.si_signo = SIGSEGV;
    info.si_addr = reinterpret_cast<void*>(0xDEADBEEF);
    char buffer[256];
    GetSignalDescription(&info, buffer, sizeof buffer);
    EXPECT_STREQ(buffer, "Segmentation fault at 0x00000000DEADBEEF");
    // si_addr still holds 0xDEADBEEF here, so this shows that the signal number decides whether an
    // address is printed.
    info.si_signo = SIGTERM;
    GetSignalDescription(&info, buffer, sizeof buffer);
    EXPECT_STREQ(buffer, "Terminated");
    // Eight bytes leave room for seven characters and the terminator, hence "Segment".
    char small[8];
    info.si_signo = SIGSEGV;
    GetSignalDescription(&info, small, sizeof small);
    EXPECT_STREQ(small, "Segment");
}

TEST(CrashHandlerTest, NoCallbackInstallsNothing) {
    EXPECT_FALSE(InstallCrashHandler(nullptr));
    EXPECT_FALSE(IsCrashHandlerInstalled());
    EXPECT_EQ(GetExceptionHandlerThread(), 0u);
    // This expectation fails when the test itself is run under a debugger.
    EXPECT_FALSE(IsDebuggerAttached());
}

}  // namespace
