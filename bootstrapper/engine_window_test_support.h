// A window for the engine's tests and benchmarks: it shows nothing, keeps what the engine sets
// and owns the engine, as the real window does.
//
// Threads: as EngineWindow; the test's own calls (RequestQuit, GetBootstrap, destruction) come
// from the test's thread, which stands for the main thread.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "bootstrapper/bootstrap.h"
#include "bootstrapper/log/log.h"
#include "bootstrapper/settings/settings.h"
#include "bootstrapper/window/engine_window.h"

namespace Bootstrapper::testing {

// For the object's life the settings are those of a product of the tests' own (the four
// required keys, no outside service, setup mode) in place of the main bundle's: an engine
// without usable settings ends at its start. Make it before the TestWindow (whose engine reads
// the settings as it is built) and release it after.
class ScopedProductSettings final : public SettingsSource {
public:
    ScopedProductSettings() {
        Settings::ResetForTesting();
        Settings::SetSourceForTesting(this);
    }
    ~ScopedProductSettings() override {
        Settings::SetSourceForTesting(nullptr);
        Settings::ResetForTesting();
    }
    ScopedProductSettings(const ScopedProductSettings&) = delete;
    ScopedProductSettings& operator=(const ScopedProductSettings&) = delete;

    bool ReadSettingsResource(std::string& text) override {
        text = R"({"BaseSetupName": "Test Setup", "ProductUid": "testproduct",
                   "SetupProductCode": "TSTS", "ClientProductCode": "TST"})";
        return true;
    }
    bool HasJsonResource(const std::string& /*name*/) override { return false; }
    std::string GetGameOption() override { return std::string(); }
};

class TestWindow final : public EngineWindow {
public:
    // Builds the engine (not started).
    TestWindow() : bootstrap_(std::make_unique<Bootstrap>(this)) {}
    // Asks a running engine to quit, then releases it (which joins its thread).
    ~TestWindow() {
        SetQuitFlag();
        bootstrap_.reset();
    }
    TestWindow(const TestWindow&) = delete;
    TestWindow& operator=(const TestWindow&) = delete;

    Bootstrap& GetBootstrap() { return *bootstrap_; }

    // As the real window: logs "The user has asked bootstrapper to quit" (level D), sets the
    // quit flag and wakes the engine; the flag's previous value.
    bool RequestQuit() {
        OSTV_LOG(ostv::log::MainSource(), ostv::log::LEVEL_DEBUG)
            << "The user has asked bootstrapper to quit";
        return SetQuitFlag();
    }

    struct ErrorInfo {
        std::string code;
        std::string message;
        bool fatal = false;
    };
    ErrorInfo GetError() const {
        std::lock_guard<std::mutex> hold(lock_);
        return error_;
    }
    bool HasError() const { return !GetError().code.empty(); }

    // Waits until `done` holds, looked at again whenever the engine sets a UI state, an error or
    // its end; false when `limit` passed first.
    template <typename Done>
    bool WaitForChange(Done done, std::chrono::milliseconds limit) {
        std::unique_lock<std::mutex> hold(changeLock_);
        return changed_.wait_for(hold, limit, done);
    }
    bool IsEngineFinished() const { return finished_.load(); }
    bool HasQuitWakeUp() const {
        std::lock_guard<std::mutex> hold(lock_);
        return static_cast<bool>(wakeUp_);
    }

    // ---- EngineWindow ----
    void PostTask(GuiTask task) override {
        std::lock_guard<std::mutex> hold(lock_);
        tasks_.push_back(std::move(task));
    }
    void SetProgressZone(uint32_t zone, float /*fraction*/) override {
        if (zone <= kLastProgressZone)
            zone_.store(zone);
    }
    uint32_t GetProgressZone() const override { return zone_.load(); }
    void SetError(const std::string& code, const std::string& message, bool fatal) override {
        {
            std::lock_guard<std::mutex> hold(lock_);
            error_ = ErrorInfo{code, message, fatal};
        }
        NotifyChange();
    }
    void SetUpdateWaiting(bool waiting) override { updateWaiting_.store(waiting); }
    bool IsQuitRequested() const override { return quit_.load(); }
    void SetQuitWakeUp(std::function<void()> wakeUp) override {
        std::lock_guard<std::mutex> hold(lock_);
        wakeUp_ = std::move(wakeUp);
    }
    void SetRequestedUiState(int32_t state) override {
        requested_.store(state);
        NotifyChange();
    }
    int32_t GetRequestedUiState() const override { return requested_.load(); }
    bool SetEngineFinished() override {
        const bool was = finished_.exchange(true);
        NotifyChange();
        return was;
    }
    void SetStayInvisible(bool invisible) override { stayInvisible_.store(invisible); }
    void DisplayUpdateForm() override { SetRequestedUiState(UISTATE_RUNNING_UPDATE_INIT); }
    void DisplayInterstitial(const InstallFormInfo& /*form*/) override {
        SetRequestedUiState(UISTATE_RUNNING_INTERSTITIAL);
    }

private:
    // Taking the lock before notifying closes the gap between a waiter's look and its sleep.
    void NotifyChange() {
        { std::lock_guard<std::mutex> hold(changeLock_); }
        changed_.notify_all();
    }

    bool SetQuitFlag() {
        const bool was = quit_.exchange(true);
        std::lock_guard<std::mutex> hold(lock_);
        if (wakeUp_)
            wakeUp_();
        return was;
    }

    mutable std::mutex lock_;  // guards error_, tasks_ and wakeUp_
    std::mutex changeLock_;    // pairs with changed_
    std::condition_variable changed_;
    ErrorInfo error_;
    std::vector<GuiTask> tasks_;  // kept, never run: this window has no tick
    std::function<void()> wakeUp_;
    std::atomic<uint32_t> zone_{ZONE_VERSIONCHECK};
    std::atomic<bool> updateWaiting_{false};
    std::atomic<bool> quit_{false};
    std::atomic<int32_t> requested_{UISTATE_RUNNING_INVISIBLE};
    std::atomic<bool> finished_{false};
    std::atomic<bool> stayInvisible_{false};
    std::unique_ptr<Bootstrap> bootstrap_;  // declared last: released before the members above
};

}  // namespace Bootstrapper::testing
