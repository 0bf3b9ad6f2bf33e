/*
 * Exercises the client's message layer against a real manager that has no server connection, and
 * judges each command by what it leaves behind: operation states, due policies and stored
 * arguments. The fixture builds the manager on top of the layer, and its helpers fill products
 * with running operations and turn a product's operations into a short text to compare. Some tests
 * call the layer directly on the test's thread, where the effects can be read at once. Others go
 * through the manager's own commands, and these run on a plain thread so that they are not left
 * queued. The last test checks reference counts after the manager has stopped and been destroyed.
 */
#include "agent/operations/client_layer.h"

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "agent/connection/agent_server.h"
#include "agent/json/reader.h"
#include "agent/manager/agent_manager_impl.h"
#include "agent/manager/policy_handler.h"
#include "agent/operations/create_shortcut_operation.h"
#include "agent/operations/execute_operation.h"
#include "agent/operations/game_resource.h"
#include "agent/operations/install_operation.h"
#include "agent/operations/register_operation.h"
#include "agent/protocol/agent_protocol.h"
#include "agent/protocol/game_list_message.h"

namespace Agent {
namespace {

constexpr const char* kUid = "g";
// In the command table this product is never the target, so a change in its snapshot comes from a
// stop that reaches across products.
constexpr const char* kOtherUid = "other";

// Runs `body` on a thread without a core thread record: before Start such a thread runs the
// manager's commands at once, so their effects can be read when this returns.
void RunOnPlainThread(const std::function<void()>& body) {
    // Joining before returning lets the body capture locals by reference and lets the caller read
    // its effects without a lock.
    std::thread(body).join();
}

// The switch has no default, so a compiler can warn when an enumerator is added without a letter;
// a value outside the list falls through to '?'.
char StateLetter(OperationState state) {
    switch (state) {
        case OPSTATE_NEW:
            return 'N';
        case OPSTATE_ATTACHED:
            return 'A';
        case OPSTATE_FORM_PENDING:
            return 'F';
        case OPSTATE_RUNNING:
            return 'R';
        case OPSTATE_COMPLETE:
            return 'C';
        case OPSTATE_GONE:
            return 'G';
        case OPSTATE_STOP_REQUESTED:
            return 'S';
    }
    return '?';
}

// Tells whether the next policy pass would pick the operation. A missing policy counts as not due,
// so the result does not tell an operation that was never filed from one that is waiting. The flag
// is read under the handler's mutex, and the lock is released before the policy reference is
// dropped, because locals are destroyed in reverse order.
bool IsDue(PolicyHandler& policies, Operation& operation) {
    Scoped<Policy> policy = policies.FindPolicy(operation.GetRequestKey());
    std::lock_guard<Corvalen::Lock::Mutex> hold(policies.GetMutex());
    return policy && policy->Triggered();
}

// A manager with the real layer and no connection, made on the test's thread (which has a core
// record, so the constructor's opt-in stays queued and, without Start, is never sent).
class ClientLayerTest : public ::testing::Test {
public:  // the case tables below reach the fixture through lambdas
    ClientLayerTest()
        : manager_(std::make_unique<AgentManagerImpl>(Scoped<AgentServer>(), &layer_)) {}

    // This is not a plain lookup: the manager creates the resource when it is missing. Tests that
    // check for absence must use FindGameResource, or the check itself would make what it looks
    // for.
    Scoped<GameResource> Resource(const std::string& uid) { return manager_->GetGameResource(uid); }
    // The reference belongs to the current manager, so it must not be kept across an assignment to
    // manager_.
    PolicyHandler& Policies() { return *manager_->GetPolicyHandler(); }

    // Every product's install, repair and backfill running, its version check complete, and
    // nothing due.
    void AddRunningOperations() {
        for (const char* uid : {kUid, kOtherUid, kExcludedGameUid}) {
            Scoped<GameResource> resource = Resource(uid);
            // The version operation comes before the other kinds, which is why the expected
            // snapshots begin with 2. A resource that is not passive has already filed one, and
            // then this call returns that one.
            resource->GetOrCreateOperation(OPTYPE_VERSION)->SetState(OPSTATE_COMPLETE);
            for (AgentOpType kind : {OPTYPE_INSTALL, OPTYPE_REPAIR, OPTYPE_BACKFILL}) {
                Scoped<Operation> operation = resource->GetOrCreateOperation(kind);
                operation->SetState(OPSTATE_RUNNING);
                // The uid is part of the path, so the same kind of job has a different address for
                // each product.
                operation->SetResponseUri("/job/" + std::string(uid) + "/" + operation->GetName());
            }
        }
        // A new operation is due at once. Without this step each snapshot would show "+"
        // everywhere and a command's own trigger could not be seen.
        ClearDue();
    }
    // Marks the operations of the three test products as having run, which takes away their due
    // state. Policies that belong to no operation in these lists, such as the one for a product's
    // game data, are left as they are.
    void ClearDue() {
        for (const char* uid : {kUid, kOtherUid, kExcludedGameUid}) {
            for (const Scoped<Operation>& operation : Resource(uid)->GetOperations()) {
                Scoped<Policy> policy = Policies().FindPolicy(operation->GetRequestKey());
                if (policy)
                    Policies().MarkRun(policy);
            }
        }
    }
    // "kind:state" per operation in creation order, "+" when its policy is due.
    std::string Snapshot(const std::string& uid) {
        // A product without operations gives an empty text. Since the order is that of creation,
        // an expected text also fixes the order in which a command creates its operations.
        std::string text;
        for (const Scoped<Operation>& operation : Resource(uid)->GetOperations()) {
            if (!text.empty())
                text += " ";
            // Kind 7 with a stop requested and a due policy becomes "7:S+". The parentheses keep
            // the conditional from taking the whole sum as its condition.
            text += std::to_string(static_cast<int32_t>(operation->GetType())) + ":" +
                    StateLetter(operation->GetState()) + (IsDue(Policies(), *operation) ? "+" : "");
        }
        return text;
    }

    // Declared before the manager so that it is constructed first and destroyed last; the manager
    // keeps a pointer to it for its whole life.
    AgentClientLayer layer_;
    std::unique_ptr<AgentManagerImpl> manager_;
};

// Each row starts from a new manager with the same running operations, applies one command and
// compares three products: the usual target, a bystander and the excluded game. A command that
// touches too much therefore fails as clearly as one that does too little.
TEST_F(ClientLayerTest, EachCommandActsOnTheRightOperations) {
    using Command = std::function<bool(AgentClientLayer&, AgentManagerImpl*)>;
    struct Case {
        const char* name;
        std::function<void(ClientLayerTest&)> prepare;  // may be empty
        // Takes the manager as an argument because the fixture replaces it for each row.
        Command command;
        std::string product;   // Snapshot(kUid) afterwards
        std::string other;     // Snapshot(kOtherUid)
        std::string excluded;  // Snapshot("quarnvale")
    };
    const std::string untouched = "2:C 1:R 4:R 7:R";
    // A stop caused by another command changes the state without making the operation due, hence
    // "7:S". A direct cancel or stop also triggers the operation and gives "7:S+".
    const std::string backfillStopped = "2:C 1:R 4:R 7:S";
    // With all three jobs running, stopping everything requests a stop of the install only; the
    // repair and the backfill keep their state.
    const std::string installStopped = "2:C 1:S 4:R 7:R";
    // The texts show the order of steps. In the first row the target's install is stopped along
    // with the bystander's, then Start puts it back to running and makes it due, giving "1:R+"
    // against "1:S". Without the full stop a running install stays "1:R", not due, and only the
    // backfills stop. Operations that a command creates appear at the end, as "3:N+" does after a
    // launch.
    const std::vector<Case> cases = {
        {"StartInstall stopping everything: every install but the excluded game's, then this one "
         "resumes",
         nullptr, [](auto& l, auto* m) { return l.StartInstall(m, kUid, true); },
         "2:C 1:R+ 4:R 7:R", installStopped, untouched},
        {"StartInstall stopping conflicts: the background downloads", nullptr,
         [](auto& l, auto* m) { return l.StartInstall(m, kUid, false); }, backfillStopped,
         backfillStopped, untouched},
        {"StartInstall of a complete install starts it again",
         [](ClientLayerTest& t) {
             // Start leaves a running install alone, so the row needs a complete one to show the
             // return to new and due.
             t.Resource(kUid)->FindOperation(OPTYPE_INSTALL)->SetState(OPSTATE_COMPLETE);
         },
         [](auto& l, auto* m) { return l.StartInstall(m, kUid, false); }, "2:C 1:N+ 4:R 7:S",
         backfillStopped, untouched},
        {"CancelInstall", nullptr, [](auto& l, auto* m) { return l.CancelInstall(m, kUid); },
         "2:C 1:S+ 4:R 7:R", untouched, untouched},
        {"StopInstall", nullptr, [](auto& l, auto* m) { return l.StopInstall(m, kUid); },
         "2:C 1:S+ 4:R 7:R", untouched, untouched},
        {"CancelInstall refused by a complete install triggers nothing",
         [](ClientLayerTest& t) {
             // A complete install refuses to be cancelled, so its state stays and nothing becomes
             // due, yet the command still returns true.
             t.Resource(kUid)->FindOperation(OPTYPE_INSTALL)->SetState(OPSTATE_COMPLETE);
         },
         [](auto& l, auto* m) { return l.CancelInstall(m, kUid); }, "2:C 1:C 4:R 7:R", untouched,
         untouched},
        {"LaunchGame: conflicts stopped, a launch queued, the version check started", nullptr,
         [](auto& l, auto* m) { return l.LaunchGame(m, kUid, "x64", {"-a"}); },
         "2:N+ 1:R 4:R 7:S 3:N+", backfillStopped, untouched},
        {"StartBackfill", nullptr, [](auto& l, auto* m) { return l.StartBackfill(m, kUid, false); },
         "2:C 1:R 4:R 7:R+", untouched, untouched},
        {"CancelBackfill", nullptr, [](auto& l, auto* m) { return l.CancelBackfill(m, kUid); },
         "2:C 1:R 4:R 7:S+", untouched, untouched},
        {"StopBackfill", nullptr, [](auto& l, auto* m) { return l.StopBackfill(m, kUid); },
         "2:C 1:R 4:R 7:S+", untouched, untouched},
        {"RequestVersion", nullptr, [](auto& l, auto* m) { return l.RequestVersion(m, kUid); },
         "2:N+ 1:R 4:R 7:R", untouched, untouched},
        {"Uninstall: the uninstall and the removal of the install resources", nullptr,
         [](auto& l, auto* m) { return l.Uninstall(m, kUid); }, "2:C 1:R 4:R 7:R 5:N+ 6:N+",
         untouched, untouched},
        {"StartRepair stopping everything", nullptr,
         [](auto& l, auto* m) { return l.StartRepair(m, kUid, true); }, "2:C 1:S 4:R+ 7:R",
         installStopped, untouched},
        {"StartRepair stopping conflicts stops nothing", nullptr,
         [](auto& l, auto* m) { return l.StartRepair(m, kUid, false); }, "2:C 1:R 4:R+ 7:R",
         untouched, untouched},
        {"CancelRepair", nullptr, [](auto& l, auto* m) { return l.CancelRepair(m, kUid); },
         "2:C 1:R 4:S+ 7:R", untouched, untouched},
        {"StopRepair", nullptr, [](auto& l, auto* m) { return l.StopRepair(m, kUid); },
         "2:C 1:R 4:S+ 7:R", untouched, untouched},
        {"CreateShortcut", nullptr,
         [](auto& l, auto* m) { return l.CreateShortcut(m, kUid, "Ostravel"); },
         "2:C 1:R 4:R 7:R 11:N+", untouched, untouched},
        {"CancelOperations of the excluded game includes it", nullptr,
         [](auto& l, auto* m) { return l.CancelOperations(m, kExcludedGameUid); }, untouched,
         untouched, installStopped},
        {"CancelOperations", nullptr, [](auto& l, auto* m) { return l.CancelOperations(m, kUid); },
         installStopped, untouched, untouched},
        {"Register", nullptr, [](auto& l, auto* m) { return l.Register(m, kUid, "{}", true); },
         "2:C 1:R 4:R 7:R 10:N+", untouched, untouched},
        {"Install: instructions make it due, conflicts stopped", nullptr,
         [](auto& l, auto* m) {
             // The install is already running, and StartInstall without a full stop leaves such an
             // install not due. The "+" expected here therefore comes from the new instructions.
             return l.Install(m, kUid, "http://patch/x", "osv", "deDE", "EU", INSTALL_TYPE_DISK);
         },
         "2:C 1:R+ 4:R 7:S", backfillStopped, untouched},
        {"SubmitLocalRequest makes the install due", nullptr,
         [](auto& l, auto* m) {
             // An answer with nothing filled in is enough, since the row looks only at the trigger
             // and not at the content.
             return l.SubmitLocalRequest(m, kUid, MakeScoped<LocalRequestInfo>());
         },
         "2:C 1:R+ 4:R 7:R", untouched, untouched},
        {"SubmitFormValues with a new install folder makes the install due", nullptr,
         [](auto& l, auto* m) {
             // The row's manager is new, so no earlier row can have set an install folder already.
             ParsedData values;
             values.Set("game_dir", "/games/x");
             return l.SubmitFormValues(m, kUid, values);
         },
         "2:C 1:R+ 4:R 7:R", untouched, untouched},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The new manager is built before the old one is destroyed, so both share the layer for a
        // moment. That works because the layer holds no state.
        manager_ = std::make_unique<AgentManagerImpl>(Scoped<AgentServer>(), &layer_);
        AddRunningOperations();
        // Runs after the due marks are cleared, so a row's extra state change starts from a quiet
        // product. A row with nullptr has an empty function, which tests as false.
        if (c.prepare)
            c.prepare(*this);
        EXPECT_TRUE(c.command(layer_, manager_.get()));
        EXPECT_EQ(Snapshot(kUid), c.product);
        EXPECT_EQ(Snapshot(kOtherUid), c.other);
        EXPECT_EQ(Snapshot(kExcludedGameUid), c.excluded);
    }
}

// The steps share one manager on purpose: the second Install has to find the values that the first
// one left.
TEST_F(ClientLayerTest, CommandsPassTheirArgumentsOn) {
    AddRunningOperations();
    ASSERT_TRUE(layer_.LaunchGame(manager_.get(), kUid, "x64", {"-a", "b c"}));
    auto session = Resource(kUid)->FindOperation(OPTYPE_GAME_SESSION);
    ASSERT_TRUE(session);
    AgentRequest request;
    // Builds the start request from the queued launch, as the send would, so the arguments are
    // checked in the form that goes out.
    session->PrepareStartRequest(&request);
    EXPECT_EQ(request.path, "/gamesession");
    // The body is given as a pointer and a length, so both are used to make the string. The
    // argument "b c" must stay one argument despite its space.
    EXPECT_EQ(std::string(request.body, request.bodyLength),
              MakeGameSessionRequest("/gamesession", kUid, {"-a", "b c"}, "x64", false).body);

    ASSERT_TRUE(layer_.CreateShortcut(manager_.get(), kUid, "Ostravel \"Beta\""));
    auto shortcut = Resource(kUid)->FindOperation(OPTYPE_CREATE_SHORTCUT);
    // The title is kept with its plain quotes, not in escaped form. The cast relies on the kind
    // used for the lookup.
    EXPECT_EQ(static_cast<CreateShortcutOperation&>(*shortcut).GetTitle(), "Ostravel \"Beta\"");

    ASSERT_TRUE(layer_.Install(manager_.get(), kUid, "http://patch/x", "osv", "deDE", "EU",
                               INSTALL_TYPE_DISK));
    // The reference stays valid through the second Install because the resource keeps its install
    // operation and the command reuses it.
    auto& install = static_cast<InstallOperation&>(*Resource(kUid)->FindOperation(OPTYPE_INSTALL));
    EXPECT_EQ(install.GetPatchUrl(), "http://patch/x");
    EXPECT_EQ(install.GetProduct(), "osv");
    EXPECT_EQ(install.GetLocale(), "deDE");
    EXPECT_EQ(install.GetRegion(), "EU");
    EXPECT_EQ(install.GetInstallType(), INSTALL_TYPE_DISK);

    // Empty texts leave what was set before.
    ASSERT_TRUE(layer_.Install(manager_.get(), kUid, "", "", "", "", INSTALL_TYPE_TORRENT));
    EXPECT_EQ(install.GetPatchUrl(), "http://patch/x");
    EXPECT_EQ(install.GetLocale(), "deDE");
    EXPECT_EQ(install.GetRegion(), "EU");
    // The install type has no empty value that means "leave as is", so each call replaces it, here
    // from disk to torrent.
    EXPECT_EQ(install.GetInstallType(), INSTALL_TYPE_TORRENT);

    auto answer = MakeScoped<LocalRequestInfo>();
    ASSERT_TRUE(layer_.SubmitLocalRequest(manager_.get(), kUid, answer));
    EXPECT_TRUE(Resource(kUid)->GetGameData()->GetLocalRequest() == answer);
}

TEST_F(ClientLayerTest, UpdateAgentMakesOneOperationAndTriggersItEachTime) {
    EXPECT_FALSE(manager_->GetAgentUpdateOperation());
    ASSERT_TRUE(layer_.UpdateAgent(manager_.get()));
    Scoped<Operation> first = manager_->GetAgentUpdateOperation();
    ASSERT_TRUE(first);
    EXPECT_EQ(first->GetUid(), kAgentUpdateUid);
    EXPECT_EQ(first->GetRequestKey().text, "corvalen_update_agent Update");
    EXPECT_TRUE(first->GetPolicyHandler() == manager_->GetPolicyHandler());
    Scoped<Policy> policy = Policies().FindPolicy(first->GetRequestKey());
    ASSERT_TRUE(policy);
    // The policy counts in microseconds and the constant in milliseconds. Widening to 64 bits
    // before multiplying matters: an unsigned 32-bit product would wrap for any interval above
    // 4,294,967 ms, about 71 minutes.
    EXPECT_EQ(policy->Interval(), uint64_t{kAgentUpdateRepeatMs} * 1000);
    EXPECT_TRUE(IsDue(Policies(), *first));

    // Clears the first trigger, so that the due state seen after the second call can only come
    // from that call.
    Policies().MarkRun(policy);
    EXPECT_FALSE(IsDue(Policies(), *first));
    ASSERT_TRUE(layer_.UpdateAgent(manager_.get()));
    EXPECT_TRUE(manager_->GetAgentUpdateOperation() == first);
    EXPECT_TRUE(Policies().FindPolicy(first->GetRequestKey()) == policy);  // not filed again
    EXPECT_TRUE(IsDue(Policies(), *first));
    // It belongs to no product's resource.
    EXPECT_FALSE(manager_->FindGameResource(kAgentUpdateUid));
}

TEST_F(ClientLayerTest, UninstallRemovesTheInstallResourceUnlessPassive) {
    for (bool passive : {false, true}) {
        SCOPED_TRACE(passive);
        manager_ = std::make_unique<AgentManagerImpl>(Scoped<AgentServer>(), &layer_);
        // The option has to be set before the first use of the uid, because a resource is told
        // whether it is passive when it is created.
        manager_->SetOption(passive ? 1 : 0);
        ASSERT_TRUE(layer_.Uninstall(manager_.get(), kUid));
        // A passive resource files nothing of its own (no version check, no game data).
        EXPECT_EQ(Snapshot(kUid), passive ? "5:N+" : "2:N+ 5:N+ 6:N+");
        // Looks for the policy itself by its key. Even an untriggered delete operation would be
        // due as soon as it was filed, so a passive manager must have no such policy at all.
        Scoped<Policy> remove =
            Policies().FindPolicy(MakeRequestKey(std::string(kUid) + " delinstallres"));
        EXPECT_EQ(static_cast<bool>(remove), !passive);
    }
}

TEST_F(ClientLayerTest, RegisterCommandsBuildTheirInstructions) {
    struct Case {
        const char* name;
        std::vector<std::string> arguments;  // product, patch URL, locale, region, folder
        const char* text;                    // null: nothing registered
    };
    // Texts are compared character by character, spacing and key order included. An empty argument
    // leaves its key out, so the row with only a patch URL yields a single member. In the folder
    // each backslash becomes a slash and the last one is dropped.
    const std::vector<Case> cases = {
        {"an empty patch URL registers nothing", {"osv", "", "enUS", "EU", "/g"}, nullptr},
        {"the patch URL alone",
         {"", "http://p/i", "", "", ""},
         R"({ "instructions_patch_url" : "http://p/i" })"},
        {"everything, the folder with slashes and no final separator",
         {"osv", "http://p/i", "enUS", "EU", "C:\\Games\\Ostravel\\"},
         R"({ "instructions_patch_url" : "http://p/i", "instructions_product" : "osv", )"
         R"("primary_locale_hint" : "enUS", "patch_region_hint" : "EU", )"
         R"("install_dir" : "C:/Games/Ostravel" })"},
        {"quotes stay inside their strings",
         {"o\"sv", "http://p/i?a=\"1\"", "", "", ""},
         R"({ "instructions_patch_url" : "http://p/i?a=\"1\"", "instructions_product" : "o\"sv" })"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        manager_ = std::make_unique<AgentManagerImpl>(Scoped<AgentServer>(), &layer_);
        const std::vector<std::string>& a = c.arguments;
        // The uid comes last, after the five texts. On this thread the command has finished by the
        // time the call returns.
        RunOnPlainThread(
            [&] { manager_->RegisterWithInstructions(a[0], a[1], a[2], a[3], a[4], kUid); });
        if (c.text == nullptr) {
            // Not even the product's resource may exist, which is why this does not go through
            // Resource, which would create it.
            EXPECT_FALSE(manager_->FindGameResource(kUid));
            continue;
        }
        ASSERT_TRUE(manager_->FindGameResource(kUid));
        auto registration = Resource(kUid)->FindOperation(OPTYPE_REGISTER);
        ASSERT_TRUE(registration);
        auto& typed = static_cast<RegisterOperation&>(*registration);
        EXPECT_EQ(typed.GetInstructionsText(), c.text);
        // The built instructions go out without the uid in the body, unlike the plain Register
        // command at the end of this test.
        EXPECT_FALSE(typed.GetIncludeUid());
        json::Object parsed;
        // An exact match alone would not show that the text is valid JSON; this matters most for
        // the row whose values contain quotes.
        EXPECT_NO_THROW(json::Reader::Read(parsed, c.text));
    }

    // The plain command passes its text through and asks for the uid in the body.
    RunOnPlainThread([&] { manager_->Register(kOtherUid, R"({"instuctions_patch_url": "u"})"); });
    // The manager is still the one from the last row, so a second uid is used to stay clear of the
    // registration made there.
    auto& plain =
        static_cast<RegisterOperation&>(*Resource(kOtherUid)->FindOperation(OPTYPE_REGISTER));
    EXPECT_EQ(plain.GetInstructionsText(), R"({"instuctions_patch_url": "u"})");
    EXPECT_TRUE(plain.GetIncludeUid());
}

TEST_F(ClientLayerTest, TheManagersCommandsReachTheLayer) {
    // The order of the calls shows in the snapshot below. Kind 2 comes first because the resource
    // files its own version check when the first product command creates it. The backfill reads
    // "7:S+" rather than "7:S" because nothing cleared its due mark from creation before the
    // launch stopped it.
    RunOnPlainThread([&] {
        manager_->UpdateAgent();
        manager_->CreateShortcut(kUid, "T");
        manager_->StartBackfill(kUid, true);
        manager_->LaunchGame(kUid);
    });
    EXPECT_TRUE(manager_->GetAgentUpdateOperation());
    // The launch stopped the backfill started just before it.
    EXPECT_EQ(Snapshot(kUid), "2:N+ 11:N+ 7:S+ 3:N+");
    auto& session =
        static_cast<ExecuteOperation&>(*Resource(kUid)->FindOperation(OPTYPE_GAME_SESSION));
    // A launch without arguments or binary type still queues one entry.
    EXPECT_EQ(session.GetQueuedLaunchCount(), 1u);
}

TEST_F(ClientLayerTest, TheGameListGivesEachProductItsLink) {
    Scoped<BaseMessage> message = layer_.NewGameListMessage(manager_.get());
    // The cast gives null for any other message type, and the assertion then ends the test before
    // the pointer is used.
    auto* list = dynamic_cast<GameListMessage*>(message.Get());
    ASSERT_NE(list, nullptr);
    ParsedData reply;
    json::Reader::Read(
        reply.object,
        R"({"client": {"link": "/c"}, "g": {"link": "/game/g/v2"}, "h": {"nolink": 1}})");
    // Hands the reply over directly in place of a server. Of the three entries only "g" counts as
    // a product: "client" is skipped although it has a link, and "h" has no link.
    list->OnResponse(200, reply);
    EXPECT_EQ(list->GetUids(), (std::vector<std::string>{"g"}));
    // Asserted rather than expected because the next line dereferences the result.
    ASSERT_TRUE(manager_->FindGameResource("g"));
    EXPECT_EQ(manager_->FindGameResource("g")->GetLink(), "/game/g/v2");
    EXPECT_FALSE(manager_->FindGameResource("client"));
    EXPECT_FALSE(manager_->FindGameResource("h"));
}

TEST_F(ClientLayerTest, IsInstalledReadsTheProductData) {
    Scoped<GameResource> resource = Resource(kUid);
    EXPECT_FALSE(layer_.IsInstalled(*resource));
    // A new resource starts as not installed, so the change in the answer comes from this flag
    // alone.
    resource->SetInstalled(true);
    EXPECT_TRUE(layer_.IsInstalled(*resource));
}

TEST_F(ClientLayerTest, StoppingReleasesThePoliciesSoResourcesAndOperationsAreFreed) {
    Scoped<GameResource> resource = Resource(kUid);  // files its game-data message, which holds it
    RunOnPlainThread([&] {
        manager_->UpdateAgent();
        manager_->StartRepair(kUid, false);
    });
    Scoped<Operation> update = manager_->GetAgentUpdateOperation();
    Scoped<Operation> repair = resource->FindOperation(OPTYPE_REPAIR);
    ASSERT_TRUE(update && repair);
    // Held separately so that the policies can still be queried after the stop and outlive the
    // manager.
    Scoped<PolicyHandler> policies = manager_->GetPolicyHandler();

    // Stopping must drop the policies, since a filed game-data message refers back to its resource
    // and would otherwise keep it alive.
    manager_->Stop();
    EXPECT_FALSE(policies->FindPolicy(MakeGameDataKey(kUid)));
    EXPECT_FALSE(policies->FindPolicy(update->GetRequestKey()));
    // The manager holds references of its own, so the counts below are meaningful only once it is
    // gone. The policy handler is still alive here, so they also show that it kept none.
    manager_.reset();

    // Only this test holds them now: nothing kept them in a cycle.
    EXPECT_EQ(resource->RefCount(), 1u);
    EXPECT_EQ(update->RefCount(), 1u);
    EXPECT_EQ(repair->RefCount(), 2u);  // this test and the resource's list
    // Releasing the last reference destroys the resource and its operation list, which takes the
    // repair's count from 2 to 1.
    resource.Reset();
    EXPECT_EQ(repair->RefCount(), 1u);
}

}  // namespace
}  // namespace Agent
