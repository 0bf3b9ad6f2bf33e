// Helpers of the agent glue's tests: a locator of the test's own, a window that records what the
// engine asks of it and runs the posted closures when the test says so, and an agent client that
// records the install-form answers it is handed (for tests without an agent).
//
// Threads: the window and the recording client are called from the engine's thread (the test's
// own std::thread standing in for it) and the agent client's thread; each guards what it keeps
// with one mutex and signals a condition variable, and every wait is bounded (kGlueWaitMs).
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "agent/manager/agent_manager.h"
#include "agent/protocol/product_records.h"
#include "bootstrapper/agent/locator_view.h"
#include "bootstrapper/window/engine_window.h"

namespace Bootstrapper::testing {

// Long enough for a loaded machine; a hang fails the test instead of the job.
inline constexpr int kGlueWaitMs = 15000;

// A bounded wait for a condition that no event announces (a value another thread stores).
inline bool WaitFor(const std::function<bool()>& done, int ms = kGlueWaitMs) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (!done()) {
        if (std::chrono::steady_clock::now() >= deadline)
            return done();
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

// A locator whose every answer is a field the test sets.
class FakeLocator : public LocatorView {
public:
    std::string bundlePath = "/Applications/Ostravel Setup.app";
    std::string bundleFolder = "/Applications/";
    std::string processPath;
    std::string processFolder;
    std::string ostravelFolder = "/Users/Shared/Ostravel";
    std::string currentLanguage = "enUS";
    std::string region;
    std::string externalMetadata;
    std::string productUid = "sim_game";
    std::string patchUrlBase = "http://eu.patch.invalid:1119";
    int32_t installSource = 1;
    int32_t tomeKind = 0;
    bool discMedia = false;
    std::string mediaFolder;
    std::string installerTomePath;
    std::string mediaInstallVersion;
    qva::GeoIpInfo geoIp;

    std::string GetBundlePath() const override { return bundlePath; }
    std::string GetBundleFolder() const override { return bundleFolder; }
    std::string GetProcessPath() const override { return processPath; }
    std::string GetProcessFolder() const override { return processFolder; }
    std::string GetOstravelFolder() const override { return ostravelFolder; }
    std::string GetCurrentLanguage() const override { return currentLanguage; }
    std::string GetRegion() const override { return region; }
    std::string GetExternalMetadata() const override { return externalMetadata; }
    std::string GetProductUid() override { return productUid; }
    std::string GetPatchUrl(const std::string& path) override { return patchUrlBase + "/" + path; }
    int32_t GetInstallSource() override { return installSource; }
    int32_t GetTomeKind() override { return tomeKind; }
    bool IsDiscMedia() override { return discMedia; }
    std::string GetMediaFolder() override { return mediaFolder; }
    std::string GetInstallerTomePath() override { return installerTomePath; }
    std::string GetMediaInstallVersion() override { return mediaInstallVersion; }
    qva::GeoIpInfo GetGeoIpInfo() override { return geoIp; }
};

// The window: keeps the posted closures until RunTasks, and records progress zones, the
// update-waiting indication, requested UI states and the install forms it was asked to show.
class GlueWindow final : public EngineWindow {
public:
    struct Zone {
        uint32_t zone;
        float fraction;
    };

    // Runs the closures posted so far (as the window's tick does) on the calling thread.
    void RunTasks() {
        std::deque<GuiTask> batch;
        {
            std::lock_guard<std::mutex> hold(mutex_);
            batch.swap(tasks_);
        }
        for (GuiTask& task : batch)
            task();
    }
    // Bounded wait until at least `count` install forms were shown, running the posted closures
    // meanwhile.
    bool WaitForForms(size_t count) {
        const auto deadline =
            std::chrono::steady_clock::now() + std::chrono::milliseconds(kGlueWaitMs);
        for (;;) {
            RunTasks();
            {
                std::unique_lock<std::mutex> hold(mutex_);
                if (forms_.size() >= count)
                    return true;
                if (std::chrono::steady_clock::now() >= deadline)
                    return false;
                changed_.wait_for(hold, std::chrono::milliseconds(10));
            }
        }
    }
    void Quit() { quit_.store(true); }

    std::vector<Zone> Zones() const {
        std::lock_guard<std::mutex> hold(mutex_);
        return zones_;
    }
    std::vector<bool> UpdateWaiting() const {
        std::lock_guard<std::mutex> hold(mutex_);
        return updateWaiting_;
    }
    std::vector<InstallFormInfo> Forms() const {
        std::lock_guard<std::mutex> hold(mutex_);
        return forms_;
    }
    size_t PendingTasks() const {
        std::lock_guard<std::mutex> hold(mutex_);
        return tasks_.size();
    }

    // ---- EngineWindow ----
    void PostTask(GuiTask task) override {
        {
            std::lock_guard<std::mutex> hold(mutex_);
            tasks_.push_back(std::move(task));
        }
        changed_.notify_all();
    }
    void SetProgressZone(uint32_t zone, float fraction) override {
        std::lock_guard<std::mutex> hold(mutex_);
        zones_.push_back({zone, fraction});
    }
    uint32_t GetProgressZone() const override {
        std::lock_guard<std::mutex> hold(mutex_);
        return zones_.empty() ? ZONE_VERSIONCHECK : zones_.back().zone;
    }
    void SetError(const std::string&, const std::string&, bool) override {}
    void SetUpdateWaiting(bool waiting) override {
        std::lock_guard<std::mutex> hold(mutex_);
        updateWaiting_.push_back(waiting);
    }
    bool IsQuitRequested() const override { return quit_.load(); }
    void SetQuitWakeUp(std::function<void()>) override {}
    void SetRequestedUiState(int32_t state) override { requested_.store(state); }
    int32_t GetRequestedUiState() const override { return requested_.load(); }
    bool SetEngineFinished() override { return false; }
    void SetStayInvisible(bool) override {}
    void DisplayUpdateForm() override {}
    void DisplayInterstitial(const InstallFormInfo& form) override {
        {
            std::lock_guard<std::mutex> hold(mutex_);
            forms_.push_back(form);
        }
        changed_.notify_all();
    }

private:
    mutable std::mutex mutex_;  // guards everything below but the atomics
    std::condition_variable changed_;
    std::deque<GuiTask> tasks_;
    std::vector<Zone> zones_;
    std::vector<bool> updateWaiting_;
    std::vector<InstallFormInfo> forms_;
    std::atomic<bool> quit_{false};
    std::atomic<int32_t> requested_{UISTATE_RUNNING_INVISIBLE};
};

// An agent client that does nothing but keep a copy of every install-form answer it is handed.
class RecordingAgentClient final : public Agent::AgentManager {
public:
    struct Sent {
        std::string uid;
        Agent::LocalRequestInfoValues answer;
    };

    // Bounded wait until `count` answers were sent; a copy of them.
    std::vector<Sent> WaitForSent(size_t count) {
        std::unique_lock<std::mutex> hold(mutex_);
        changed_.wait_for(hold, std::chrono::milliseconds(kGlueWaitMs),
                          [&] { return sent_.size() >= count; });
        return sent_;
    }
    std::vector<Sent> SentSoFar() {
        std::lock_guard<std::mutex> hold(mutex_);
        return sent_;
    }

    void SubmitLocalRequest(const std::string& uid,
                            const Agent::Scoped<Agent::LocalRequestInfo>& answer) override {
        {
            std::lock_guard<std::mutex> hold(mutex_);
            sent_.push_back({uid, answer
                                      ? static_cast<const Agent::LocalRequestInfoValues&>(*answer)
                                      : Agent::LocalRequestInfoValues{}});
        }
        changed_.notify_all();
    }

    void Start() override {}
    void Stop() override {}
    void RefreshGameList() override {}
    void UpdateAgent() override {}
    void StartInstall(const std::string&, bool) override {}
    void CancelInstall(const std::string&) override {}
    void StopInstall(const std::string&) override {}
    void LaunchGame(const std::string&) override {}
    void LaunchGame(const std::string&, const std::string&,
                    const std::vector<std::string>&) override {}
    void StartBackfill(const std::string&, bool) override {}
    void CancelBackfill(const std::string&) override {}
    void StopBackfill(const std::string&) override {}
    void RequestVersion(const std::string&) override {}
    void Uninstall(const std::string&) override {}
    void StartRepair(const std::string&, bool) override {}
    void CancelRepair(const std::string&) override {}
    void StopRepair(const std::string&) override {}
    void CreateShortcut(const std::string&, const std::string&) override {}
    void CancelOperations(const std::string&) override {}
    void SubmitFormValues(const std::string&, const Agent::ParsedData&) override {}
    void SetBetaOptIn(bool) override {}
    void RegisterWithInstructions(const std::string&, const std::string&, const std::string&,
                                  const std::string&, const std::string&,
                                  const std::string&) override {}
    void Register(const std::string&, const std::string&) override {}
    bool AddInstallContext(Agent::InstallContext*) override { return true; }
    void RemoveInstallContext(Agent::InstallContext*) override {}
    void Install(const std::string&, const std::string&, const std::string&, const std::string&,
                 const std::string&, Agent::InstallType) override {}
    Agent::Scoped<Agent::GameResource> GetGameResource(const std::string&) override {
        return Agent::Scoped<Agent::GameResource>();
    }
    Agent::Scoped<Agent::GameResource> FindGameResource(const std::string&) override {
        return Agent::Scoped<Agent::GameResource>();
    }
    std::string GetAgentVersion() override { return std::string(); }
    std::string GetAgentSession() override { return std::string(); }
    std::string GetAgentUserId() override { return std::string(); }
    void SetOption(int32_t) override {}
    void SendLocalRequest(const std::string&, const std::string&,
                          std::function<void(int)>) override {}

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<Sent> sent_;  // guarded by mutex_
};

}  // namespace Bootstrapper::testing
