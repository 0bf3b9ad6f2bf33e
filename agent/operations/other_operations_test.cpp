// What the kinds other than install share or keep simple: their identities, and the two kinds
// that send their request again whenever they come due (delete install resources, create
// shortcut).
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "agent/operations/backfill_operation.h"
#include "agent/operations/create_shortcut_operation.h"
#include "agent/operations/delete_install_resource_operation.h"
#include "agent/operations/execute_operation.h"
#include "agent/operations/operations_test_support.h"
#include "agent/operations/register_operation.h"
#include "agent/operations/repair_operation.h"
#include "agent/operations/uninstall_operation.h"
#include "agent/operations/version_operation.h"
#include "agent/protocol/game_data.h"

namespace Agent {
namespace {

using Testing::CannedAgent;
using Testing::EventRecorder;
using Testing::ScheduledOperation;
using Testing::SentRequest;
using Requests = std::vector<SentRequest>;

// The product id is part of what the tests expect as text: it opens the request keys, as in "prod
// Register", and ends the delete path "/install/prod".
constexpr const char* kUid = "prod";

using Factory = std::function<Scoped<Operation>(const Scoped<GameData>&, bool createdToStart)>;

// Wraps the constructor of T so that kinds of different classes can stand in one table as the same
// callable type. It needs T to take the uid, the product data and createdToStart in that order;
// the uid is always kUid, so a case chooses only the other two.
template <typename T>
Factory Make() {
    return [](const Scoped<GameData>& data, bool createdToStart) -> Scoped<Operation> {
        return MakeScoped<T>(kUid, data, createdToStart);
    };
}

// Builds each kind afresh from its row and compares what it says of itself, so a new kind is
// covered by adding a row. Names are compared exactly, and their letter case differs between kinds
// ("Register" but "backfill").
TEST(OtherOperationsTest, Identities) {
    struct Case {
        Factory make;
        AgentOpType type;
        std::string name;
        std::string path;
        uint32_t repeatMs;
        bool exempt;
    };
    // Register is the one row that is not exempt from cancel-all, and Version the one row with a
    // repeat interval other than kNeverMs.
    const std::vector<Case> cases = {
        {Make<RegisterOperation>(), OPTYPE_REGISTER, "Register", "/register", kNeverMs, false},
        {Make<VersionOperation>(), OPTYPE_VERSION, "Version", "/version", kVersionRepeatMs, true},
        {Make<BackfillOperation>(), OPTYPE_BACKFILL, "backfill", "/backfill", kNeverMs, true},
        {Make<RepairOperation>(), OPTYPE_REPAIR, "repair", "/repair", kNeverMs, true},
        {Make<ExecuteOperation>(), OPTYPE_GAME_SESSION, "Execute", "/gamesession", kNeverMs, true},
        {Make<UninstallOperation>(), OPTYPE_UNINSTALL, "Uninstall", "/game", kNeverMs, true},
        {Make<DeleteInstallResourceOperation>(), OPTYPE_DELETE_INSTALL_RESOURCE, "delinstallres",
         "/install", kNeverMs, true},
        {Make<CreateShortcutOperation>(), OPTYPE_CREATE_SHORTCUT, "CreateShortcut",
         "/createshortcut", kNeverMs, true},
    };
    Scoped<GameData> data = MakeScoped<GameData>(kUid);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Scoped<Operation> fresh = c.make(data, true);
        EXPECT_EQ(fresh->GetType(), c.type);
        EXPECT_EQ(fresh->GetName(), c.name);
        EXPECT_EQ(fresh->GetPath(), c.path);
        EXPECT_EQ(fresh->GetRepeatInterval(), c.repeatMs);
        EXPECT_EQ(fresh->IsExemptFromCancelAll(), c.exempt);
        EXPECT_EQ(fresh->GetState(), OPSTATE_NEW);
        // The key is the uid, one space and the name, such as "prod repair". Two kinds for the
        // same product therefore get different keys, and with them separate policies in the
        // handler.
        EXPECT_EQ(fresh->GetRequestKey().text, std::string(kUid) + " " + c.name);
        // The same constructor called with createdToStart false must begin as attached instead of
        // new.
        EXPECT_EQ(c.make(data, false)->GetState(), OPSTATE_ATTACHED);
        // A missing product data is tolerated (the kinds that need one make their own).
        EXPECT_EQ(c.make(nullptr, true)->GetUid(), kUid);
    }
}

// Both kinds go out again every time their policy comes due, whatever the agent answered last,
// also after an agent error, a third rejection or an unreachable agent.
TEST(OtherOperationsTest, RepeatingKindsSendWheneverDue) {
    struct Case {
        const char* name;
        Factory make;
        SentRequest request;
    };
    // The shortcut body is expected on one line, unlike the register body with its line breaks and
    // tabs, and the quotes in the title must arrive escaped.
    const std::vector<Case> cases = {
        {"delete install resources",
         Make<DeleteInstallResourceOperation>(),
         {"DELETE", "/install/prod", ""}},
        {"create shortcut",
         Make<CreateShortcutOperation>(),
         {"POST", "/createshortcut", R"({"uid" : "prod","title" : "My \"Game\""})"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Scoped<Operation> op = c.make(nullptr, true);
        // The table yields plain Operation handles, so the cast picks out the one kind that has a
        // title; for the delete kind it gives null and nothing is set. The title has to be in
        // place before the first cycle, whose body already carries it.
        if (auto* shortcut = dynamic_cast<CreateShortcutOperation*>(op.Get()))
            shortcut->SetTitle("My \"Game\"");
        ScheduledOperation scheduled(op);
        EventRecorder events;
        CannedAgent agent(&events);

        // The answer names a "response_uri", yet the next cycle must repeat the original request
        // and not turn to GET "/x/1" as a registration would.
        agent.Reply(200, R"({"response_uri":"/x/1"})");
        EXPECT_EQ(RunCycle(agent, scheduled), Requests{c.request});
        agent.Reply(500).Reply(200, "{}");  // a reply of no use is asked for again
        EXPECT_EQ(RunCycle(agent, scheduled), (Requests{c.request, c.request}));
        // An agent error is a usable reply, so it ends the cycle after one request, where the 500
        // above led to a second one within the same cycle.
        agent.Reply(200, R"({"error":2300})");
        EXPECT_EQ(RunCycle(agent, scheduled), Requests{c.request});
        // Three rejections use up the cycle: exactly three requests go out, and the next cycle
        // starts over.
        agent.Reply(400).Reply(400).Reply(400);
        EXPECT_EQ(RunCycle(agent, scheduled), (Requests{c.request, c.request, c.request}));
        RunUnreachable(agent, scheduled);
        agent.Reply(200, "{}");
        EXPECT_EQ(RunCycle(agent, scheduled), Requests{c.request});

        // Only the error reply and the rejections were reported; the kinds raise nothing.
        EXPECT_EQ(events.Calls(),
                  (std::vector<std::string>{"OnError(prod,2300)", "OnError(agent,2300)",
                                            "OnError(agent,2)"}));
        // After six cycles, one of them unreachable, the operation is still in the state it was
        // created in.
        EXPECT_EQ(op->GetState(), OPSTATE_NEW);
    }
}

// A 404 to the delete request ends the cycle after one request and without events, unlike the 400
// above, which is tried three times.
TEST(OtherOperationsTest, DeleteInstallResourceNotFoundIsNotRepeated) {
    Scoped<DeleteInstallResourceOperation> op =
        MakeScoped<DeleteInstallResourceOperation>("a b", nullptr, true);
    // The uid becomes a path segment, so its space must be escaped: "a b" gives "a%20b". The
    // request sent below has to show the same path.
    EXPECT_EQ(op->GetDeletePath(), "/install/a%20b");
    ScheduledOperation scheduled(op);
    EventRecorder events;
    CannedAgent agent(&events);
    agent.Reply(404);
    EXPECT_EQ(RunCycle(agent, scheduled), (Requests{{"DELETE", "/install/a%20b", ""}}));
    EXPECT_EQ(op->GetState(), OPSTATE_NEW);
    EXPECT_TRUE(events.Calls().empty());
}

}  // namespace
}  // namespace Agent
