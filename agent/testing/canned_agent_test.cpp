#include "agent/testing/canned_agent.h"

#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "agent/protocol/simple_message.h"
#include "agent/testing/event_recorder.h"

namespace Agent::Testing {
namespace {

Scoped<Message> Get(const std::string& path) {
    return MakeScoped<SimpleMessage>(path, "GET", "", nullptr);
}

TEST(CannedAgentTest, ResetStartsOverAsANewCannedAgentOverTheSameFolders) {
    EventRecorder events;
    CannedAgent agent(&events);
    // Lost, refused, answered, and one reply left over; then the agent goes away.
    agent.NoReply().Reply(401).Reply(200, "{}").Reply(200, "{}");
    agent.SetResponder([](const SentRequest&) { return CannedReply(200, "{}"); });
    ASSERT_EQ(agent.Send(Get("/first")).size(), 3u);
    ASSERT_EQ(agent.Probes(), 3);
    ASSERT_EQ(agent.Waits().size(), 2u);
    ASSERT_EQ(agent.RepliesLeft(), 1u);
    agent.SetReachable(false);
    const std::string bundle = agent.BundlePath();

    agent.Reset();
    EXPECT_EQ(agent.RepliesLeft(), 0u);
    EXPECT_TRUE(agent.AllRequests().empty());
    EXPECT_TRUE(agent.Waits().empty());
    EXPECT_EQ(agent.Probes(), 0);
    EXPECT_EQ(agent.BundlePath(), bundle);
    EXPECT_TRUE(std::filesystem::is_directory(bundle));

    // Reachable again, probing from the first token, on a new server's first transport.
    CannedAgent fresh;
    fresh.Reply(200, "{}");
    agent.Reply(200, "{}");
    const std::vector<SentRequest> expected = fresh.Send(Get("/second"));
    const std::vector<SentRequest> sent = agent.Send(Get("/second"));
    ASSERT_EQ(sent.size(), 1u);
    ASSERT_EQ(expected.size(), 1u);
    EXPECT_EQ(sent[0], expected[0]);
    EXPECT_EQ(sent[0].token, "t1");
    EXPECT_EQ(sent[0].transportMode, expected[0].transportMode);
    EXPECT_EQ(agent.Probes(), fresh.Probes());

    // The responder went with the rest: a request nothing answers fails the test.
    EXPECT_NONFATAL_FAILURE(agent.Send(Get("/third")), "no reply queued for GET /third");
}

}  // namespace
}  // namespace Agent::Testing
