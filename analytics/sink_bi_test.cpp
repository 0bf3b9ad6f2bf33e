/*
 * Drives SinkBI the way the reporting code does: a hit type picks a message sink from the
 * registry, the Apply functions fill its protobuf message, and Dispatch hands the result to a
 * processor that records it. The checks then parse the recorded body back into its message type
 * and compare fields, headers and log lines. The hit type has to come before the fields, since
 * choosing one begins a new message. The fixture fills a registry with the five message types
 * before a test body runs.
 */
#include "analytics/sink_bi.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "analytics/Protocol/bootstrappererror.pb.h"
#include "analytics/Protocol/bootstrappersession.pb.h"
#include "analytics/Protocol/installreport.pb.h"
#include "analytics/analytics_test_support.h"
#include "analytics/applicators.h"
#include "analytics/protobuf_sink.h"

namespace qva::analytics {
namespace {

constexpr char kUrl[] = "http://127.0.0.1:9/submit/OSTV_APP";

class SinkBITest : public testing::AnalyticsTest {
protected:
    void SetUp() override {
        AnalyticsTest::SetUp();
        InitializeProtobufSinkRegistry(kUrl, registry_);
    }

    // The body of the one request the dispatch made, parsed as T.
    template <typename T>
    T SentMessage() {
        // EXPECT is used here because ASSERT returns without a value and so can't stand in a
        // function that returns T. After a failed check the caller gets an empty message and goes
        // on; the guard keeps back() off an empty list.
        T message;
        EXPECT_EQ(processor_.requests.size(), 1u);
        if (!processor_.requests.empty()) {
            EXPECT_TRUE(message.ParseFromString(processor_.requests.back()->body));
        }
        return message;
    }

    std::shared_ptr<SinkRegistry> registry_ = std::make_shared<SinkRegistry>();
    testing::RecordingProcessor processor_;
};

TEST_F(SinkBITest, TheRegistryHoldsTheFiveMessagesAndKeepsEntriesPresentBefore) {
    EXPECT_EQ(registry_->size(), 5u);
    for (const char* name : {"BootstrapperSelfPatch", "BootstrapperInstallReport",
                             "BootstrapperSession", "BootstrapperError", "SessionGenerate"}) {
        SCOPED_TRACE(name);
        // Stops the test when the name is absent, before at() is called for it. The entry is a
        // factory, so the second pair of parentheses on the next line is what makes the sink.
        ASSERT_EQ(registry_->count(name), 1u);
        auto sink = std::dynamic_pointer_cast<ProtobufSinkDispatcher>(registry_->at(name)());
        ASSERT_NE(sink, nullptr);
        EXPECT_EQ(sink->GetMessageTypeName(), std::string("OSTV.BI.") + name);
        EXPECT_EQ(sink->url(), kUrl);
    }
    auto kept = std::make_shared<SinkRegistry>();
    // A factory that returns null serves as a marker. If InitializeProtobufSinkRegistry replaced
    // it, the call at the end would give a real sink. The size is still 5: the entry kept plus
    // four added.
    RegisterSinkFactory(*kept, "SessionGenerate", [] { return std::shared_ptr<Sink>(); });
    InitializeProtobufSinkRegistry(kUrl, kept);
    EXPECT_EQ(kept->size(), 5u);
    EXPECT_EQ(kept->at("SessionGenerate")(), nullptr);
}

TEST_F(SinkBITest, SendsTheMessageWithItsHeadersAndExactlyTheFieldsItHas) {
    SinkBI sink(registry_);
    ApplyHitType(sink, "BootstrapperInstallReport");
    SessionInfo info;
    info.session_id = 12345;
    ApplySessionInfo(sink, info);
    ApplyStringField(sink, {"step", "install-agent"});
    // Comes after "step" on purpose: were names matched without case, this later value would
    // overwrite "install-agent" and the check on step() would fail.
    ApplyStringField(sink, {"Step", "ignored: the names are exact"});
    ApplyStringField(sink, {"uuid", "ignored: not a field of this message"});
    // For this field -1 means no value, so has_retail_agent_version() is expected to be false,
    // while the 5 of the next line is stored.
    ApplyIntField(sink, {"retail_agent_version", -1});
    ApplyIntField(sink, {"beta_agent_version", 5});
    ApplyBoolField(sink, {"is_bootstapper_setup", true});
    // If this spelling reached the same field as the line above, its later false would win and the
    // check for true would fail.
    ApplyBoolField(sink, {"is_bootstrapper_setup", false});
    ApplyIntField(sink, {"step", 3});  // a field of another kind
    // The time is stored as a count of microseconds: 1700000000123456 goes in and the same number
    // is read back, so nothing is rounded to seconds.
    ApplyTimestampField(sink,
                        {"timestamp", TimePoint(std::chrono::microseconds(1700000000123456))});
    ApplyCustomVariables(sink, {"custom_variables", {CustomVariable{3, "n", 2, "v"}}});
    sink.Dispatch(&processor_);

    const auto report = SentMessage<OSTV::BI::BootstrapperInstallReport>();
    EXPECT_EQ(report.session_id(), 12345u);
    EXPECT_EQ(report.timestamp(), 1700000000123456u);
    EXPECT_EQ(report.step(), "install-agent");
    EXPECT_FALSE(report.has_retail_agent_version());
    EXPECT_EQ(report.beta_agent_version(), 5);
    EXPECT_TRUE(report.is_bootstapper_setup());
    const testing::RecordedRequest& request = *processor_.requests[0];
    EXPECT_EQ(request.url, kUrl);
    EXPECT_EQ(request.method, HttpMethod::kPost);
    EXPECT_EQ(request.prepared, 1);
    EXPECT_TRUE(request.redirectsDisabled);
    // Comparing whole vectors checks order and number as well as content, so an added or moved
    // header fails too. The type header names the message, which the protobuf bytes themselves
    // don't carry.
    EXPECT_EQ(request.headers,
              (std::vector<std::pair<std::string, std::string>>{
                  {"ir-exchange", "BIAPI"},
                  {"irrh-x-proto-message-type", "OSTV.BI.BootstrapperInstallReport"},
                  {"Content-Type", "text/plain"}}));
    EXPECT_FALSE(request.hadCallback);
    EXPECT_EQ(Messages("Analytics"),
              (std::vector<std::string>{
                  "Analytics request sent. type=OSTV.BI.BootstrapperInstallReport"}));
}

TEST_F(SinkBITest, EachHitTypeStartsAFreshMessageAndAnUnknownOneSendsNothing) {
    {
        SinkBI sink(registry_);
        ApplyHitType(sink, "BootstrapperSession");
        ApplyStringField(sink, {"uuid", "before"});
        // Naming the same type again discards the message begun before, so the uuid "before" must
        // be gone from what is sent.
        ApplyHitType(sink, "BootstrapperSession");
        ApplyStringField(sink, {"step", "after"});
        sink.Dispatch(&processor_);
        const auto session = SentMessage<OSTV::BI::BootstrapperSession>();
        EXPECT_FALSE(session.has_uuid());
        EXPECT_EQ(session.step(), "after");
    }
    // An unregistered name, a registered one in the wrong case and a full protobuf name: registry
    // keys are matched exactly and without the package.
    for (const char* hitType : {"pageview", "bootstrappersession", "OSTV.BI.SessionGenerate"}) {
        SCOPED_TRACE(hitType);
        SinkBI sink(registry_);
        // A known type goes first to show that the unknown one clears the current message sink. If
        // the earlier sink stayed, Dispatch would send a second request.
        ApplyHitType(sink, "BootstrapperSession");
        ApplyHitType(sink, hitType);
        ApplyStringField(sink, {"step", "dropped"});
        sink.Dispatch(&processor_);
        EXPECT_EQ(sink.current(), nullptr);
        // The one request is the one from the block above; the recorder is shared by the whole
        // test.
        EXPECT_EQ(processor_.requests.size(), 1u);
    }
}

TEST_F(SinkBITest, AMessageWithoutFieldsIsStillSentAndTheSessionIdIsCopiedUnchanged) {
    SinkBI sink(registry_);
    ApplyHitType(sink, "BootstrapperError");
    sink.Dispatch(&processor_);
    ASSERT_EQ(processor_.requests.size(), 1u);
    // A protobuf message with no field set serialises to zero bytes, and that still counts as a
    // message to send.
    EXPECT_EQ(processor_.requests[0]->body, "");
    EXPECT_EQ(processor_.requests[0]->headers.size(), 3u);

    SinkBI withSession(registry_);
    ApplyHitType(withSession, "SessionGenerate");
    ApplySessionInfo(withSession, SessionInfo());  // the id before any session
    withSession.Dispatch(&processor_);
    // The wire format holds field numbers and not message names, so bytes of one message can be
    // read as another where number and type agree.
    OSTV::BI::BootstrapperSession parsed;  // same first field
    ASSERT_EQ(processor_.requests.size(), 2u);
    ASSERT_TRUE(parsed.ParseFromString(processor_.requests[1]->body));
    EXPECT_EQ(parsed.session_id(), kNoSessionId);
}

TEST_F(SinkBITest, TheEnabledFlagIsSinkBIsAndTheOtherFlagsReachTheNextMessage) {
    SinkBI sink(registry_);
    ApplyHitType(sink, "BootstrapperSession");
    // Set after the hit type, so these flags don't reach the message sink already chosen. With the
    // first flag off SinkBI sends nothing, yet the message is kept for the next Dispatch.
    sink.SetOptions(SinkOptions{false, true, true});
    sink.Dispatch(&processor_);
    EXPECT_TRUE(processor_.requests.empty());

    sink.SetOptions(SinkOptions{true, true, true});
    sink.Dispatch(&processor_);  // the message sink chosen before keeps its own flags
    ASSERT_EQ(processor_.requests.size(), 1u);
    EXPECT_FALSE(processor_.requests[0]->hadCallback);

    // Choosing a type again makes a new message sink, which takes the flags set above; from here
    // on a callback is passed and the fields are logged.
    ApplyHitType(sink, "BootstrapperSession");
    ApplyStringField(sink, {"step", "s"});
    sink.Dispatch(&processor_);
    ASSERT_EQ(processor_.requests.size(), 2u);
    EXPECT_TRUE(processor_.requests[1]->hadCallback);
    const std::vector<std::string> messages = Messages("Analytics");
    // Three dispatches, two lines: the one made while disabled logs nothing.
    ASSERT_EQ(messages.size(), 2u);
    EXPECT_EQ(messages[0], "Analytics request sent. type=OSTV.BI.BootstrapperSession");
    EXPECT_EQ(messages[1],
              "Analytics request sent. type=OSTV.BI.BootstrapperSession, packet=step: \"s\"\n");
}

TEST_F(SinkBITest, TheErrorMessageTakesItsTimestampAndAnUnconfiguredEndpointSendsNothing) {
    SinkBI sink(registry_);
    ApplyHitType(sink, "BootstrapperError");
    ApplyTimestampField(sink, {"timestamp", TimePoint(std::chrono::microseconds(99))});
    // Set after the real timestamp, so a sink that ignored the name would report 1 instead of 99.
    ApplyTimestampField(sink, {"other_time", TimePoint(std::chrono::microseconds(1))});
    ApplyIntField(sink, {"bootstrapper_version", 2955});
    sink.Dispatch(&processor_);
    // Has to run before the second sink is dispatched, as SentMessage expects exactly one recorded
    // request.
    const auto error = SentMessage<OSTV::BI::BootstrapperError>();
    EXPECT_EQ(error.timestamp(), 99u);
    EXPECT_EQ(error.bootstrapper_version(), 2955);

    auto unconfigured = std::make_shared<SinkRegistry>();
    InitializeProtobufSinkRegistry("", unconfigured);
    SinkBI quiet(unconfigured);
    ApplyHitType(quiet, "BootstrapperError");
    quiet.Dispatch(&processor_);
    EXPECT_EQ(processor_.requests.size(), 1u);
}

}  // namespace
}  // namespace qva::analytics
