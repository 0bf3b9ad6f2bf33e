/*
 * Drives the agent's message classes through the real send loop against scripted replies, and
 * checks the requests sent, the events raised and the state left behind. Drive does one send of
 * one message; the game-data fixture wraps it in Cycle, which adds the Reset that allows the same
 * message to be sent again. Events gather in a recorder that outlives the single send, so a test
 * that wants one send's events must clear it first. The tests of the records at the end use no
 * loop and call the objects directly.
 */
#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "agent/protocol/game_data.h"
#include "agent/protocol/game_list_message.h"
#include "agent/protocol/game_message.h"
#include "agent/protocol/protocol_test_support.h"
#include "agent/protocol/send_loop.h"
#include "agent/protocol/simple_message.h"
#include "agent/testing/canned_agent.h"
#include "agent/testing/event_recorder.h"

namespace Agent {
namespace {

using Testing::CannedAgent;
using Testing::CannedReply;
using Testing::EventRecorder;
using Testing::FakeResource;
using Testing::SentRequest;
using Strings = std::vector<std::string>;

// One send of `message` through the real loop, its requests answered by `replies` in turn (those
// left over stay unused); the requests sent.
std::vector<SentRequest> Drive(const Scoped<Message>& message, EventRecorder& events,
                               std::vector<CannedReply> replies) {
    // The agent is new for each call, so replies left unused by one send cannot answer the next;
    // the recorder belongs to the caller and keeps its events from call to call.
    CannedAgent agent(&events);
    agent.SetReplies(std::move(replies));
    return agent.Send(message);
}

// --- the base message -------------------------------------------------------------------------

class PlainMessage : public Message {};

TEST(BaseMessageTest, DefaultsAndErrorReply) {
    auto message = MakeScoped<PlainMessage>();
    EXPECT_EQ(message->GetState(), MESSAGE_NEW);
    EXPECT_EQ(message->GetPath(), "/");
    EXPECT_EQ(message->GetKind(), kMessageKindNone);
    EXPECT_EQ(message->GetName(), "");
    EXPECT_FALSE(message->ShouldRetry());
    EXPECT_FALSE(message->Abort());
    EXPECT_EQ(message->GetState(), MESSAGE_FAILED);
    // Abort left MESSAGE_FAILED, from which the loop goes on to MESSAGE_DONE; without this Reset
    // the Drive below would have no request to send.
    message->Reset();
    EXPECT_EQ(message->GetState(), MESSAGE_NEW);

    EventRecorder events;
    const auto sent =
        Drive(message, events, {{200, R"({"error": 2100, "error_details": {"file": "x"}})"}});
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].method, "GET");
    EXPECT_EQ(sent[0].path, "/");
    const std::vector<AgentErrorData> errors = events.Errors();
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors[0].target, "__system__");
    EXPECT_EQ(errors[0].code, 2100);
    EXPECT_EQ(errors[0].details, (std::map<std::string, std::string>{{"file", "x"}}));
    EXPECT_EQ(errors[0].message, "");
    EXPECT_TRUE(errors[0].flag);
    EXPECT_TRUE(message->IsDone());
}

// --- one-off requests -------------------------------------------------------------------------

struct SimpleCase {
    const char* name;
    std::vector<CannedReply> replies;
    int result;
    Strings events;
    size_t attempts = 1;  // requests sent: a reply of no use is asked for again
};

// `reply` as often as a send tries before it gives up.
std::vector<CannedReply> Every(const CannedReply& reply) {
    // With exactly this many copies, a send that gives up too late asks for a reply that is not
    // there, and one that gives up too early shows in the number of requests.
    return std::vector<CannedReply>(kMaxFailedSendAttempts, reply);
}

TEST(SimpleMessageTest, ResultByReply) {
    // Results come from three sources: the agent's own code (2300, or 1.9 cut to 1), 0 for a
    // normal reply, and 2400 when no usable reply came. A code of 0 or 2000 is no error, and a
    // code given as text is not read as one. The case with an agent error the last time lists four
    // replies, so it holds only while kMaxFailedSendAttempts is 4. The spare 200 after the 400
    // would raise the request count to 2 if the message were repeated.
    const std::vector<SimpleCase> cases = {
        {"200 with an empty body", {{200, ""}}, 0, {}},
        {"204 with an object", {{204, R"({"x": 1})"}}, 0, {}},
        {"200 with error 0", {{200, R"({"error": 0})"}}, 0, {}},
        {"200 with error 2000 is a normal reply", {{200, R"({"error": 2000})"}}, 0, {}},
        {"200 with error 2300", {{200, R"({"error": 2300})"}}, 2300, {"OnError(__system__,2300)"}},
        {"200 with error 1", {{200, R"({"error": 1.9})"}}, 1, {"OnError(__system__,1)"}},
        {"404", {{404, R"({"x": 1})"}}, 2400, {}},
        {"400 is not repeated", {{400, ""}, {200, ""}}, 2400, {"OnError(agent,2300)"}},
        {"405", {{405, ""}}, 2400, {"OnError(agent,2300)"}},
        {"503 once", {{503, ""}, {200, ""}}, 0, {}, 2},
        {"503 every time", Every({503, ""}), 2400, {}, kMaxFailedSendAttempts},
        {"503 with an agent error the last time",
         {{503, ""}, {503, ""}, {503, ""}, {503, R"({"error": 2201})"}},
         2201,
         {"OnError(__system__,2201)"},
         kMaxFailedSendAttempts},
        {"302", Every({302, ""}), 2400, {}, kMaxFailedSendAttempts},
        {"malformed body", Every({200, R"({"error": )"}), 2400, {}, kMaxFailedSendAttempts},
        {"body that is an array", Every({200, "[2300]"}), 2400, {}, kMaxFailedSendAttempts},
        {"error code as a string", {{200, R"({"error": "2300"})"}}, 0, {}},
    };
    for (const SimpleCase& c : cases) {
        SCOPED_TRACE(c.name);
        // A list instead of a single number, so that a callback made twice shows up. It is
        // declared before the message because the callback refers to it.
        std::vector<int> results;
        auto message = MakeScoped<SimpleMessage>("/agent", "POST", "{}",
                                                 [&](int result) { results.push_back(result); });
        EventRecorder events;
        const auto sent = Drive(message, events, c.replies);
        EXPECT_EQ(sent.size(), c.attempts);
        EXPECT_EQ(results, std::vector<int>({c.result}));
        EXPECT_EQ(message->GetResult(), c.result);
        EXPECT_EQ(events.Calls(), c.events);
        EXPECT_TRUE(message->IsDone());
    }
}

TEST(SimpleMessageTest, RequestAndOneShot) {
    auto post =
        MakeScoped<SimpleMessage>("/agent", "POST", "{\n\t\"opt_in_feedback\" : true\n}", nullptr);
    EventRecorder events;
    auto sent = Drive(post, events, {{200, ""}});
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].method, "POST");
    EXPECT_EQ(sent[0].path, "/agent");
    EXPECT_EQ(sent[0].body, "{\n\t\"opt_in_feedback\" : true\n}");
    EXPECT_EQ(post->GetResult(), 0);  // no callback: nothing to call

    // Reset keeps it finished, so it is never sent again.
    post->Reset();
    // The base Reset would return to MESSAGE_NEW here; a one-off request overrides that, since
    // repeating it would carry out its action twice.
    EXPECT_EQ(post->GetState(), MESSAGE_DONE);
    sent = Drive(post, events, {{200, ""}});
    EXPECT_TRUE(sent.empty());

    auto get = MakeScoped<SimpleMessage>("/status", "GET", "", nullptr);
    sent = Drive(get, events, {{200, ""}});
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].method, "GET");
    EXPECT_EQ(sent[0].body, "");
    EXPECT_EQ(get->GetKind(), kMessageKindEvents);
}

TEST(SimpleMessageTest, AbortEndsItWithoutEvents) {
    int calls = 0;
    SimpleMessage message("/agent", "GET", "", [&](int) { ++calls; });
    // The base Abort leaves MESSAGE_FAILED; this one goes straight to MESSAGE_DONE, and its false
    // tells the loop not to raise events.
    EXPECT_FALSE(message.Abort());
    EXPECT_EQ(message.GetState(), MESSAGE_DONE);
    EXPECT_EQ(calls, 0);  // the loop does not finish an abandoned send
}

// --- game list --------------------------------------------------------------------------------

TEST(GameListMessageTest, UidsAndLinks) {
    struct Case {
        const char* name;
        std::string reply;
        Strings uids;
        Strings links;
    };
    // The "client" member is left out of both the uids and the links, as is a member whose value
    // is not an object. Links are passed on unchanged, query included. An empty body counts as a
    // usable reply with no products, so OnGameList is still raised, with an empty list.
    const std::vector<Case> cases = {
        {"client, quarnvale and x",
         R"({"client": {"link": "/game/client"}, "quarnvale": {"link": "/game/quarnvale"},
             "x": {"link": "/game/x?v=2"}})",
         {"quarnvale", "x"},
         {"quarnvale=/game/quarnvale", "x=/game/x?v=2"}},
        {"a member whose value is a string",
         R"({"s": "/game/s", "y": {"link": "/y"}})",
         {"y"},
         {"y=/y"}},
        {"only client", R"({"client": {"link": "/game/client"}})", {}, {}},
        {"empty body", "", {}, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Strings links;
        auto message =
            MakeScoped<GameListMessage>([&](const std::string& uid, const std::string& link) {
                links.push_back(uid + "=" + link);
            });
        EventRecorder events;
        const auto sent = Drive(message, events, {{200, c.reply}});
        ASSERT_EQ(sent.size(), 1u);
        EXPECT_EQ(sent[0].method, "GET");
        EXPECT_EQ(sent[0].path, "/game");
        EXPECT_EQ(message->GetUids(), c.uids);
        EXPECT_EQ(links, c.links);
        std::string list;
        // Builds the text the recorder is expected to give: quarnvale and x become "quarnvale,x",
        // and no uids give "OnGameList()". The comma depends on what has been joined so far, so
        // none leads the text.
        for (const std::string& uid : c.uids)
            list += (list.empty() ? "" : ",") + uid;
        EXPECT_EQ(events.Calls(), Strings({"OnGameList(" + list + ")"}));
    }
}

TEST(GameListMessageTest, EachReplyReplacesTheList) {
    auto message = MakeScoped<GameListMessage>(nullptr);
    EventRecorder events;
    Drive(message, events, {{200, R"({"a": {"link": "/a"}, "b": {"link": "/b"}})"}});
    EXPECT_EQ(message->GetUids(), Strings({"a", "b"}));
    // A finished message is not sent again until it is reset. The next reply names only c, and a
    // and b must go: the list is replaced, not merged.
    message->Reset();
    Drive(message, events, {{200, R"({"c": {"link": "/c"}})"}});
    EXPECT_EQ(message->GetUids(), Strings({"c"}));
    // Replies that do not parse leave the last list, and raise nothing: the list is asked for
    // again after its interval.
    message->Reset();
    Drive(message, events, Every({200, "{"}));
    EXPECT_EQ(message->GetUids(), Strings({"c"}));
    // The failed send passes through MESSAGE_FAILED and still ends as done. No error is recorded
    // because this message answers false to ReportsUnusableAgent.
    EXPECT_EQ(message->GetState(), MESSAGE_DONE);
    EXPECT_TRUE(events.Errors().empty());
}

// --- game data --------------------------------------------------------------------------------

class GameMessageTest : public ::testing::Test {
protected:
    // The resource must stay declared above the message, which is built from it: members are
    // initialised in the order of declaration. Each test gets its own fixture, so each starts with
    // a product that has not yet been reported.
    Scoped<FakeResource> resource = MakeScoped<FakeResource>("qv");
    Scoped<GameMessage> message = MakeScoped<GameMessage>(resource);
    EventRecorder events;

    // One policy cycle: the reply, then the Reset the policy makes.
    std::vector<SentRequest> Cycle(std::vector<CannedReply> replies) {
        // Clearing first makes Calls() afterwards show this cycle alone. The message itself is
        // kept, so what it remembers beyond a Reset carries over from cycle to cycle.
        events.Clear();
        auto sent = Drive(message, events, std::move(replies));
        message->Reset();
        return sent;
    }
    // Fetched anew at each use, because a reply with changed values can put another record object
    // in place; a pointer kept from an earlier cycle could show old values.
    Scoped<ServerData> Record() { return resource->GetGameData()->GetServerData(); }
};

TEST_F(GameMessageTest, FirstReplyMarksTheProductInstalledAndReportsIt) {
    resource->SetLink("/game/qv?x=1");
    const auto sent = Cycle({{200, R"({"update_method": "qrds", "local_version": "2.0",
                                       "operations": [{"install": "/ops/9"}]})"}});
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].method, "GET");
    EXPECT_EQ(sent[0].path, "/game/qv?x=1");
    EXPECT_EQ(events.Calls(), Strings({"OnGameData(qv)", "OnGameReported(qv)"}));
    EXPECT_TRUE(events.LastGameData() == resource->GetGameData());
    EXPECT_TRUE(Record()->installed);
    EXPECT_TRUE(Record()->filled);
    EXPECT_EQ(Record()->updateMethod, kUpdateMethodQrds);
    EXPECT_EQ(Record()->localVersion, "2.0");
    EXPECT_EQ(resource->versionChecks, 1);
    EXPECT_EQ(resource->Jobs().at("install"), "/ops/9");

    // The same reply again: nothing changed, nothing raised, no further version check.
    Cycle({{200, R"({"update_method": "qrds", "local_version": "2.0",
                     "operations": [{"install": "/ops/9"}]})"}});
    EXPECT_TRUE(events.Calls().empty());
    EXPECT_EQ(resource->versionChecks, 1);

    // A new version: the product data changes.
    Cycle({{200, R"({"update_method": "qrds", "local_version": "2.1"})"}});
    // The first report was made in the first cycle, so a later change raises OnGameData alone.
    EXPECT_EQ(events.Calls(), Strings({"OnGameData(qv)"}));
    EXPECT_EQ(Record()->localVersion, "2.1");
}

TEST_F(GameMessageTest, NoVersionCheckWithoutAKnownUpdateMethod) {
    // An empty body is read as a record of defaults: the product counts as installed, but its
    // update method stays kUpdateMethodUnknown, and so no version check is made.
    Cycle({{200, ""}});
    EXPECT_EQ(events.Calls(), Strings({"OnGameData(qv)", "OnGameReported(qv)"}));
    EXPECT_TRUE(Record()->installed);
    EXPECT_EQ(resource->versionChecks, 0);
    // "QRDS" is not one of the names.
    Cycle({{200, R"({"update_method": "QRDS"})"}});
    EXPECT_EQ(resource->versionChecks, 0);
}

TEST_F(GameMessageTest, BecomingPlayable) {
    // This cycle uses up the first-report events, so that the next one shows only what the change
    // from false to true raises.
    Cycle({{200, R"({"playable": false})"}});
    Cycle({{200, R"({"playable": true})"}});
    EXPECT_EQ(events.Calls(), Strings({"OnGameData(qv)", "OnPlayableChanged(qv)"}));
    // Losing it is set in place and raises nothing: only becoming playable is an event.
    Cycle({{200, R"({"playable": false})"}});
    EXPECT_TRUE(events.Calls().empty());
    EXPECT_FALSE(Record()->playable);
}

TEST_F(GameMessageTest, NotFoundRemovesOnlyAnInstalledProduct) {
    // Never installed: the first report, but no removal.
    Cycle({{404, ""}});
    EXPECT_EQ(events.Calls(), Strings({"OnGameReported(qv)"}));
    // A 404 is an answer too: it fills the record and completes the first report, which is why the
    // second 404 raises nothing.
    EXPECT_TRUE(Record()->filled);
    EXPECT_FALSE(Record()->installed);
    Cycle({{404, ""}});
    EXPECT_TRUE(events.Calls().empty());

    // The events of this cycle go unchecked; the next Cycle clears them before the removal is
    // tested.
    Cycle({{200, R"({"local_version": "3.0"})"}});
    EXPECT_TRUE(Record()->installed);
    Cycle({{404, ""}});
    EXPECT_EQ(events.Calls(), Strings({"OnGameRemoved(qv)"}));
    EXPECT_FALSE(Record()->installed);
    // Removal puts the fields back to their defaults but leaves the record filled, so the
    // following 404 is neither a first report nor a second removal.
    EXPECT_EQ(Record()->localVersion, "0.0.0.0");
    EXPECT_TRUE(Record()->filled);
    Cycle({{404, ""}});
    EXPECT_TRUE(events.Calls().empty());
}

TEST_F(GameMessageTest, RejectionsAreRepeatedOnceInItsLife) {
    auto sent = Cycle({{400, ""}, {200, ""}});
    EXPECT_EQ(sent.size(), 2u);
    EXPECT_TRUE(Record()->installed);
    // 400 and 405 share one repeat, and Reset does not give it back: the 400 above used it, so
    // this 405 is reported at once and the 200 stays unused.
    sent = Cycle({{405, ""}, {200, ""}});
    EXPECT_EQ(sent.size(), 1u);
    EXPECT_EQ(events.Calls(), Strings({"OnError(agent,2300)"}));
}

TEST_F(GameMessageTest, ErrorReplyAndMalformedReplyChangeNothing) {
    Cycle({{200, R"({"error": 2200, "local_version": "9"})"}});
    EXPECT_EQ(events.Calls(), Strings({"OnError(__system__,2200)"}));
    // The reply also carried a local_version, but an agent error keeps the whole body from being
    // applied. The first report stays open as well, as OnGameReported in the next cycle shows.
    EXPECT_FALSE(Record()->installed);
    // One reply of no use is asked for again.
    Cycle({{200, R"({"local_version": )"}, {500, ""}, {200, R"({"local_version": "9"})"}});
    EXPECT_EQ(events.Calls(), Strings({"OnGameData(qv)", "OnGameReported(qv)"}));
    EXPECT_TRUE(Record()->installed);
}

TEST_F(GameMessageTest, AProductQueryTheAgentNeverAnswersUsablyReportsTheProductsAgentUnreachable) {
    // The engine waits for this answer: an agent that gives nothing usable must not hold it.
    struct Case {
        const char* name;
        CannedReply reply;
    };
    const Case cases[] = {
        {"malformed JSON", {200, R"({"local_version": )"}},
        {"500", {500, R"({"local_version": "9"})"}},
        {"no reply at all", CannedReply::NoReply()},
    };
    // The cases can share one fixture because a failed send leaves the record unfilled and the
    // first report pending, so each starts from the same state. The 500 has a well-formed body,
    // yet nothing is read from it.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto sent = Cycle(Every(c.reply));
        EXPECT_EQ(sent.size(), kMaxFailedSendAttempts);
        ASSERT_EQ(events.Errors().size(), 1u);
        EXPECT_EQ(events.Errors()[0].target, "qv");  // the waits on this product end
        EXPECT_EQ(events.Errors()[0].code, 2);       // the agent is there, but of no use
        EXPECT_FALSE(Record()->filled);
        EXPECT_TRUE(resource->IsFirstReportPending());
    }
}

// --- product records --------------------------------------------------------------------------

TEST(GameDataTest, KeyAndRecordReplacement) {
    Scoped<GameData> data = MakeScoped<GameData>("qv");
    EXPECT_EQ(data->GetKey().text, "game data qv");
    EXPECT_EQ(data->GetKey(), MakeGameDataKey("QV"));  // keys compare by their hash
    // The hash equals that of the upper-case text, so a uid spelled in either case leads to the
    // same key, while the key's text keeps the spelling it was given.
    EXPECT_EQ(data->GetKey().hash, static_cast<int64_t>(HashRequestName("GAME DATA QV")));
    EXPECT_FALSE(data->GetKey().flag);

    Scoped<ServerData> first = data->GetServerData();
    EXPECT_FALSE(first->filled);
    Scoped<ServerData> same = MakeScoped<ServerData>();
    // The result says whether the values changed. On equal values the object already held stays,
    // so pointers to it remain current; on different ones the new object takes its place, as
    // below.
    EXPECT_FALSE(data->SetServerData(same));  // equal: kept, but now filled
    EXPECT_EQ(data->GetServerData(), first);
    EXPECT_TRUE(first->filled);

    Scoped<ServerData> other = MakeScoped<ServerData>();
    other->localVersion = "1.0";
    EXPECT_TRUE(data->SetServerData(other));
    EXPECT_EQ(data->GetServerData(), other);
    EXPECT_TRUE(other->filled);
    // A null record is refused and reported as no change.
    EXPECT_FALSE(data->SetServerData(Scoped<ServerData>()));

    EXPECT_TRUE(data->SetInstalled(true));
    EXPECT_FALSE(data->SetInstalled(true));
    EXPECT_TRUE(data->SetPlayable(true));
    EXPECT_FALSE(data->SetPlayable(true));

    Scoped<LocalRequestInfo> answer = data->GetLocalRequest();
    ASSERT_TRUE(answer);
    // Null does not clear the answer but puts another object in its place, so a reader still gets
    // one. Holding the old one in `answer` keeps its address from being reused, which makes the
    // comparison below sound.
    data->SetLocalRequest(Scoped<LocalRequestInfo>());
    EXPECT_TRUE(data->GetLocalRequest());
    EXPECT_FALSE(data->GetLocalRequest() == answer);
}

TEST(ServerDataTest, EqualityIgnoresFilledOnly) {
    ServerDataValues a;
    ServerDataValues b;
    b.filled = true;
    EXPECT_TRUE(a == b);
    b.reserved = 1;
    EXPECT_FALSE(a == b);
    // Copying a also undoes the change to reserved, leaving installedLocales as the only
    // difference tested next.
    b = a;
    b.installedLocales = {"x"};
    EXPECT_FALSE(a == b);
    a.updateProgress = std::numeric_limits<double>::quiet_NaN();
    EXPECT_FALSE(a == a);  // a NaN never equals, so such a record is always taken over
}

TEST(RecordsTest, CopiesAreNewObjects) {
    Scoped<InstallProgressInfo> progress = MakeScoped<InstallProgressInfo>();
    progress->state = 1200;
    progress->thresholds = {0.5};
    Scoped<InstallProgressInfo> copy = MakeScoped<InstallProgressInfo>(*progress);
    EXPECT_EQ(copy->state, 1200);
    // The copy's count covers its own holder only; writing to the copy then leaves the source as
    // it was.
    EXPECT_EQ(copy->RefCount(), 1u);
    copy->state = 1;
    EXPECT_EQ(progress->state, 1200);
}

}  // namespace
}  // namespace Agent
