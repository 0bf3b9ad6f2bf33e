/*
 * Checks the exact text of the error and argument printers, and of the help address built from a
 * host, a language and an error code. The printer tests run through tables of cases and compare
 * whole strings, so a changed separator or space fails. They need no set-up, while the last help
 * address test loads the shared error tables and has to free them again.
 */
#include "bootstrapper/errors/error_printers.h"

#include <sstream>

#include <gtest/gtest.h>

#include "bootstrapper/errors/error_help_url.h"
#include "bootstrapper/errors/error_messages.h"

namespace Bootstrapper {
namespace {

TEST(ErrorPrintersTest, WriteException) {
    // Keeps agent code 2300 but replaces the main code, to show that a non-zero agent code alone
    // does not select the agent form.
    BootstrapperException staleAgentCode = AgentException(2300);
    staleAgentCode.code = 12;
    struct Case {
        const char* name;
        BootstrapperException exception;
        const char* expected;
    };
    // Codes appear as eight upper-case hexadecimal digits: 2300 is 0x8FC and prints as 000008FC,
    // 1000 prints as 000003E8, and -1 prints as its 32-bit pattern FFFFFFFF.
    const Case cases[] = {
        {"engine error", BootstrapperException(12),
         "BootstrapperException(code=QXROSVBTS0000000C, details={}"},
        {"engine error with details", BootstrapperException(15, {{"directory", "/a"}}),
         "BootstrapperException(code=QXROSVBTS0000000F, details={directory=/a}"},
        {"agent error", AgentException(2300, {{"game_name", "Q"}, {"error_message", "m"}}),
         "AgentException(code=QXROSVAGT000008FC, details={error_message=m,game_name=Q}"},
        {"code 1000 with agent code 0", AgentException(0),
         "BootstrapperException(code=QXROSVBTS000003E8, details={}"},
        {"agent code without code 1000", staleAgentCode,
         "BootstrapperException(code=QXROSVBTS0000000C, details={}"},
        {"native error", NativeException(16),
         "BootstrapperException(code=QXROSVBTS00000010, details={}"},
        {"negative code", BootstrapperException(-1),
         "BootstrapperException(code=QXROSVBTSFFFFFFFF, details={}"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A new stream for each case, so that str() holds the output of this case alone.
        std::ostringstream stream;
        WriteException(stream, c.exception);
        EXPECT_EQ(stream.str(), c.expected);
    }
}

TEST(ErrorPrintersTest, WriteDetails) {
    struct Case {
        const char* name;
        ErrorDetails details;
        const char* expected;
    };
    // WriteDetails does not sort; the order comes from iterating ErrorDetails. Bytes must compare
    // as unsigned: 'B' (0x42) precedes 'a' (0x61), and 0xC3 follows 'z' (0x7A), where a signed
    // comparison would put it first.
    const Case cases[] = {
        {"empty", {}, "{}"},
        {"one", {{"file", "b"}}, "{file=b}"},
        {"two in key order", {{"file", "b"}, {"directory", "/a"}}, "{directory=/a,file=b}"},
        {"byte order: capitals first", {{"a", "1"}, {"B", "2"}}, "{B=2,a=1}"},
        {"byte order: high bytes last", {{"\xC3\xA9", "e"}, {"z", "z"}}, "{z=z,\xC3\xA9=e}"},
        {"empty key and value", {{"", ""}}, "{=}"},
        {"values printed as they are", {{"k", "a=b,c"}}, "{k=a=b,c}"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::ostringstream stream;
        WriteDetails(stream, c.details);
        EXPECT_EQ(stream.str(), c.expected);
    }
}

TEST(ErrorPrintersTest, WriteArgumentList) {
    struct Case {
        const char* name;
        std::vector<std::string> arguments;
        const char* expected;
    };
    // The printed index keeps an empty argument visible, as in "[1]=", and shows that "x y" is one
    // argument and not two.
    const Case cases[] = {
        {"empty", {}, "{}"},
        {"one", {"--mode=launcher"}, "{[0]=--mode=launcher}"},
        {"several", {"--elevated", "", "x y"}, "{[0]=--elevated, [1]=, [2]=x y}"},
        {"two-digit index",
         {"a", "b", "c", "d", "e", "f", "g", "h", "i", "j", "k"},
         "{[0]=a, [1]=b, [2]=c, [3]=d, [4]=e, [5]=f, [6]=g, [7]=h, [8]=i, [9]=j, [10]=k}"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::ostringstream stream;
        WriteArgumentList(stream, c.arguments);
        EXPECT_EQ(stream.str(), c.expected);
    }
}

TEST(ErrorHelpUrlTest, BuildsTheRedirectAddress) {
    struct Case {
        const char* name;
        const char* first;
        const char* second;
        const char* expected;
    };
    // The two texts are the language and the error code, each encoded as one path segment: '/'
    // becomes %2F so it cannot split the path, the two UTF-8 bytes of one accented letter become
    // %C3%A9, and "-._~" stays as it is. This test loads no tables, and with an empty language the
    // segment is expected to stay empty.
    const Case cases[] = {
        {"locale and code", "enUS", "QXROSVBTS0000000C",
         "http://redirect.ostravel.com/App/enUS/setup/error/QXROSVBTS0000000C"},
        {"empty texts", "", "", "http://redirect.ostravel.com/App//setup/error/"},
        {"separators are encoded", "a/b?c", "x#y z",
         "http://redirect.ostravel.com/App/a%2Fb%3Fc/setup/error/x%23y%20z"},
        {"non-ASCII is encoded", "\xC3\xA9", "-._~",
         "http://redirect.ostravel.com/App/%C3%A9/setup/error/-._~"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(GetErrorHelpUrl("redirect.ostravel.com", c.first, c.second), c.expected);
    }
    // The host is the "RedirectHost" setting; without one there is no address to open.
    EXPECT_EQ(GetErrorHelpUrl("127.0.0.1:8080", "enUS", "X"),
              "http://127.0.0.1:8080/App/enUS/setup/error/X");
    EXPECT_EQ(GetErrorHelpUrl("", "enUS", "X"), "");
}

TEST(ErrorHelpUrlTest, WithoutALanguageTheAddressTakesTheRunsStartingLocale) {
    // The engine loads the tables with the language the window shows at the start; an error
    // shown before any language was chosen (the run knows none yet) links in that language.
    LoadErrorTables("deDE");
    // The empty language is filled in from the "deDE" given to LoadErrorTables.
    EXPECT_EQ(GetErrorHelpUrl("redirect.ostravel.com", "", "QXROSVBTS0000005A"),
              "http://redirect.ostravel.com/App/deDE/setup/error/QXROSVBTS0000005A");
    // A language chosen later is the caller's to pass, and wins.
    LocalizeErrorTables("frFR");
    EXPECT_EQ(GetErrorHelpUrl("redirect.ostravel.com", "frFR", "X"),
              "http://redirect.ostravel.com/App/frFR/setup/error/X");
    // Still deDE although the tables now show frFR: the fallback is the starting language, not the
    // current one.
    EXPECT_EQ(GetErrorHelpUrl("redirect.ostravel.com", "", "X"),
              "http://redirect.ostravel.com/App/deDE/setup/error/X");
    // Undoes the load above, so that tests run later in the same process do not begin with these
    // tables.
    FreeErrorTables();
}

}  // namespace
}  // namespace Bootstrapper
