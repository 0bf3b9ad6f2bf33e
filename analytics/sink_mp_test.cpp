/*
 * Checks SinkMP from two sides: the exact query text that Serialize writes, and what Dispatch does
 * with a hit, which is to post it, drop it with a reason or ignore it. Sinks are filled through
 * the Apply functions, as the reporting code does, and a recording processor takes the place of
 * the network. The hit counter is shared by the process and moves on with each Serialize, so the
 * tests mask the number, leave it out or read it beforehand. Session() and MakeSink() together
 * give a complete header, leaving a test to add the hit or to take something away.
 */
#include "analytics/sink_mp.h"

#include <gtest/gtest.h>

#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "analytics/analytics_test_support.h"
#include "analytics/applicators.h"

namespace qva::analytics {
namespace {

constexpr char kUrl[] = "http://127.0.0.1:9/collect";

// Fills the session fields that Validate asks for, plus the locale. The account id isn't set here,
// so "&uid=" is missing unless a test sets one.
SessionInfo Session() {
    SessionInfo info;
    info.locale = "enUS";
    info.region = "us";
    info.version = "1.0.0.2955";
    info.uuid = "CID";
    return info;
}

class SinkMPTest : public testing::AnalyticsTest {
protected:
    // The header is still incomplete at this point: without a session applied, the application
    // version and client id are empty and Dispatch drops the hit.
    SinkMP MakeSink() { return SinkMP("TID", "HOST", kMeasurementApplicationName, kUrl); }

    // The query the sink writes, with its hit counter replaced by "N".
    static std::string Query(SinkMP& sink) {
        std::ostringstream text;
        sink.Serialize(text);
        std::string query = text.str();
        const size_t z = query.find("&z=");
        // Starts one past the '&' of "&z=", which would otherwise be found again. The hit number
        // is what lies between z + 3 and the next '&': in "&z=17&" those are the two characters
        // "17".
        const size_t end = query.find('&', z + 1);
        if (z != std::string::npos)
            query.replace(z + 3, end - z - 3, "N");
        return query;
    }

    testing::RecordingProcessor processor_;
};

TEST_F(SinkMPTest, SerialisesEachHitTypeByteForByte) {
    // The part shared by all cases, in the order Serialize writes it. The slashes of the
    // application name come out as %2F, while the dots of the version stay as they are.
    constexpr char kHead[] =
        "v=1&tid=TID&cid=CID&z=N&an=%2FAPP%2Fbootstrapper&av=1.0.0.2955&ul=enUS";
    struct Case {
        const char* name;
        std::function<void(Sink&)> fill;
        // Changes the session before it is applied. nullptr gives an empty function, which tests
        // false in the loop, so most cases use Session() as it is.
        std::function<void(SessionInfo&)> session;
        std::string query;  // after kHead
    };
    const Case cases[] = {
        {"pageview",
         [](Sink& s) {
             ApplyHitType(s, "pageview");
             ApplyStringField(s, {"pageview", "/install/landing/"});
         },
         nullptr, "&t=pageview&dh=us.HOST&dp=%2Finstall%2Flanding%2F"},
        {"pageview with title",
         [](Sink& s) {
             ApplyHitType(s, "pageview");
             // A space must come out as %20 and not as '+', and the '&' in the title as %26, or it
             // would end the parameter early.
             ApplyStringField(s, {"pageview", "/a b/"});
             ApplyStringField(s, {"title", "T&T"});
         },
         nullptr, "&t=pageview&dh=us.HOST&dp=%2Fa%20b%2F&dt=T%26T"},
        {"event without label and value",
         [](Sink& s) {
             ApplyHitType(s, "event");
             ApplyStringField(s, {"category", "App_Error"});
             ApplyStringField(s, {"action", "error-impression"});
             // An explicit -1 counts as no value, so the expected query has no "&ev=".
             ApplyIntField(s, {"value", -1});
         },
         nullptr, "&t=event&ec=App_Error&ea=error-impression"},
        {"event with label and value",
         [](Sink& s) {
             ApplyHitType(s, "event");
             ApplyStringField(s, {"category", "c"});
             ApplyStringField(s, {"action", "a"});
             ApplyStringField(s, {"label", "QXR OSV=1"});
             ApplyIntField(s, {"value", 42});
         },
         nullptr, "&t=event&ec=c&ea=a&el=QXR%20OSV%3D1&ev=42"},
        {"screenview",
         [](Sink& s) {
             ApplyHitType(s, "screenview");
             ApplyStringField(s, {"screen", "install/form"});
         },
         nullptr, "&t=screenview&cd=install%2Fform"},
        {"user agent, user id, dimensions and metrics in index order",
         [](Sink& s) {
             ApplyHitType(s, "screenview");
             ApplyStringField(s, {"screen", "x"});
             ApplyStringField(s, {"user_agent_override", "Agent/1 (x)"});
             // Index 10 is set before 2, and metric 12 before 1. The query lists them by number,
             // so "cd2" precedes "cd10", which sorting as text would reverse. Mixed case in the
             // names has no effect on the keys written.
             ApplyStringField(s, {"dimension10", "ten&"});
             ApplyBoolField(s, {"Dimension2", true});
             ApplyIntField(s, {"metric12", 5});
             ApplyIntField(s, {"METRIC1", -3});
         },
         [](SessionInfo& i) { i.ostv_account_id = 77; },
         "&ua=Agent%2F1%20%28x%29&uid=77&cd2=1&cd10=ten%26&cm1=-3&cm12=5&t=screenview&cd=x"},
        {"a later exact field replaces the earlier one",
         [](Sink& s) {
             ApplyHitType(s, "event");
             ApplyStringField(s, {"category", "first"});
             // An exact name takes the last value, the reverse of a dimension, where the first one
             // is kept.
             ApplyStringField(s, {"category", "second"});
             ApplyStringField(s, {"action", "a"});
         },
         nullptr, "&t=event&ec=second&ea=a"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SinkMP sink = MakeSink();
        SessionInfo info = Session();
        if (c.session)
            c.session(info);
        ApplySessionInfo(sink, info);
        c.fill(sink);
        // Valid and correctly written are separate questions: Serialize does no checking of its
        // own and would write an incomplete hit as well.
        EXPECT_TRUE(sink.IsValid());
        EXPECT_EQ(Query(sink), kHead + c.query);
    }
}

TEST_F(SinkMPTest, EscapesTheLocaleAndTheRegion) {
    SinkMP sink = MakeSink();
    SessionInfo info = Session();
    info.locale = "en&US";
    // Left unescaped, this region would add a "t" parameter of its own ahead of the real hit type.
    info.region = "us&t=x";
    ApplySessionInfo(sink, info);
    ApplyHitType(sink, "pageview");
    ApplyStringField(sink, {"pageview", "/p/"});
    const std::string query = Query(sink);
    EXPECT_NE(query.find("&ul=en%26US&"), std::string::npos) << query;
    // The dot and the host follow the escaped region unchanged, since the two are joined after
    // escaping.
    EXPECT_NE(query.find("&dh=us%26t%3Dx.HOST&"), std::string::npos) << query;
    EXPECT_EQ(query.find("&t=x"), std::string::npos) << query;
}

TEST_F(SinkMPTest, ReadsTheWholeIndexAndKeepsTheFirstValue) {
    SinkMP sink = MakeSink();
    ApplySessionInfo(sink, Session());
    ApplyHitType(sink, "screenview");
    ApplyStringField(sink, {"screen", "s"});
    ApplyStringField(sink, {"DIMENSION3", "first"});
    // Names the same index as "DIMENSION3", so it is refused with the one warning expected at the
    // end. The ignored names below log nothing.
    ApplyStringField(sink, {"dimension3", "second"});
    ApplyStringField(sink, {"dimension", "no index"});
    ApplyStringField(sink, {"dimension0", "zero"});
    // Leading zeros add nothing to the number, so this is index 0 as well and is ignored.
    ApplyStringField(sink, {"dimension00", "zero too"});
    ApplyStringField(sink, {"dimension99999999999", "too large"});
    ApplyStringField(sink, {"dimension105", "hundred and five"});
    ApplyBoolField(sink, {"metric7", true});  // a bool is a dimension only
    ApplyIntField(sink, {"dimension4", 4});   // an int is a metric only
    ApplyStringField(sink, {"xdimension5", "not at the start"});
    const std::string query = Query(sink);
    // One unbroken piece of text, so it also proves that nothing stands between the two dimensions
    // or between the last one and the hit type.
    EXPECT_NE(query.find("&cd3=first&cd105=hundred%20and%20five&t=screenview"), std::string::npos)
        << query;
    EXPECT_EQ(query.find("second"), std::string::npos) << query;
    EXPECT_EQ(query.find("&cd0"), std::string::npos) << query;
    EXPECT_EQ(query.find("&cm"), std::string::npos) << query;
    EXPECT_EQ(Messages("Analytics_MP"),
              (std::vector<std::string>{"A value is already set for dimension at index 3, keeping "
                                        "existing value. existing_value=&cd3=first"}));
}

TEST_F(SinkMPTest, TwoHitsCarryConsecutiveNumbers) {
    SinkMP sink = MakeSink();
    // Read before serialising, as each call advances the counter. No session or hit type is
    // needed, because Serialize doesn't validate.
    const int32_t next = SinkMP::NextHitNumberForTesting();
    std::ostringstream first, second;
    sink.Serialize(first);
    sink.Serialize(second);
    // The closing '&' makes the number match as a whole: without it, looking for 1 would also
    // accept 12.
    EXPECT_NE(first.str().find("&z=" + std::to_string(next) + "&"), std::string::npos);
    EXPECT_NE(second.str().find("&z=" + std::to_string(next + 1) + "&"), std::string::npos);
}

TEST_F(SinkMPTest, DispatchDropsAnIncompleteHitWithItsReason) {
    struct Case {
        const char* name;
        // Gets the session too, so that a case can empty parts of it before it is applied to the
        // sink.
        std::function<void(Sink&, SessionInfo&)> fill;
        const char* message;
    };
    const auto pageview = [](Sink& s) {
        ApplyHitType(s, "pageview");
        ApplyStringField(s, {"pageview", "/p/"});
    };
    const Case cases[] = {
        {"no hit type", [](Sink&, SessionInfo&) {},
         "Pre-dispatch validation failed: no protocol has not been specified."},
        {"hit type names are exact",
         [](Sink& s, SessionInfo&) {
             // The wrong case leaves the type at none, so the reason is the same as when no type
             // is given at all.
             ApplyHitType(s, "Pageview");
             ApplyStringField(s, {"pageview", "/p/"});
         },
         "Pre-dispatch validation failed: no protocol has not been specified."},
        {"no session yet",
         [&](Sink& s, SessionInfo& i) {
             // Empties the whole session. The version is the first of its fields that Validate
             // tests, so that is the reason logged, although client id and region are missing too.
             i = SessionInfo();
             pageview(s);
         },
         "Pre-dispatch validation failed: [Header] missing application version"},
        {"no client id",
         [&](Sink& s, SessionInfo& i) {
             i.uuid.clear();
             pageview(s);
         },
         "Pre-dispatch validation failed: [Header] missing client id"},
        {"pageview without region",
         [&](Sink& s, SessionInfo& i) {
             i.region.clear();
             pageview(s);
         },
         "Pre-dispatch validation failed: [Pageview] missing region"},
        {"pageview without page", [](Sink& s, SessionInfo&) { ApplyHitType(s, "pageview"); },
         "Pre-dispatch validation failed: [Pageview] missing page"},
        {"event without category",
         [](Sink& s, SessionInfo&) {
             ApplyHitType(s, "event");
             ApplyStringField(s, {"action", "a"});
         },
         "Pre-dispatch validation failed: [Event] missing category"},
        {"event without action",
         [](Sink& s, SessionInfo&) {
             ApplyHitType(s, "event");
             ApplyStringField(s, {"category", "c"});
         },
         "Pre-dispatch validation failed: [Event] missing action"},
        {"screenview without screen", [](Sink& s, SessionInfo&) { ApplyHitType(s, "screenview"); },
         "Pre-dispatch validation failed: [Screenview] missing screen"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Log lines pile up over the cases, so the count taken here shows below that this case
        // added exactly one.
        const size_t logged = Messages("Analytics_MP").size();
        SinkMP sink = MakeSink();
        SessionInfo info = Session();
        // Must come before ApplySessionInfo: a case edits `info`, and a change made after it was
        // applied wouldn't reach the sink.
        c.fill(sink, info);
        ApplySessionInfo(sink, info);
        sink.Dispatch(&processor_);
        EXPECT_TRUE(processor_.requests.empty());
        const std::vector<std::string> messages = Messages("Analytics_MP");
        // Stops before back() is used on a list that may be empty.
        ASSERT_EQ(messages.size(), logged + 1);
        EXPECT_EQ(messages.back(), c.message);
    }
}

TEST_F(SinkMPTest, DispatchPostsTheQueryAsTheBodyOnlyWhenEnabledAndConfigured) {
    const auto fill = [](Sink& sink) {
        ApplySessionInfo(sink, Session());
        ApplyHitType(sink, "pageview");
        ApplyStringField(sink, {"pageview", "/p/"});
    };
    SinkMP sink = MakeSink();
    fill(sink);
    sink.Dispatch(&processor_);
    ASSERT_EQ(processor_.requests.size(), 1u);
    const testing::RecordedRequest& request = *processor_.requests[0];
    EXPECT_EQ(request.url, kUrl);
    EXPECT_EQ(request.method, HttpMethod::kPost);
    EXPECT_EQ(request.prepared, 1);  // verbose is off
    // rfind with position 0 looks at the start alone, which makes this a prefix test. It ends at
    // "&z=" because the number differs from run to run.
    EXPECT_EQ(request.body.rfind("v=1&tid=TID&cid=CID&z=", 0), 0u) << request.body;
    // Dispatch sets no header itself; this one comes from the request side.
    EXPECT_EQ(request.headers,
              (std::vector<std::pair<std::string, std::string>>{{"Content-Type", "text/plain"}}));
    EXPECT_TRUE(request.sent);
    EXPECT_FALSE(request.hadCallback);  // responses are not logged

    SinkMP disabled = MakeSink();
    disabled.SetOptions(SinkOptions{false, false, false});
    fill(disabled);
    disabled.Dispatch(&processor_);
    SinkMP unconfigured("TID", "HOST", kMeasurementApplicationName, "");
    fill(unconfigured);
    unconfigured.Dispatch(&processor_);
    // Still the one request from the first sink. The empty log shows that both later sinks gave up
    // quietly, before validation could warn.
    EXPECT_EQ(processor_.requests.size(), 1u);
    EXPECT_TRUE(Messages("Analytics_MP").empty());

    SinkMP logging = MakeSink();
    logging.SetOptions(SinkOptions{true, true, true});
    fill(logging);
    logging.Dispatch(&processor_);
    // Guards the index used in the two checks below. With verbose on, Dispatch skips Prepare,
    // hence the expected 0.
    ASSERT_EQ(processor_.requests.size(), 2u);
    EXPECT_EQ(processor_.requests[1]->prepared, 0);  // verbose
    EXPECT_TRUE(processor_.requests[1]->hadCallback);
}

}  // namespace
}  // namespace qva::analytics
