/*
 * Exercises GameResource against a real PolicyHandler. The fixture tests build a resource, drive
 * it with a reported job list, a form answer or a stop call, and then look at two results: the
 * operations it lists, and the policies filed under those operations' request keys. A due policy
 * stands for a message ready to go out, so tests about what makes one due first settle it and then
 * see whether the call under test made it due again. Passive resources are used where the version
 * check of an active one would disturb the counts. The last test covers the name-to-kind mapping
 * alone and needs no fixture.
 */
#include "agent/operations/game_resource.h"

#include <gtest/gtest.h>

#include <functional>
#include <latch>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "agent/json/reader.h"
#include "agent/manager/policy.h"
#include "agent/manager/policy_handler.h"
#include "agent/protocol/game_message.h"

namespace Agent {
namespace {

using Jobs = std::vector<std::pair<std::string, std::string>>;

// Policies report intervals in microseconds while the constants are in milliseconds. The widening
// comes before the multiplication because 32 bits would wrap above 4,294,967 ms: 5,000,000 ms must
// give 5,000,000,000.
constexpr uint64_t Microseconds(uint32_t ms) {
    return static_cast<uint64_t>(ms) * 1000u;
}

// Resources over one real policy handler. The policies filed for the resources (their
// operations' and their game-data message's) hold the handler and the resources in a cycle that
// the manager breaks when it stops; TearDown removes them in the same way so nothing leaks.
class GameResourceTest : public ::testing::Test {
protected:
    void TearDown() override {
        for (const Scoped<GameResource>& resource : resources_) {
            // Policies are found by key, so the operations must still be listed on the resource
            // when this runs. An operation made by CreateOperation alone is not listed and has no
            // policy to remove.
            for (const Scoped<Operation>& operation : resource->GetOperations())
                policies_->RemovePolicy(operation->GetRequestKey());
            // Called for passive resources too, although they file no game-data policy; the
            // removal has to accept a key with nothing behind it.
            policies_->RemovePolicy(resource->GetGameDataKey());
        }
    }

    // Tests obtain their resources here and not by MakeScoped directly: only a resource recorded
    // in resources_ has its policies removed by TearDown.
    Scoped<GameResource> Make(const std::string& uid, bool passive) {
        Scoped<GameResource> resource = MakeScoped<GameResource>(uid, policies_, passive);
        resources_.push_back(resource);
        return resource;
    }

    // Looks the policy up afresh on each call and gives a null pointer when none is filed under
    // the operation's key.
    Scoped<Policy> PolicyOf(const Scoped<Operation>& operation) {
        return policies_->FindPolicy(operation->GetRequestKey());
    }
    // As after a send: the policy is no longer due.
    void Settle(const Scoped<Operation>& operation) {
        Scoped<Policy> policy = PolicyOf(operation);
        // A fatal assertion leaves only this helper, not the calling test. The test goes on with
        // the failure recorded, so later checks may fail as a consequence.
        ASSERT_TRUE(policy);
        policies_->MarkRun(policy);
    }
    // False means either not due or not filed at all. Callers that expect false have settled the
    // operation first, and Settle asserts that the policy exists.
    bool IsDue(const Scoped<Operation>& operation) {
        Scoped<Policy> policy = PolicyOf(operation);
        return policy && policy->Triggered();
    }

    // One handler serves all resources of a test. Keys such as "game data prod" are built from the
    // uid, so tests that make several resources give each one its own uid.
    Scoped<PolicyHandler> policies_ = MakeScoped<PolicyHandler>();

private:
    std::vector<Scoped<GameResource>> resources_;
};

// Fills both parts of the parsed form: the object itself and the list of its top-level member
// names. For {"eula":true} the names are just "eula"; for "{}" the list stays empty.
ParsedData Values(const std::string& text) {
    ParsedData values;
    json::Reader::Read(values.object, text);
    for (const auto& member : values.object.items())
        values.names.push_back(member.key());
    return values;
}

// Builds the data half of an agent report. It is always marked installed, which a fresh resource
// is not, so the first report to an active resource counts as a change even when its jobs bring
// nothing new.
Scoped<GameData> Reported(bool playable = false) {
    Scoped<GameData> data = MakeScoped<GameData>(GameMessage::kScratchUid);
    data->GetServerData()->installed = true;
    data->GetServerData()->playable = playable;
    return data;
}

// --- construction ----------------------------------------------------------------------------

TEST_F(GameResourceTest, ActiveResourceSchedulesVersionCheckAndGameData) {
    Scoped<GameResource> resource = Make("prod", false);

    EXPECT_EQ(resource->GetUid(), "prod");
    EXPECT_EQ(resource->GetLink(), "/game/prod");
    EXPECT_TRUE(resource->IsFirstReportPending());
    EXPECT_FALSE(resource->IsPassive());

    Scoped<Operation> version = resource->FindOperation(OPTYPE_VERSION);
    ASSERT_TRUE(version);
    EXPECT_EQ(version->GetState(), OPSTATE_NEW);
    // The game-data message is filed as a policy only and is not an operation, so the version
    // check is the single entry in the list.
    EXPECT_EQ(resource->GetOperations().size(), 1u);
    Scoped<Policy> versionPolicy = PolicyOf(version);
    ASSERT_TRUE(versionPolicy);
    EXPECT_EQ(versionPolicy->Interval(), Microseconds(kVersionRepeatMs));
    // The check is due straight after construction and does not wait for a first interval to pass.
    // The game-data policy below behaves the same way.
    EXPECT_TRUE(versionPolicy->Triggered());
    EXPECT_EQ(version->GetPolicyHandler().Get(), policies_.Get());

    Scoped<Policy> dataPolicy = policies_->FindPolicy(resource->GetGameDataKey());
    ASSERT_TRUE(dataPolicy);
    EXPECT_EQ(dataPolicy->Interval(), Microseconds(kGameDataIntervalMs));
    EXPECT_TRUE(dataPolicy->Triggered());
    // The raw pointer is only borrowed: dataPolicy keeps the message alive for the rest of the
    // test.
    auto* message = dynamic_cast<GameMessage*>(dataPolicy->Message().Get());
    ASSERT_NE(message, nullptr);
    EXPECT_EQ(message->GetPath(), "/game/prod");
    ASSERT_TRUE(resource->SetLink("/game/other"));
    EXPECT_EQ(message->GetPath(), "/game/other");  // the message reads this resource
}

// A passive resource must drop a report as a whole, both the job list and the product data that
// comes with it.
TEST_F(GameResourceTest, PassiveResourceSchedulesNothingAndIgnoresReportedJobs) {
    Scoped<GameResource> resource = Make("prod", true);

    EXPECT_TRUE(resource->IsPassive());
    EXPECT_FALSE(resource->FindOperation(OPTYPE_VERSION));
    EXPECT_TRUE(resource->GetOperations().empty());
    EXPECT_FALSE(policies_->FindPolicy(resource->GetGameDataKey()));

    EXPECT_FALSE(resource->CreateOperationByName(Reported(true), {{"install", "/install/prod"}}));
    EXPECT_TRUE(resource->GetOperations().empty());
    // The report offered playable as true, so a false here shows that the data was not merged. The
    // filled flag tells the same for a report whose values happen to equal the defaults.
    EXPECT_FALSE(resource->GetGameData()->GetServerData()->playable);
    EXPECT_FALSE(resource->GetGameData()->GetServerData()->filled);

    resource->TriggerVersionCheck();  // nothing to make due, nothing created
    EXPECT_TRUE(resource->GetOperations().empty());
}

TEST_F(GameResourceTest, GameDataKeyAndFirstReport) {
    Scoped<GameResource> resource = Make("prod", true);
    EXPECT_EQ(resource->GetGameDataKey().text, "game data prod");
    EXPECT_EQ(resource->GetGameDataKey(), MakeGameDataKey("prod"));
    // Resource and data must agree on the key: a policy filed under one would otherwise not be
    // found through the other.
    EXPECT_EQ(resource->GetGameDataKey(), resource->GetGameData()->GetKey());

    resource->ClearFirstReportPending();
    EXPECT_FALSE(resource->IsFirstReportPending());
}

// --- find and create ---------------------------------------------------------------------------

TEST_F(GameResourceTest, GetOrCreateMakesOneOperationPerKind) {
    // The kind is a plain int so that the table can also hold numbers with no operation of their
    // own, such as 42 and -1. Those must yield an ignored operation that is complete from the
    // start and not a null pointer.
    struct Case {
        int kind;
        const char* name;
        AgentOpType type;
        OperationState state;
    };
    const Case cases[] = {
        {1, "Update", OPTYPE_INSTALL, OPSTATE_NEW},
        {2, "Version", OPTYPE_VERSION, OPSTATE_NEW},
        {3, "Execute", OPTYPE_GAME_SESSION, OPSTATE_NEW},
        {4, "repair", OPTYPE_REPAIR, OPSTATE_NEW},
        {5, "Uninstall", OPTYPE_UNINSTALL, OPSTATE_NEW},
        {6, "delinstallres", OPTYPE_DELETE_INSTALL_RESOURCE, OPSTATE_NEW},
        {7, "backfill", OPTYPE_BACKFILL, OPSTATE_NEW},
        {10, "Register", OPTYPE_REGISTER, OPSTATE_NEW},
        {11, "CreateShortcut", OPTYPE_CREATE_SHORTCUT, OPSTATE_NEW},
        {0, "Ignored", OPTYPE_NONE, OPSTATE_COMPLETE},
        {8, "Ignored", OPTYPE_NONE, OPSTATE_COMPLETE},
        {9, "Ignored", OPTYPE_NONE, OPSTATE_COMPLETE},
        {42, "Ignored", OPTYPE_NONE, OPSTATE_COMPLETE},
        {-1, "Ignored", OPTYPE_NONE, OPSTATE_COMPLETE},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE("kind " + std::to_string(c.kind));
        const auto kind = static_cast<AgentOpType>(c.kind);
        // A new passive resource for each case keeps the expected count at one. An active one
        // would already list its version check, giving two entries for every kind except 2.
        Scoped<GameResource> resource = Make("p" + std::to_string(c.kind), true);

        Scoped<Operation> first = resource->GetOrCreateOperation(kind);
        ASSERT_TRUE(first);
        Scoped<Operation> second = resource->GetOrCreateOperation(kind);
        EXPECT_EQ(first.Get(), second.Get());
        // The lookup goes by the kind that was asked for, not by GetType. Kind 42 gives an
        // operation whose type is OPTYPE_NONE, and asking for 42 again must still find it.
        EXPECT_EQ(resource->FindOperation(kind).Get(), first.Get());
        EXPECT_EQ(resource->GetOperations().size(), 1u);

        EXPECT_EQ(first->GetName(), c.name);
        EXPECT_EQ(first->GetType(), c.type);
        EXPECT_EQ(first->GetState(), c.state);
        EXPECT_EQ(first->GetUid(), resource->GetUid());
        EXPECT_EQ(first->GetPolicyHandler().Get(), policies_.Get());
        Scoped<Policy> policy = PolicyOf(first);
        ASSERT_TRUE(policy);
        // Filing alone makes the policy due, and that holds for ignored operations as well. Tests
        // that watch for a later trigger therefore call Settle first.
        EXPECT_TRUE(policy->Triggered());
        auto* message = dynamic_cast<OperationMessage*>(policy->Message().Get());
        ASSERT_NE(message, nullptr);
        // The filed message has to carry the listed operation itself; with a second instance,
        // replies would change an object that the resource never shows.
        EXPECT_EQ(message->GetOperation().Get(), first.Get());

        // The factory alone neither lists nor files what it makes.
        Scoped<Operation> loose = resource->CreateOperation(kind, false);
        // CreateOperation makes a new object even though one of this kind is already listed.
        // Reusing the listed one is the work of GetOrCreateOperation, and the count below shows
        // that the list did not grow.
        EXPECT_NE(loose.Get(), first.Get());
        EXPECT_EQ(loose->GetName(), c.name);
        EXPECT_EQ(resource->GetOperations().size(), 1u);
    }
}

TEST_F(GameResourceTest, FindOperationNeverCreates) {
    Scoped<GameResource> resource = Make("prod", true);
    // The list includes kinds for which GetOrCreateOperation would make an ignored operation,
    // since a mere lookup must not leave one of those behind either. The resource is passive
    // because kind 2 would be found on an active one.
    for (int kind : {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 42}) {
        SCOPED_TRACE("kind " + std::to_string(kind));
        EXPECT_FALSE(resource->FindOperation(static_cast<AgentOpType>(kind)));
    }
    EXPECT_TRUE(resource->GetOperations().empty());
}

TEST_F(GameResourceTest, TwoThreadsAskingForOneKindGetOneOperation) {
    // A lost race shows only under some thread timings, so the attempt is repeated on fresh
    // resources. A single round could pass by luck.
    for (int round = 0; round < 25; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        Scoped<GameResource> resource = Make("race" + std::to_string(round), true);
        // Holds each thread until the other has arrived, so that the two calls overlap as closely
        // as possible. Without it the first thread could finish before the second has started.
        std::latch start(2);
        // Each thread writes only its own variable, and the test reads both after the joins, so
        // the test adds no data race of its own.
        Scoped<Operation> a;
        Scoped<Operation> b;
        std::thread first([&] {
            start.arrive_and_wait();
            a = resource->GetOrCreateOperation(OPTYPE_REPAIR);
        });
        std::thread second([&] {
            start.arrive_and_wait();
            b = resource->GetOrCreateOperation(OPTYPE_REPAIR);
        });
        first.join();
        second.join();
        ASSERT_TRUE(a);
        EXPECT_EQ(a.Get(), b.Get());
        EXPECT_EQ(resource->GetOperations().size(), 1u);
    }
}

// --- reported jobs ---------------------------------------------------------------------------

TEST_F(GameResourceTest, ReportedJobsAttachByName) {
    // Several names can share one lookup kind: "install" and "update" both lead to the operation
    // named "Update". "move" and "modify" are ignored but keep kinds of their own, while
    // "register" and unknown names fall together under OPTYPE_NONE.
    struct Case {
        const char* name;
        AgentOpType lookup;  // the kind that finds the operation again
        const char* className;
        OperationState state;
    };
    const Case cases[] = {
        {"install", OPTYPE_INSTALL, "Update", OPSTATE_ATTACHED},
        {"update", OPTYPE_INSTALL, "Update", OPSTATE_ATTACHED},
        // The version check exists from construction (created to start), so it is found.
        {"version", OPTYPE_VERSION, "Version", OPSTATE_NEW},
        {"gamesession", OPTYPE_GAME_SESSION, "Execute", OPSTATE_ATTACHED},
        {"repair", OPTYPE_REPAIR, "repair", OPSTATE_ATTACHED},
        {"uninstall", OPTYPE_UNINSTALL, "Uninstall", OPSTATE_ATTACHED},
        {"delinstallres", OPTYPE_DELETE_INSTALL_RESOURCE, "delinstallres", OPSTATE_ATTACHED},
        {"backfill", OPTYPE_BACKFILL, "backfill", OPSTATE_ATTACHED},
        {"createshortcut", OPTYPE_CREATE_SHORTCUT, "CreateShortcut", OPSTATE_ATTACHED},
        {"move", OPTYPE_MOVE, "Ignored", OPSTATE_COMPLETE},
        {"modify", OPTYPE_MODIFY, "Ignored", OPSTATE_COMPLETE},
        {"register", OPTYPE_NONE, "Ignored", OPSTATE_COMPLETE},
        {"Install", OPTYPE_NONE, "Ignored", OPSTATE_COMPLETE},  // names are case-sensitive
        {"", OPTYPE_NONE, "Ignored", OPSTATE_COMPLETE},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string("name \"") + c.name + "\"");
        // Active, because a passive resource would refuse the report. This is also why the
        // "version" row finds an operation in OPSTATE_NEW and not an attached one.
        Scoped<GameResource> resource = Make(std::string("p-") + c.name, false);
        const std::string address = std::string("/job/") + c.name;

        EXPECT_TRUE(resource->CreateOperationByName(Reported(), {{c.name, address}}));
        Scoped<Operation> operation = resource->FindOperation(c.lookup);
        ASSERT_TRUE(operation);
        EXPECT_EQ(operation->GetName(), c.className);
        EXPECT_EQ(operation->GetState(), c.state);
        // The address is stored on found operations as well as on new ones, and even on ignored
        // ones that are already complete.
        EXPECT_EQ(operation->GetResponseUri(), address);
        EXPECT_TRUE(PolicyOf(operation));
    }
}

// Registration exists as a kind that can be asked for directly, but the same word in an agent
// report must not create one. It lands in the ignored operation of kind OPTYPE_NONE.
TEST_F(GameResourceTest, ReportedRegisterIsIgnoredNotARegistration) {
    Scoped<GameResource> resource = Make("prod", false);
    ASSERT_TRUE(resource->CreateOperationByName(Reported(), {{"register", "/register/1"}}));
    EXPECT_FALSE(resource->FindOperation(OPTYPE_REGISTER));
    Scoped<Operation> ignored = resource->FindOperation(OPTYPE_NONE);
    ASSERT_TRUE(ignored);
    ASSERT_NE(dynamic_cast<IgnoredOperation*>(ignored.Get()), nullptr);

    // A later unknown name is the same job kind (0) and reuses that operation.
    EXPECT_TRUE(resource->CreateOperationByName(Reported(), {{"frobnicate", "/frob/1"}}));
    EXPECT_EQ(resource->FindOperation(OPTYPE_NONE).Get(), ignored.Get());
    // The second report overwrites the address, so the shared operation holds the latest one and
    // not a list of both.
    EXPECT_EQ(ignored->GetResponseUri(), "/frob/1");
    EXPECT_EQ(resource->GetOperations().size(), 2u);  // the version check and the ignored one
}

// Reports arrive again and again while a job lasts. An ignored operation is complete at once, so
// if complete operations were passed over in the lookup, 1000 reports would leave 1000 entries.
TEST_F(GameResourceTest, RepeatedReportsOfIgnoredJobsKeepTheListFlat) {
    Scoped<GameResource> resource = Make("prod", false);
    const size_t before = resource->GetOperations().size();

    for (int i = 0; i < 1000; ++i)
        resource->CreateOperationByName(Reported(), {{"move", "/move/1"}});
    ASSERT_EQ(resource->GetOperations().size(), before + 1);
    Scoped<Operation> move = resource->FindOperation(OPTYPE_MOVE);
    ASSERT_TRUE(move);
    // The unchecked cast relies on "move" giving an IgnoredOperation. Its reported kind stays
    // OPTYPE_MOVE, which sets it apart from the "modify" and unknown-name entries.
    EXPECT_EQ(static_cast<IgnoredOperation*>(move.Get())->GetReportedKind(), OPTYPE_MOVE);

    // Interleaved reports of the three ignored kinds keep one operation each.
    for (int i = 0; i < 300; ++i) {
        resource->CreateOperationByName(
            Reported(), {{"modify", "/modify/1"}, {"move", "/move/1"}, {"zap", "/zap/1"}});
    }
    // Three ignored kinds over the version check: before is 1, so the list ends at 4 after 300
    // rounds of three jobs each.
    EXPECT_EQ(resource->GetOperations().size(), before + 3);
    EXPECT_EQ(resource->FindOperation(OPTYPE_MOVE).Get(), move.Get());
    Scoped<Operation> modify = resource->FindOperation(OPTYPE_MODIFY);
    Scoped<Operation> other = resource->FindOperation(OPTYPE_NONE);
    ASSERT_TRUE(modify);
    ASSERT_TRUE(other);
    EXPECT_NE(modify.Get(), other.Get());
    EXPECT_EQ(modify->GetResponseUri(), "/modify/1");
    EXPECT_EQ(other->GetResponseUri(), "/zap/1");
}

TEST_F(GameResourceTest, ReportedChangesAreOnlyNewDataOrNewAddresses) {
    // The steps build on each other, as each result depends on the data and addresses left by the
    // steps before it. Reordering or removing a row changes what later rows must expect.
    struct Step {
        const char* name;
        bool playable;
        Jobs jobs;
        bool changed;
    };
    // An empty job list neither counts as a change nor clears anything. The first "move" row
    // creates an operation but reports no change: its address starts empty and "" is what was
    // sent. Only "/m" differs, and only once.
    const Step steps[] = {
        {"first report", false, {{"install", "/install/a"}}, true},
        {"same again", false, {{"install", "/install/a"}}, false},
        {"nothing listed", false, {}, false},
        {"new address", false, {{"install", "/install/b"}}, true},
        {"data changed", true, {{"install", "/install/b"}}, true},
        {"ignored job same address", true, {{"move", ""}}, false},
        {"ignored job new address", true, {{"move", "/m"}}, true},
        {"ignored job same again", true, {{"move", "/m"}}, false},
    };
    Scoped<GameResource> resource = Make("prod", false);
    for (const Step& step : steps) {
        SCOPED_TRACE(step.name);
        EXPECT_EQ(resource->CreateOperationByName(Reported(step.playable), step.jobs),
                  step.changed);
    }
    EXPECT_TRUE(resource->GetGameData()->GetServerData()->playable);
    // Set by an accepted report; the passive resource earlier, which refused its report, still has
    // it false.
    EXPECT_TRUE(resource->GetGameData()->GetServerData()->filled);
}

// An operation started locally and the job the agent later reports for it must be one object.
// "update" maps to the install kind, so it finds the operation made here.
TEST_F(GameResourceTest, ReportedJobTakesOverTheAddressOfAStartedOperation) {
    Scoped<GameResource> resource = Make("prod", false);
    Scoped<Operation> install = resource->GetOrCreateOperation(OPTYPE_INSTALL);
    ASSERT_EQ(install->GetState(), OPSTATE_NEW);

    EXPECT_TRUE(resource->CreateOperationByName(Reported(), {{"update", "/update/7"}}));
    EXPECT_EQ(resource->FindOperation(OPTYPE_INSTALL).Get(), install.Get());
    EXPECT_EQ(install->GetResponseUri(), "/update/7");
    // Only the address is taken over. Had the report created the operation, its state would be
    // OPSTATE_ATTACHED.
    EXPECT_EQ(install->GetState(), OPSTATE_NEW);
}

TEST_F(GameResourceTest, TriggerVersionCheckMakesTheCheckDue) {
    Scoped<GameResource> resource = Make("prod", false);
    Scoped<Operation> version = resource->FindOperation(OPTYPE_VERSION);
    ASSERT_TRUE(version);
    // The policy is due from construction, so without this step the final check would pass even if
    // TriggerVersionCheck did nothing.
    Settle(version);
    ASSERT_FALSE(IsDue(version));
    resource->TriggerVersionCheck();
    EXPECT_TRUE(IsDue(version));
}

// --- product flags ---------------------------------------------------------------------------

TEST_F(GameResourceTest, SettersReportWhetherTheValueChanged) {
    Scoped<GameResource> resource = Make("prod", true);
    // The lambdas are stored here and run in order by the loop below. Each expected result is
    // relative to the value left by the step before, starting from the link "/game/prod" and both
    // flags false.
    struct Step {
        const char* name;
        std::function<bool()> call;
        bool changed;
    };
    const Step steps[] = {
        {"link same", [&] { return resource->SetLink("/game/prod"); }, false},
        {"link new", [&] { return resource->SetLink("/g/2"); }, true},
        {"link new again", [&] { return resource->SetLink("/g/2"); }, false},
        {"installed false", [&] { return resource->SetInstalled(false); }, false},
        {"installed true", [&] { return resource->SetInstalled(true); }, true},
        {"installed true again", [&] { return resource->SetInstalled(true); }, false},
        {"playable true", [&] { return resource->SetPlayable(true); }, true},
        {"playable false", [&] { return resource->SetPlayable(false); }, true},
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(step.name);
        EXPECT_EQ(step.call(), step.changed);
    }
    EXPECT_EQ(resource->GetLink(), "/g/2");
    EXPECT_TRUE(resource->GetGameData()->GetServerData()->installed);
    EXPECT_FALSE(resource->GetGameData()->GetServerData()->playable);
}

// --- install form ----------------------------------------------------------------------------

TEST_F(GameResourceTest, SubmitLocalRequestStoresTheAnswerAndMakesInstallDue) {
    Scoped<GameResource> resource = Make("prod", true);
    Scoped<LocalRequestInfo> answer = MakeScoped<LocalRequestInfo>();
    answer->gameDir = "/games/prod";

    resource->SubmitLocalRequest(answer);
    // Compares pointers: the submitted record itself is stored, so a caller that keeps it shares
    // it with the resource.
    EXPECT_EQ(resource->GetGameData()->GetLocalRequest().Get(), answer.Get());
    Scoped<Operation> install = resource->FindOperation(OPTYPE_INSTALL);
    ASSERT_TRUE(install);
    EXPECT_TRUE(IsDue(install));

    Settle(install);
    // A null answer stands for an empty one and still makes the install due.
    // InstallOperation::PrepareFormRequest dereferences the stored record, so a null pointer must
    // not end up there.
    resource->SubmitLocalRequest(Scoped<LocalRequestInfo>());
    EXPECT_TRUE(IsDue(install));
    EXPECT_EQ(resource->FindOperation(OPTYPE_INSTALL).Get(), install.Get());
    Scoped<LocalRequestInfo> stored = resource->GetGameData()->GetLocalRequest();
    ASSERT_TRUE(stored);
    EXPECT_TRUE(stored->gameDir.empty());
}

// Each row runs one form submission in three parts: before sets up the stored answer, values is
// the submitted JSON, and check inspects the answer afterwards. The due column says whether the
// install operation must be sent again.
TEST_F(GameResourceTest, SubmitFormValuesChangesTheAnswerKeyByKey) {
    using Answer = LocalRequestInfoValues;
    struct Case {
        const char* name;
        std::function<void(Answer&)> before;
        const char* values;
        bool due;
        std::function<void(const Answer&)> check;
    };
    const auto none = [](Answer&) {};
    const auto noCheck = [](const Answer&) {};
    // Being stored and being sent are separate: expansionLevel is saved but does not make the
    // install due, and -2.9 is cut toward zero to -2. force_interrupt counts by its presence as a
    // boolean, so false works like true, but only if no other value changed. A value of the wrong
    // type leaves the answer as it was.
    const Case cases[] = {
        {"game_dir new", none, R"({"game_dir":"/g"})", true,
         [](const Answer& a) { EXPECT_EQ(a.gameDir, "/g"); }},
        {"game_dir unchanged", [](Answer& a) { a.gameDir = "/g"; }, R"({"game_dir":"/g"})", false,
         [](const Answer& a) { EXPECT_EQ(a.gameDir, "/g"); }},
        {"game_dir of another type", none, R"({"game_dir":5})", false,
         [](const Answer& a) { EXPECT_EQ(a.gameDir, ""); }},
        {"eula accepted", none, R"({"eula":true})", true,
         [](const Answer& a) { EXPECT_TRUE(a.eulaAccepted); }},
        {"eula unchanged", none, R"({"eula":false})", false, noCheck},
        {"expansionLevel alone", none, R"({"expansionLevel":3})", false,
         [](const Answer& a) { EXPECT_EQ(a.expansionLevel, 3); }},
        {"expansionLevel truncated", none, R"({"expansionLevel":-2.9})", false,
         [](const Answer& a) { EXPECT_EQ(a.expansionLevel, -2); }},
        {"force_interrupt alone", none, R"({"force_interrupt":false})", true, noCheck},
        {"force_interrupt with unchanged game_dir", [](Answer& a) { a.gameDir = "/g"; },
         R"({"game_dir":"/g","force_interrupt":true})", true, noCheck},
        // A value did change (bit 2), so the interrupt does not count.
        {"force_interrupt with expansionLevel", none,
         R"({"expansionLevel":1,"force_interrupt":true})", false, noCheck},
        {"force_interrupt of another type", none, R"({"force_interrupt":"yes"})", false, noCheck},
        {"authentication_key", none, R"({"authentication_key":"K-1"})", true,
         [](const Answer& a) { EXPECT_EQ(a.authenticationKey, "K-1"); }},
        {"primary_language", none, R"({"primary_language":"enUS"})", true,
         [](const Answer& a) { EXPECT_EQ(a.primaryLanguage, "enUS"); }},
        {"add_language new", [](Answer& a) { a.languages = {"enUS"}; },
         R"({"add_language":"deDE"})", true,
         [](const Answer& a) {
             // A new language goes to the end, so the existing order, and with it the first entry,
             // stays as it was.
             EXPECT_EQ(a.languages, (std::vector<std::string>{"enUS", "deDE"}));
         }},
        {"add_language duplicate",
         [](Answer& a) {
             a.languages = {"enUS", "deDE"};
         },
         R"({"add_language":"deDE"})", false,
         [](const Answer& a) {
             // A language already in the list is not added twice, and as nothing changed the
             // install stays settled.
             EXPECT_EQ(a.languages, (std::vector<std::string>{"enUS", "deDE"}));
         }},
        {"remove_language every copy",
         [](Answer& a) {
             // Starts with the language on both sides of another one, so that removing just the
             // first match would leave {"enUS", "deDE"} and fail.
             a.languages = {"deDE", "enUS", "deDE"};
         },
         R"({"remove_language":"deDE"})", true,
         [](const Answer& a) { EXPECT_EQ(a.languages, std::vector<std::string>{"enUS"}); }},
        {"remove_language absent", [](Answer& a) { a.languages = {"enUS"}; },
         R"({"remove_language":"deDE"})", false,
         [](const Answer& a) { EXPECT_EQ(a.languages, std::vector<std::string>{"enUS"}); }},
        {"add then remove in one call", none, R"({"add_language":"frFR","remove_language":"frFR"})",
         true, [](const Answer& a) { EXPECT_TRUE(a.languages.empty()); }},
        {"selected_locale", none, R"({"selected_locale":"frFR"})", true,
         [](const Answer& a) { EXPECT_EQ(a.locale, "frFR"); }},
        {"selected_locale_audio", none, R"({"selected_locale_audio":"esES"})", true,
         [](const Answer& a) { EXPECT_EQ(a.audioLocale, "esES"); }},
        {"shortcut", none, R"({"shortcut":"none"})", true,
         [](const Answer& a) { EXPECT_EQ(a.shortcut, "none"); }},
        {"tome_path", none, R"({"tome_path":"/t"})", true,
         [](const Answer& a) {
             // Path and torrent share one value field, so the kind has to be set with it to tell
             // how the value is meant.
             EXPECT_EQ(a.tomeKind, kTomeKindPath);
             EXPECT_EQ(a.tomeValue, "/t");
         }},
        {"tome_torrent", [](Answer& a) { a.tomeKind = kTomeKindPath; }, R"({"tome_torrent":"t"})",
         true,
         [](const Answer& a) {
             EXPECT_EQ(a.tomeKind, kTomeKindTorrent);
             EXPECT_EQ(a.tomeValue, "t");
         }},
        {"tome_path wins over tome_torrent", none, R"({"tome_torrent":"t","tome_path":"/t"})", true,
         [](const Answer& a) {
             // The JSON names the torrent first, yet the path is kept: the outcome does not follow
             // the order in the text.
             EXPECT_EQ(a.tomeKind, kTomeKindPath);
             EXPECT_EQ(a.tomeValue, "/t");
         }},
        {"tome_path unchanged",
         [](Answer& a) {
             // Both kind and value must match for the form to count as unchanged. The next row has
             // the same value under another kind, and that does make the install due.
             a.tomeKind = kTomeKindPath;
             a.tomeValue = "/t";
         },
         R"({"tome_path":"/t"})", false, noCheck},
        {"tome value same, kind changes", [](Answer& a) { a.tomeValue = "/t"; },
         R"({"tome_path":"/t"})", true,
         [](const Answer& a) { EXPECT_EQ(a.tomeKind, kTomeKindPath); }},
        {"finalized", none, R"({"finalized":true})", true,
         [](const Answer& a) { EXPECT_TRUE(a.finalized); }},
        {"empty values", none, "{}", false, noCheck},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Scoped<GameResource> resource = Make(std::string("form ") + c.name, true);
        Scoped<LocalRequestInfo> start = MakeScoped<LocalRequestInfo>();
        c.before(*start);
        resource->GetGameData()->SetLocalRequest(start);
        // Made and settled before the submission. An install created by the call would be due
        // merely for being new, and the due column would prove nothing.
        Scoped<Operation> install = resource->GetOrCreateOperation(OPTYPE_INSTALL);
        Settle(install);

        resource->SubmitFormValues(Values(c.values));
        EXPECT_EQ(IsDue(install), c.due);
        c.check(*resource->GetGameData()->GetLocalRequest());
        // The submission must reuse the install made above and not list a second one.
        EXPECT_EQ(resource->GetOperations().size(), 1u);
    }
}

TEST_F(GameResourceTest, SubmitFormValuesCreatesTheInstallOnlyWhenDue) {
    struct Case {
        const char* values;
        bool created;
    };
    // The first row does change the stored answer, but that value alone never makes an install
    // due, so none is created. The second removes a language that is not there. The last two are
    // due and must create the operation.
    const Case cases[] = {
        {R"({"expansionLevel":4})", false},
        {R"({"remove_language":"enUS"})", false},
        {R"({"eula":true})", true},
        {R"({"force_interrupt":true})", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.values);
        // The index comes from pointer subtraction, giving "create 0" to "create 3". This works
        // only because the loop variable is a reference into the array.
        Scoped<GameResource> resource = Make("create " + std::to_string(&c - cases), true);
        resource->SubmitFormValues(Values(c.values));
        Scoped<Operation> install = resource->FindOperation(OPTYPE_INSTALL);
        EXPECT_EQ(static_cast<bool>(install), c.created);
        if (install) {
            EXPECT_EQ(install->GetState(), OPSTATE_NEW);
            EXPECT_TRUE(IsDue(install));
        }
    }
}

TEST_F(GameResourceTest, SubmitFormValuesNeverChangesAnAnswerAlreadyHandedOut) {
    Scoped<GameResource> resource = Make("prod", true);
    Scoped<LocalRequestInfo> before = resource->GetGameData()->GetLocalRequest();
    // GetLocalRequest hands out the stored record itself, so these writes set the starting answer.
    // The "enUS" in the later result comes from here.
    before->gameDir = "/old";
    before->languages = {"enUS"};

    // The change goes into a new record that replaces the stored one. Anyone still holding the old
    // pointer, for example to build a request from it, sees no half-changed answer.
    resource->SubmitFormValues(Values(R"({"game_dir":"/new","add_language":"deDE"})"));
    EXPECT_EQ(before->gameDir, "/old");
    EXPECT_EQ(before->languages, std::vector<std::string>{"enUS"});
    Scoped<LocalRequestInfo> after = resource->GetGameData()->GetLocalRequest();
    EXPECT_EQ(after->gameDir, "/new");
    EXPECT_EQ(after->languages, (std::vector<std::string>{"enUS", "deDE"}));

    // Nothing changed: the stored record stays the one held.
    resource->SubmitFormValues(Values(R"({"game_dir":"/new"})"));
    // With no change there is no new record, so pointer equality can serve as a sign that the
    // answer is the same.
    EXPECT_EQ(resource->GetGameData()->GetLocalRequest().Get(), after.Get());
}

// --- stopping in bulk --------------------------------------------------------------------------

TEST_F(GameResourceTest, CancelAllStopsOnlyTheKindsNotExempt) {
    struct Case {
        AgentOpType kind;
        bool stopped;
    };
    // Install (and update) and register are not exempt from cancel-all: they are stopped.
    const Case cases[] = {
        {OPTYPE_INSTALL, true},          {OPTYPE_VERSION, false},
        {OPTYPE_GAME_SESSION, false},    {OPTYPE_REPAIR, false},
        {OPTYPE_UNINSTALL, false},       {OPTYPE_DELETE_INSTALL_RESOURCE, false},
        {OPTYPE_BACKFILL, false},        {OPTYPE_REGISTER, true},
        {OPTYPE_CREATE_SHORTCUT, false},
    };
    // One resource holds all kinds at once, so the test also shows that stopping one operation
    // leaves its neighbours alone.
    Scoped<GameResource> resource = Make("prod", false);
    for (const Case& c : cases) {
        Scoped<Operation> operation = resource->GetOrCreateOperation(c.kind);
        operation->SetState(OPSTATE_RUNNING);
        // Settled before the call, so a due policy afterwards could only come from CancelAll.
        Settle(operation);
    }
    resource->CreateOperationByName(Reported(), {{"move", "/m"}});

    resource->CancelAll();
    for (const Case& c : cases) {
        SCOPED_TRACE("kind " + std::to_string(c.kind));
        Scoped<Operation> operation = resource->FindOperation(c.kind);
        ASSERT_TRUE(operation);
        EXPECT_EQ(operation->IsExemptFromCancelAll(), !c.stopped);
        EXPECT_EQ(operation->GetState(), c.stopped ? OPSTATE_STOP_REQUESTED : OPSTATE_RUNNING);
        EXPECT_FALSE(operation->IsCancelled());  // a stop, not a cancel
        EXPECT_FALSE(IsDue(operation));          // the stops go out when next due
    }
    // The ignored operation was complete before the call, and a complete operation has nothing
    // left to stop.
    EXPECT_EQ(resource->FindOperation(OPTYPE_MOVE)->GetState(), OPSTATE_COMPLETE);
}

// Install is a kind that cancel-all does stop, so it is the state and not the kind that protects
// this one. A stop request here would reopen a finished job.
TEST_F(GameResourceTest, CancelAllLeavesACompleteInstallComplete) {
    Scoped<GameResource> resource = Make("prod", true);
    Scoped<Operation> install = resource->GetOrCreateOperation(OPTYPE_INSTALL);
    install->SetState(OPSTATE_COMPLETE);
    resource->CancelAll();
    EXPECT_EQ(install->GetState(), OPSTATE_COMPLETE);
}

TEST_F(GameResourceTest, StopConflictingStopsBackgroundDownloadsBeforeInstallOrLaunch) {
    struct Case {
        AgentOpType kind;
        bool stopsBackfill;
    };
    // Only an install and a game session push the background download aside. Asking for
    // OPTYPE_BACKFILL must not make the download stop itself.
    const Case cases[] = {
        {OPTYPE_INSTALL, true},   {OPTYPE_GAME_SESSION, true}, {OPTYPE_VERSION, false},
        {OPTYPE_REPAIR, false},   {OPTYPE_BACKFILL, false},    {OPTYPE_NONE, false},
        {OPTYPE_REGISTER, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE("kind " + std::to_string(c.kind));
        Scoped<GameResource> resource = Make("stop " + std::to_string(c.kind), true);
        Scoped<Operation> backfill = resource->GetOrCreateOperation(OPTYPE_BACKFILL);
        // The repair serves as a control: it runs in every case and must never be stopped,
        // whichever kind is asked for.
        Scoped<Operation> repair = resource->GetOrCreateOperation(OPTYPE_REPAIR);
        backfill->SetState(OPSTATE_RUNNING);
        repair->SetState(OPSTATE_RUNNING);
        Settle(backfill);

        resource->StopConflicting(c.kind);
        EXPECT_EQ(backfill->GetState(), c.stopsBackfill ? OPSTATE_STOP_REQUESTED : OPSTATE_RUNNING);
        EXPECT_EQ(repair->GetState(), OPSTATE_RUNNING);
        // The stop is recorded in the state only. As with CancelAll, the policy is not made due by
        // it.
        EXPECT_FALSE(IsDue(backfill));
    }
}

// Matching is exact: a capital letter or a trailing space, as in "install ", already makes a name
// unknown. Unknown and empty names give OPTYPE_NONE and not an error.
TEST(OperationKindFromNameTest, MapsTheAgentsNames) {
    struct Case {
        const char* name;
        AgentOpType kind;
    };
    const Case cases[] = {
        {"install", OPTYPE_INSTALL},
        {"update", OPTYPE_INSTALL},
        {"version", OPTYPE_VERSION},
        {"gamesession", OPTYPE_GAME_SESSION},
        {"repair", OPTYPE_REPAIR},
        {"uninstall", OPTYPE_UNINSTALL},
        {"delinstallres", OPTYPE_DELETE_INSTALL_RESOURCE},
        {"backfill", OPTYPE_BACKFILL},
        {"move", OPTYPE_MOVE},
        {"modify", OPTYPE_MODIFY},
        {"createshortcut", OPTYPE_CREATE_SHORTCUT},
        {"register", OPTYPE_NONE},
        {"Update", OPTYPE_NONE},
        {"install ", OPTYPE_NONE},
        {"", OPTYPE_NONE},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(OperationKindFromName(c.name), c.kind);
    }
}

}  // namespace
}  // namespace Agent
