// Helpers of the agent client's end-to-end tests: the whole client (AgentServer, the real message
// layer AgentClientLayer and AgentManagerImpl) against the agent stand-in, which the client
// finds and launches itself from a bundle laid out in the test's own temporary folder.
//
// - EventRecorder (agent/testing/event_recorder.h) is the listener: each callback one text
//   ("OnGameData(x)") in arrival order, with bounded waits for what the test expects. Install
//   contexts write into the same recorder ("ctx.OnInstallStarted(x)"), so the order between the
//   two is seen.
// - FakeInstallContext: an InstallContext with fixed install parameters that keeps copies of the
//   forms it is handed.
// - LogCapture: a log sink that keeps the messages of the program's log.
// - ClientSimTest: the fixture. StartClient writes the stand-in's script (a scenario with extra
//   variables and rules in front), lays the bundle out, connects, starts the manager and, unless
//   told otherwise, waits for OnGamesLoaded; StopClient stops the manager (the goodbye ends the
//   stand-in) and waits for the stand-in to end. TearDown stops whatever is still running.
//
// Threads: listener and context callbacks arrive on the "Policy Handler Thread"; the recorder
// and the context lock around what they keep, and every wait is bounded (kWaitMs). Everything
// else is the test thread's.
#pragma once

#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "agent/connection/agent_request.h"
#include "agent/connection/agent_server.h"
#include "agent/connection/async_status_check.h"
#include "agent/manager/agent_error_data.h"
#include "agent/manager/agent_listener.h"
#include "agent/manager/agent_manager_impl.h"
#include "agent/manager/install_context.h"
#include "agent/operations/client_layer.h"
#include "agent/operations/operation_types.h"
#include "agent/protocol/game_data.h"
#include "agent/protocol/product_records.h"
#include "agent/testing/event_recorder.h"
#include "agent/testing/loopback_peer.h"
#include "agent/testing/wait_until.h"
#include "bootstrapper/log/log.h"
#include "core/string/ascii.h"
#include "testing/file_contents.h"
#include "testing/scoped_env.h"
#include "testing/temp_folder.h"
#include "tools/agent_sim/scenarios.h"
#include "tools/agent_sim/sim_bundle.h"
#include "tools/agent_sim/sim_test_support.h"

namespace Agent::ClientSim {

using Json = nlohmann::ordered_json;
using Testing::EventRecorder;
using Testing::InOrder;
using Testing::kWaitMs;

// ---- the install context ---------------------------------------------------------------------

class FakeInstallContext : public InstallContext {
public:
    // `recorder` (not owned) gets every callback as "ctx.<callback>(<uid>)".
    FakeInstallContext(EventRecorder* recorder, std::string uid, std::string patchUrl,
                       std::string product, std::string locale, std::string region,
                       InstallType type)
        : recorder_(recorder),
          uid_(std::move(uid)),
          patchUrl_(std::move(patchUrl)),
          product_(std::move(product)),
          locale_(std::move(locale)),
          region_(std::move(region)),
          type_(type) {}

    std::string GetUid() override { return uid_; }
    std::string GetInstructionsPatchUrl() override { return patchUrl_; }
    std::string GetInstructionsProduct() override { return product_; }
    std::string GetLocale() override { return locale_; }
    std::string GetRegion() override { return region_; }
    InstallType GetInstallType() override { return type_; }
    void OnAdded() override { recorder_->Add("ctx.OnAdded(" + uid_ + ")"); }
    void OnInstallFormRequest(const Scoped<InstallForm>& form) override {
        {
            std::lock_guard<std::mutex> hold(mutex_);
            forms_.push_back(form ? static_cast<const InstallFormValues&>(*form)
                                  : InstallFormValues());
        }
        recorder_->Add("ctx.OnInstallFormRequest(" + uid_ + ")");
    }
    void OnInstallParametersNeeded() override {
        recorder_->Add("ctx.OnInstallParametersNeeded(" + uid_ + ")");
    }
    void OnInstallStarted() override { recorder_->Add("ctx.OnInstallStarted(" + uid_ + ")"); }

    // Copies of the forms handed over, in order (read on the policy thread when they came).
    std::vector<InstallFormValues> Forms() const {
        std::lock_guard<std::mutex> hold(mutex_);
        return forms_;
    }

private:
    EventRecorder* recorder_;  // not owned
    const std::string uid_;
    const std::string patchUrl_;
    const std::string product_;
    const std::string locale_;
    const std::string region_;
    const InstallType type_;
    mutable std::mutex mutex_;
    std::vector<InstallFormValues> forms_;  // guarded by mutex_
};

// ---- the program's log -----------------------------------------------------------------------

class LogCapture : public ostv::log::Sink {
public:
    void WriteEntry(const ostv::log::Entry& entry) override {
        {
            std::lock_guard<std::mutex> hold(mutex_);
            entries_.push_back(entry);
        }
        changed_.notify_all();
    }
    void Clear() {
        std::lock_guard<std::mutex> hold(mutex_);
        entries_.clear();
    }
    // Bounded wait until `source` has logged `message` at `level` at least `count` times.
    bool WaitFor(const std::string& source, int32_t level, const std::string& message,
                 size_t count = 1) const {
        std::unique_lock<std::mutex> hold(mutex_);
        return changed_.wait_for(hold, std::chrono::milliseconds(kWaitMs), [&] {
            size_t seen = 0;
            for (const ostv::log::Entry& entry : entries_) {
                if (entry.source == source && entry.level == level && entry.message == message)
                    ++seen;
            }
            return seen >= count;
        });
    }
    // The messages of `source` at `level`, in order.
    std::vector<std::string> Messages(const std::string& source, int32_t level) const {
        std::lock_guard<std::mutex> hold(mutex_);
        std::vector<std::string> found;
        for (const ostv::log::Entry& entry : entries_) {
            if (entry.source == source && entry.level == level)
                found.push_back(entry.message);
        }
        return found;
    }
    // Every message of `source` that begins with `prefix`, in order.
    std::vector<std::string> MessagesStartingWith(const std::string& source,
                                                  const std::string& prefix) const {
        std::lock_guard<std::mutex> hold(mutex_);
        std::vector<std::string> found;
        for (const ostv::log::Entry& entry : entries_) {
            if (entry.source == source && entry.message.compare(0, prefix.size(), prefix) == 0)
                found.push_back(entry.message);
        }
        return found;
    }

private:
    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    std::vector<ostv::log::Entry> entries_;  // guarded by mutex_
};

// ---- the request log -------------------------------------------------------------------------

// A header of a logged request, found without regard to the name's letter case; "" when absent.
inline std::string LoggedHeader(const Json& entry, const std::string& name) {
    if (!entry.is_object() || !entry.contains("headers") || !entry["headers"].is_object())
        return "";
    for (const auto& [key, value] : entry["headers"].items()) {
        if (Corvalen::String::Ascii::EqualNoCase(key, name))
            return value.is_string() ? value.get<std::string>() : "";
    }
    return "";
}

inline bool HasLoggedHeader(const Json& entry, const std::string& name) {
    if (!entry.is_object() || !entry.contains("headers") || !entry["headers"].is_object())
        return false;
    for (const auto& [key, value] : entry["headers"].items()) {
        if (Corvalen::String::Ascii::EqualNoCase(key, name))
            return true;
    }
    return false;
}

inline std::string Method(const Json& entry) {
    return entry.value("method", "");
}
inline std::string Path(const Json& entry) {
    return entry.value("path", "");
}
inline std::string Body(const Json& entry) {
    return entry.value("body", "");
}

// The entries whose method is `method` and whose path begins with `prefix`, in order.
inline std::vector<Json> Requests(const std::vector<Json>& log, const std::string& method,
                                  const std::string& prefix) {
    std::vector<Json> found;
    for (const Json& entry : log) {
        if (Method(entry) == method && Path(entry).compare(0, prefix.size(), prefix) == 0)
            found.push_back(entry);
    }
    return found;
}

// ---- the fixture -----------------------------------------------------------------------------

// What the stand-in plays.
struct SimSetup {
    std::string scenario = "default";  // names as for --scenario (commas stack them)
    Json vars = Json::object();        // variables set over the scenario's
    Json rules = Json::array();        // rules put in front of the scenario's
    bool waitForGamesLoaded = true;    // StartClient waits for OnGamesLoaded
};

class ClientSimTest : public ::testing::Test {
protected:
    ClientSimTest() : shared_("OSTV_SHARED_DATA_DIR", root_.File("shared").c_str()) {
        capture_ = new LogCapture();
        ostv::log::AddSink(capture_);  // the registry's until the destructor takes it back
    }
    ~ClientSimTest() override {
        if (capture_ != nullptr) {
            ostv::log::RemoveSink(capture_);
            delete capture_;
        }
    }

    void TearDown() override {
        if (manager_)
            StopClient();
        for (int pid : pids_)
            KillIfOurs(pid);
    }

    // Writes the script, lays out the bundle, connects (the client launches the stand-in) and
    // starts the manager with the real layer and the recorder as its listener. Each call is a
    // run of its own: a new folder (so a new log and no kept state), a cleared recorder and
    // log capture; the run before must have been stopped.
    void StartClient(const SimSetup& setup = {}) {
        ASSERT_TRUE(root_.ok());
        ASSERT_FALSE(manager_) << "the run before is still going";
        base_ = root_.File("run" + std::to_string(++runs_));
        events_.Clear();
        capture_->Clear();
        ASSERT_NO_FATAL_FAILURE(WriteScript(setup));
        Json config = Json::object();
        config["script"] = ScriptPath();
        config["log"] = LogPath();
        config["idle_ms"] = 60000;  // ends by itself should the test die before the goodbye
        std::string error;
        ASSERT_TRUE(
            AgentSim::LayOutBundle(AGENT_SIM_EXECUTABLE, AgentFolder(), config, &bundle_, &error))
            << error;
        ASSERT_NO_FATAL_FAILURE(WriteText(Program(), "x"));
        // Until the stand-in writes its own, the port file names a port nothing listens on.
        ASSERT_NO_FATAL_FAILURE(
            WriteText(AgentFolder() + "/Agent.dat", std::to_string(Testing::ClosedPort()) + "\n"));

        server_ = MakeScoped<AgentServer>(Program(), "enUS", "default", kTransportHttpFirst,
                                          "e2e-session");
        AgentWaitTiming timing;
        timing.firstProbeTimeoutMs = 500;
        timing.maxProbeTimeoutMs = 2000;
        timing.pauseMs = 20;
        timing.limitMs = kWaitMs;
        timing.finalProbeTimeoutMs = 2000;
        timing.launchPauseMs = 0;
        server_->GetStatusCheck().SetTimingForTesting(timing);
        try {
            server_->ConnectAgent();
        } catch (const AgentLaunchException& e) {
            FAIL() << "the client could not launch the stand-in: " << e.what();
        }
        pids_.push_back(server_->GetPid());

        manager_ = std::make_unique<AgentManagerImpl>(server_, &layer_);
        manager_->AddListener(&events_);
        manager_->Start();
        if (setup.waitForGamesLoaded) {
            ASSERT_TRUE(events_.WaitFor("OnGamesLoaded()")) << "the products never all reported";
        }
    }

    // Stops the manager (which says goodbye) and waits for the stand-in to end.
    void StopClient() {
        if (!manager_)
            return;
        const int pid = server_ ? server_->GetPid() : -1;
        pids_.push_back(pid);
        manager_->Stop();
        manager_.reset();
        server_ = Scoped<AgentServer>();
        EXPECT_TRUE(WaitUntilEnded(pid)) << "the goodbye did not end the stand-in";
    }

    // Waits until the policy thread has done everything asked of it so far, the requests that
    // the commands queued before made due included. Two round trips: a request queued behind
    // the commands is answered (by the stand-in's control endpoint, which its log leaves out)
    // while their batch runs, before the pass sends what they made due; a second one queued
    // after that answer is taken only by the next pass, after those sends.
    void Barrier() {
        ASSERT_NO_FATAL_FAILURE(RoundTrip());
        ASSERT_NO_FATAL_FAILURE(RoundTrip());
    }

    // SendLocalRequest and a bounded wait for its result (-1 when none came).
    int SendAndWait(const std::string& path, const std::string& body) {
        struct Result {
            std::mutex mutex;
            std::condition_variable signal;
            int code = -1;
            bool done = false;
        };
        auto result = std::make_shared<Result>();
        manager_->SendLocalRequest(path, body, [result](int code) {
            {
                std::lock_guard<std::mutex> hold(result->mutex);
                result->code = code;
                result->done = true;
            }
            result->signal.notify_all();
        });
        std::unique_lock<std::mutex> hold(result->mutex);
        result->signal.wait_for(hold, std::chrono::milliseconds(kWaitMs),
                                [&] { return result->done; });
        return result->code;
    }

    // An install context owned by the fixture, so it outlives the manager whatever the test
    // does; its callbacks go to the fixture's recorder.
    FakeInstallContext* AddContext(const std::string& uid, const std::string& patchUrl,
                                   const std::string& product, const std::string& locale,
                                   const std::string& region, InstallType type) {
        contexts_.push_back(std::make_unique<FakeInstallContext>(&events_, uid, patchUrl, product,
                                                                 locale, region, type));
        return contexts_.back().get();
    }

    std::vector<Json> Log() const { return sim_test::ReadLog(LogPath()); }
    // Bounded wait until `done` holds for the log; false when the wait ran out.
    bool WaitForLog(const std::function<bool(const std::vector<Json>&)>& done) const {
        return Testing::WaitUntil([&] { return done(Log()); }, kWaitMs);
    }
    // Bounded wait until the log holds `count` requests of exactly this method and path.
    std::vector<Json> WaitForRequests(const std::string& method, const std::string& path,
                                      size_t count = 1) const {
        return sim_test::WaitForRequests(LogPath(), method, path, count, kWaitMs);
    }

    // The files of the current run.
    std::string Program() const { return base_ + "/bin/setup"; }
    std::string AgentFolder() const { return base_ + "/bin/Apps/Ostravel/Agent"; }
    std::string ScriptPath() const { return base_ + "/script.json"; }
    std::string LogPath() const { return base_ + "/requests.jsonl"; }

    // Bounded wait until `pid` has ended (gone, or a zombie).
    static bool WaitUntilEnded(int pid) {
        return pid <= 0 || sim_test::WaitUntilEnded(pid, kWaitMs);
    }

    ostv::testing::TempFolder root_{"ostv-e2e"};
    ostv::testing::ScopedEnv shared_;
    LogCapture* capture_ = nullptr;  // owned by the log registry while added
    EventRecorder events_;
    AgentClientLayer layer_;
    std::vector<std::unique_ptr<FakeInstallContext>> contexts_;  // outlive the manager
    Scoped<AgentServer> server_;
    std::unique_ptr<AgentManagerImpl> manager_;
    std::string bundle_;
    std::vector<int> pids_;  // every stand-in the client ran
    std::string base_;       // the current run's folder
    int runs_ = 0;

private:
    // One request queued on the policy thread, and a bounded wait for its answer.
    void RoundTrip() {
        struct Done {
            std::mutex mutex;
            std::condition_variable signal;
            bool done = false;
        };
        auto done = std::make_shared<Done>();  // shared with a callback that may come late
        manager_->SendLocalRequest("/__sim/state", "", [done](int /*result*/) {
            {
                std::lock_guard<std::mutex> hold(done->mutex);
                done->done = true;
            }
            done->signal.notify_all();
        });
        std::unique_lock<std::mutex> hold(done->mutex);
        ASSERT_TRUE(done->signal.wait_for(hold, std::chrono::milliseconds(kWaitMs), [&] {
            return done->done;
        })) << "the policy thread did not come round";
    }

    void WriteScript(const SimSetup& setup) {
        std::string text;
        std::string error;
        ASSERT_TRUE(AgentSim::ScenarioScriptText(setup.scenario, &text, &error)) << error;
        Json script = Json::parse(text);
        for (const auto& [name, value] : setup.vars.items())
            script["vars"][name] = value;
        Json rules = setup.rules;
        for (Json& rule : script["rules"])
            rules.push_back(std::move(rule));
        script["rules"] = std::move(rules);
        ASSERT_NO_FATAL_FAILURE(WriteText(ScriptPath(), script.dump(2)));
    }

    static void WriteText(const std::string& path, const std::string& text) {
        ASSERT_TRUE(ostv::testing::WriteFileMakingFolders(path, text)) << "cannot write " << path;
    }

    // SIGKILL for a stand-in of this test that is still running: only a process whose program
    // lies in this test's folder, so a recycled pid is never hit.
    void KillIfOurs(int pid) const {
        if (pid <= 0)
            return;
        std::error_code ignored;
        const std::filesystem::path exe =
            std::filesystem::read_symlink("/proc/" + std::to_string(pid) + "/exe", ignored);
        if (exe.string().compare(0, root_.path().size(), root_.path()) != 0)
            return;
        const char state = sim_test::ProcessState(pid);
        if (state != '\0' && state != 'Z' && state != 'X')
            kill(pid, SIGKILL);
    }
};

}  // namespace Agent::ClientSim
