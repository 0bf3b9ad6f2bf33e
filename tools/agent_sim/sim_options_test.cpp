/*
 * Checks the path of settings from raw arguments or JSON to lines and on into Options, without
 * starting a process or touching a file. The cases follow the stages: splitting, applying good
 * values, refusing bad ones, and converting to a config and back.
 */
#include "tools/agent_sim/sim_options.h"

#include <gtest/gtest.h>

namespace AgentSim {
namespace {

// The first argument mixes LF, CR LF and an empty line, and the second shows that the lines of
// separate arguments join one list in order.
TEST(SimOptionsTest, LaunchArgumentIsOneStringOfLines) {
    EXPECT_EQ(
        SplitArguments({"--locale=enUS\n--session=s1\r\n\n--switcherptr", "--port=5"}),
        (std::vector<std::string>{"--locale=enUS", "--session=s1", "--switcherptr", "--port=5"}));
    // Neither an empty argument nor one of bare line feeds may yield a line, as ApplyLines would
    // report an empty one as unknown.
    EXPECT_TRUE(SplitArguments({"", "\n\n"}).empty());
}

// Uses values that differ from the defaults, so a line that was ignored would show. Script and
// scenario can both be given here because ApplyLines stores each without comparing them.
TEST(SimOptionsTest, Settings) {
    Options options;
    std::string error;
    ASSERT_TRUE(ApplyLines({"--locale=frFR",
                            "--session=abc",
                            "--switcherbeta",
                            "--port=1120",
                            "--idle-seconds=3",
                            "--transports=pipe",
                            "--pipes=first",
                            "--pipe-nul=false",
                            "--require-authorization",
                            "--agent-version=2.1",
                            "--authorization=tok",
                            "--user-id=u",
                            "--control-key=k",
                            "--bundle=/b/Agent.app",
                            "--port-file-dir=/d",
                            "--log=/l",
                            "--script=/s",
                            "--scenario=install_errors,complete_1004",
                            "--keep-state",
                            "--unheard-of=1",
                            "plain"},
                           &options, &error))
        << error;
    EXPECT_EQ(options.locale, "frFR");
    EXPECT_EQ(options.session, "abc");
    EXPECT_EQ(options.branch, "beta");
    EXPECT_EQ(options.port, 1120);
    // Three seconds are stored as 3 * 1000 milliseconds.
    EXPECT_EQ(options.idleMs, 3000u);
    EXPECT_EQ(options.transports, Transports::kPipeOnly);
    EXPECT_EQ(options.pipes, PipeNames::kFirstOnly);
    EXPECT_FALSE(options.pipeNul);
    EXPECT_TRUE(options.requireAuthorization);
    EXPECT_EQ(options.version, "2.1");
    EXPECT_EQ(options.authorization, "tok");
    // Holds only when the optional is filled, so this also proves that the id counts as set.
    EXPECT_EQ(options.userId, "u");
    EXPECT_EQ(options.controlKey, "k");
    EXPECT_EQ(options.bundlePath, "/b/Agent.app");
    EXPECT_EQ(options.portFileFolder, "/d");
    EXPECT_EQ(options.logPath, "/l");
    EXPECT_EQ(options.scriptPath, "/s");
    EXPECT_EQ(options.scenario, "install_errors,complete_1004");
    EXPECT_TRUE(options.keepState);
    // Not understood, kept, not fatal.
    EXPECT_EQ(options.unknown, (std::vector<std::string>{"--unheard-of=1", "plain"}));
}

// Covers the ways to fail: out of range (70000 for a 16-bit port), not a number, a missing value,
// zero or negative times, and words outside a fixed set. 9999999999 seconds already exceeds 32
// bits, so parsing refuses it before the limit for the multiplication is compared.
TEST(SimOptionsTest, BadValuesAreRefused) {
    for (const char* line :
         {"--port=70000", "--port=x", "--port", "--idle-ms=0", "--idle-ms=-5",
          "--idle-seconds=9999999999", "--transports=smoke", "--pipes=third", "--pipe-nul=maybe",
          "--log", "--scenario", "--scenario=nope", "--scenario=default,", "--keep-state=maybe"}) {
        SCOPED_TRACE(line);
        // Fresh for each line, so an error text left by an earlier one cannot satisfy the check
        // below.
        Options options;
        std::string error;
        EXPECT_FALSE(ApplyLines({line}, &options, &error));
        EXPECT_FALSE(error.empty());
    }
}

TEST(SimOptionsTest, ConfigObjectsBecomeLines) {
    std::vector<std::string> lines;
    std::string error;
    ASSERT_TRUE(ConfigLines(
        nlohmann::ordered_json::parse(R"({"idle_ms": 500, "pipe_nul": false, "log": "/x"})"),
        &lines, &error));
    // The number and the boolean come out as plain text, and the order is that of the JSON
    // members.
    EXPECT_EQ(lines, (std::vector<std::string>{"--idle-ms=500", "--pipe-nul=false", "--log=/x"}));
    EXPECT_FALSE(ConfigLines(nlohmann::ordered_json::parse(R"({"a": [1]})"), &lines, &error));
    EXPECT_FALSE(ConfigLines(nlohmann::ordered_json::parse("[]"), &lines, &error));
    // Values are compared as texts: "5" and not 5, and "true" for the bare flag.
    EXPECT_EQ(
        LinesToConfig({"--idle-ms=5", "--require-authorization"}),
        nlohmann::ordered_json::parse(R"({"idle_ms": "5", "require_authorization": "true"})"));
    // What goes into a bundle comes back out as the same settings.
    Options direct, roundTrip;
    // Picks a number, a bare flag and a path. The flag returns as "--require-authorization=true",
    // so the two line lists differ and the resulting Options are compared instead.
    std::vector<std::string> given = {"--idle-ms=5", "--require-authorization", "--log=/l"};
    std::vector<std::string> back;
    ASSERT_TRUE(ConfigLines(LinesToConfig(given), &back, &error));
    ASSERT_TRUE(ApplyLines(given, &direct, &error));
    ASSERT_TRUE(ApplyLines(back, &roundTrip, &error));
    EXPECT_EQ(direct.idleMs, roundTrip.idleMs);
    EXPECT_EQ(direct.requireAuthorization, roundTrip.requireAuthorization);
    EXPECT_EQ(direct.logPath, roundTrip.logPath);
}

}  // namespace
}  // namespace AgentSim
