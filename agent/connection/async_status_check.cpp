/*
 * Finds a local agent over loopback HTTP, launches it when it does not answer, and keeps what its
 * reply says. WaitForAgent repeats ProbeAgentStatus with growing timeouts, clears dead pipes,
 * launches and probes again; StartAsyncCheck runs the same wait on its own thread. A successful
 * probe fills the status record and remembers its port, which the next probe tries first. The
 * status, the thread handle and the launched agent's end have a mutex each, while one atomic stop
 * flag is shared by probes, waits and the running download. Stopping is final: nothing here clears
 * the flag, so later probes on the same object fail at once.
 */
#include "agent/connection/async_status_check.h"

#include <errno.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string_view>
#include <utility>

#include "agent/connection/agent_locator.h"
#include "core/lock/event.h"
#include "core/pipe/named_pipe.h"
#include "core/process/process_info.h"
#include "core/process/process_launch.h"
#include "core/thread/thread.h"
#include "core/time/time.h"
#include "streaming/url/download.h"
#include "streaming/url/download_callback.h"

namespace Agent {

// The status record and the work behind AsyncStatusCheck.
class AsyncStatusCheck::Impl {
public:
    // The probe request: a synchronous GET with a "PID" header carrying this process's id,
    // collecting the body. Lives for one download on the probing thread.
    class HttpCallback : public Corvalen::URL::DownloadCallback {
    public:
        // `stop` (not owned) ends the request when it becomes true.
        HttpCallback(uint32_t timeoutMs, const std::atomic<bool>* stop)
            : timeoutMs_(timeoutMs), stop_(stop) {
            // The event has to exist before the callback is handed to a download, because
            // OnComplete signals it and Wait blocks on it.
            Corvalen::Lock::CreateEvent(&completion_);
            headers_["PID"] = std::to_string(Corvalen::Process::GetProcessId());
            body_.reserve(kInlineBytes);
        }
        ~HttpCallback() override { Corvalen::Lock::DestroyEvent(&completion_); }

        bool WantsBody() override { return true; }
        // The status stays 0 until one is reported, so a download that ends without a status fails
        // the check for 200 in ProbeAgentStatus.
        void SetStatusCode(int32_t status) override { status_ = status; }
        uint32_t GetTimeout() override { return timeoutMs_; }
        const Corvalen::URL::HeaderMap* GetHeaders() override { return &headers_; }
        // Reads the flag inside Impl rather than a copy, so SetStop on another thread is seen by a
        // download already under way.
        bool IsCancelled() override { return stop_->load(); }
        bool IsSynchronous() override { return true; }
        void Wait() override { Corvalen::Lock::WaitEvent(&completion_); }
        const char* GetMethod() override { return "GET"; }
        bool GetUnusedOption() override { return true; }
        bool OnData(const uint8_t* bytes, int32_t length) override {
            if (bytes == nullptr || length <= 0)
                return true;
            const size_t chunk = static_cast<size_t>(length);
            // Grows in steps of at least 4096 bytes so that small chunks do not reallocate each
            // time. With a capacity of 1024 and 1000 bytes held, a chunk of 100 needs 1101, so
            // room for 1000 + 4096 = 5096 is reserved.
            if (body_.size() + chunk + 1 > body_.capacity()) {
                body_.reserve(body_.size() + std::max<size_t>(chunk + 1, 4096));
            }
            body_.append(reinterpret_cast<const char*>(bytes), chunk);
            return true;
        }
        void OnComplete(Corvalen::URL::DownloadResult result) override {
            // Stored before the signal, so a thread that wakes from Wait finds the final result.
            result_ = result;
            Corvalen::Lock::SignalEvent(&completion_);
        }

        int32_t status() const { return status_; }
        Corvalen::URL::DownloadResult result() const { return result_; }
        const std::string& body() const { return body_; }

    private:
        static constexpr size_t kInlineBytes = 1024;
        std::string body_;
        int32_t status_ = 0;
        Corvalen::URL::DownloadResult result_ = Corvalen::URL::DOWNLOAD_FAILED;
        Corvalen::Lock::Event completion_;
        uint32_t timeoutMs_;
        const std::atomic<bool>* stop_;
        Corvalen::URL::HeaderMap headers_;
    };

    Impl(std::string programPath, std::string locale, const std::string& session, int32_t branch)
        : programPath_(std::move(programPath)), locale_(std::move(locale)), branch_(branch) {
        // A session that is too long is cut here, whereas ReadReply ignores an overlong one from
        // the agent and keeps the old value.
        status_.session = session.substr(0, kMaxSessionLength);
    }

    // The order matters. Stop joins the check thread first, since that thread uses the members and
    // may still replace launched_. The launch result is closed in the body, while endMutex_ and
    // endChanged_ still exist, because OnLaunchedAgentEnded uses both.
    ~Impl() {
        Stop();
        {
            std::lock_guard<std::mutex> lock(threadMutex_);
            if (thread_ != nullptr) {
                Corvalen::Thread::Release(thread_);
                thread_ = nullptr;
            }
        }
        // The agent lives on after this check; only its watch ends.
        if (launched_)
            Corvalen::Process::CloseLaunchResult(launched_.get());
    }

    uint64_t Milliseconds() const {
        return hooks_.milliseconds ? hooks_.milliseconds() : Corvalen::Time::GetMilliseconds();
    }
    void Sleep(uint32_t ms) const {
        if (hooks_.sleep) {
            hooks_.sleep(ms);
        } else {
            Corvalen::Thread::Sleep(ms);
        }
    }
    bool Download(const std::string& url, HttpCallback* callback) const {
        return hooks_.download ? hooks_.download(url.c_str(), callback)
                               : Corvalen::URL::Download(url.c_str(), callback);
    }
    // Unsigned 32-bit subtraction stays correct when the counter wraps: a start of 0xFFFFFFF0 and
    // a current value of 0x10 give 32. Callers must therefore pass a start cut to 32 bits in the
    // same way.
    uint32_t Elapsed(uint32_t start) const { return static_cast<uint32_t>(Milliseconds()) - start; }

    void SetErrorCode(int32_t code) { errorCode_.store(code); }

    // Makes one attempt: the remembered address first, then the port from ReadAgentPort. It
    // returns true only for a 200 reply with a usable version and pid.
    bool ProbeAgentStatus(uint32_t timeoutMs) {
        // The failure code is set up front so that every early return leaves it in place. A reader
        // of GetErrorCode during a probe sees it too, until the probe succeeds.
        SetErrorCode(kAgentErrorProbeFailed);
        if (stop_.load())
            return false;

        int32_t cachedPort;
        std::string cachedUrl;
        {
            std::lock_guard<std::mutex> lock(statusMutex_);
            cachedPort = cachedPort_;
            cachedUrl = cachedUrl_;
            // The remembered port is used up here and put back only on success, so an address that
            // failed once is not tried first again.
            cachedPort_ = 0;
        }

        auto probe = std::make_unique<HttpCallback>(timeoutMs, &stop_);
        int32_t port = cachedPort;
        // Only a failed download falls through to the port lookup. A completed download with
        // another status than 200 ends this attempt, and the next one looks the port up because
        // the cache is now empty.
        bool downloaded = cachedPort != 0 && Download(cachedUrl, probe.get());
        if (!downloaded) {
            port = ReadAgentPort(programPath_);
            if (port < 1 || port > 65535) {
                return false;  // no port to probe: nothing is contacted
            }
            const std::string url = "http://127.0.0.1:" + std::to_string(port) + "/agent";
            {
                std::lock_guard<std::mutex> lock(statusMutex_);
                cachedUrl_ = url;
            }
            // A new callback is needed because the first one may hold part of a body, a status and
            // a signalled event from the failed download.
            probe = std::make_unique<HttpCallback>(timeoutMs, &stop_);
            downloaded = Download(url, probe.get());
        }
        if (!downloaded || probe->status() != 200) {
            return false;
        }
        if (!ReadReply(probe->body())) {
            return false;
        }
        {
            // The port becomes reusable only after the reply has been accepted. ReadReply has
            // released the same mutex by now; it is not recursive, so the two sections must not be
            // nested.
            std::lock_guard<std::mutex> lock(statusMutex_);
            cachedPort_ = port;
            status_.connected = true;
            status_.port = port;
        }
        SetErrorCode(kAgentErrorNone);
        return true;
    }

    // The scan of a 200 reply; fields read before a failure keep their new values.
    bool ReadReply(std::string_view body) {
        // Held for the whole scan, so GetStatus never copies a record with only some of this
        // reply's fields written.
        std::lock_guard<std::mutex> lock(statusMutex_);
        std::string value;
        // Version and pid are required and end the scan when missing; the fields after them are
        // optional and keep their earlier values when absent.
        if (!FindJsonStringValue(body, "version", &value) || value.size() > kMaxVersionLength) {
            return false;
        }
        status_.version = value;
        if (!FindJsonPid(body, &status_.pid)) {
            return false;
        }
        if (FindJsonStringValue(body, "user_id", &value)) {
            status_.userId = value;
        }
        // An overlong token leaves the previous one in place, while one with a line break replaces
        // it with an empty string: "abc\r\nX: 1" is stored as "".
        if (FindJsonStringValue(body, "authorization", &value) &&
            value.size() <= kMaxAuthorizationLength) {
            // The token goes into a header line of every request (HTTP and the pipe alike): a
            // line break in it would end that header and start one of the agent's choosing.
            status_.authorization =
                value.find_first_of("\r\n") == std::string::npos ? value : std::string();
        }
        if (FindJsonStringValue(body, "session", &value) && value.size() <= kMaxSessionLength) {
            status_.session = value;
        }
        return true;
    }

    // The pipes of an agent that did not answer: a crashed agent leaves its socket files, and
    // each agent launched after it would leave one more. Only sockets nobody serves go. True
    // when one of them is still served.
    bool RemoveStalePipes() {
        std::string bundle;
        if (!Agent::FindAgentApp(programPath_, &bundle))
            return false;
        std::vector<std::string> pipes;
        const int32_t port = ReadAgentPort(programPath_);
        // The pipe with the port in its name is a candidate only while a valid port can be read;
        // the plain one is always tried. For port 4000 the names end in ".4000.pipe" and ".pipe".
        if (port >= 1 && port <= 65535)
            pipes.push_back(bundle + "." + std::to_string(port) + ".pipe");
        pipes.push_back(bundle + ".pipe");
        bool served = false;
        for (const std::string& pipe : pipes) {
            // errno is read only after a failed removal and before any other call can change it.
            // The loop goes on after a busy pipe, so the remaining one is still cleaned up.
            if (!Corvalen::NamedPipe::RemoveStalePipe(pipe.c_str()) && errno == EBUSY)
                served = true;
        }
        return served;
    }

    // The agent launched last tells its end through the launch's monitor thread.
    static void OnLaunchedAgentEnded(void* self) {
        auto* impl = static_cast<Impl*>(self);
        std::lock_guard<std::mutex> lock(impl->endMutex_);
        // Runs on the monitor thread. The flag is changed under endMutex_, so AwaitLaunchedEnd
        // cannot miss the notification between testing its condition and going to sleep.
        impl->launchedEnded_ = true;
        impl->endChanged_.notify_all();
    }

    // Starts the bundle with its end watched; the watch of an earlier launch ends first (that
    // agent is no longer the one waited for).
    bool LaunchWatched(const std::string& bundle, const std::vector<std::string>& arguments) {
        // The old watch is closed before the flag is reset, so an end already reported for the
        // earlier agent is not taken for the end of the new one. launched_ has no lock of its own,
        // which requires that waits on one object do not overlap.
        if (launched_)
            Corvalen::Process::CloseLaunchResult(launched_.get());
        {
            std::lock_guard<std::mutex> lock(endMutex_);
            launchedEnded_ = false;
        }
        // Kept in the member even if the launch fails, since the callback and the result must
        // outlast this call; the next launch or the destructor closes it.
        launched_ = std::make_unique<Corvalen::Process::LaunchResult>();
        Corvalen::Process::LaunchOptions options;
        options.arguments = arguments;
        options.mode = Corvalen::Process::kModeNormal;
        options.onExit = &OnLaunchedAgentEnded;
        options.userData = this;
        return Corvalen::Process::LaunchApplication(bundle.c_str(), &options, launched_.get());
    }

    // Waits up to ms for the launched agent to end. Without a real launch there is nothing to
    // watch, and the answer is false at once.
    bool AwaitLaunchedEnd(uint32_t ms) {
        if (hooks_.awaitLaunchedEnd)
            return hooks_.awaitLaunchedEnd(ms);
        if (!launched_)
            return false;
        std::unique_lock<std::mutex> lock(endMutex_);
        endChanged_.wait_for(lock, std::chrono::milliseconds(ms),
                             [this] { return launchedEnded_ || stop_.load(); });
        // Returns the flag and not the outcome of the wait, because a stop also ends the wait:
        // false then means the agent has not been seen to end.
        return launchedEnded_;
    }

    void SetStop() {
        stop_.store(true);
        // The flag is already set, but the mutex is still needed before notifying. Without it, a
        // waiter that had just tested stop_ could go to sleep after the notification and wait out
        // its full time.
        std::lock_guard<std::mutex> lock(endMutex_);
        endChanged_.notify_all();
    }

    // Sets its own error code on failure. Wait returns straight after such a failure, so no later
    // probe overwrites the code.
    bool LaunchAgent(uint32_t pauseMs) {
        std::string bundle;
        if (!Agent::FindAgentApp(programPath_, &bundle)) {
            SetErrorCode(kAgentErrorAppNotFound);
            return false;
        }
        if (launches_.load() >= timing_.maxLaunches) {
            // An agent that dies whenever it is asked something would be launched for ever.
            SetErrorCode(kAgentErrorLaunchFailed);
            return false;
        }
        // Counted before the attempt, so failed launches use up the allowance too. With
        // maxLaunches at 2, the third call is refused whatever became of the first two.
        launches_.fetch_add(1);
        std::string session;
        {
            // Copied under the lock because a probe may replace the session. The agent is thus
            // launched with the session from the latest accepted reply, or with the constructor's
            // if there was none.
            std::lock_guard<std::mutex> lock(statusMutex_);
            session = status_.session;
        }
        const std::vector<std::string> arguments{BuildLaunchArgument(locale_, session, branch_)};
        bool launched;
        if (hooks_.launch) {
            launched = hooks_.launch(bundle, arguments);
        } else {
            launched = LaunchWatched(bundle, arguments);
        }
        if (!launched) {
            SetErrorCode(kAgentErrorLaunchFailed);
            return false;
        }
        // Lets WaitForAgent know that an agent of this check may still be dying. The pause that
        // follows gives the new process time before its first probe.
        started_.store(true);
        Sleep(pauseMs);
        return true;
    }

    // Doubles the timeout up to the maximum; comparing with half the maximum first also keeps the
    // doubling from overflowing. With a maximum of 1000, 300 becomes 600, and 600 becomes 1000.
    uint32_t NextTimeout(uint32_t timeout) const {
        return timeout >= timing_.maxProbeTimeoutMs / 2 ? timing_.maxProbeTimeoutMs : timeout * 2;
    }

    // Runs up to two rounds of probes with a launch between them. Without probeFirst the first
    // round shrinks to the single probe before the launch.
    bool Wait(bool probeFirst) {
        if (probeFirst) {
            const uint32_t start = static_cast<uint32_t>(Milliseconds());
            for (uint32_t timeout = timing_.firstProbeTimeoutMs;; timeout = NextTimeout(timeout)) {
                if (ProbeAgentStatus(timeout))
                    return true;
                Sleep(timing_.pauseMs);
                // The limit is tested after the probe and the pause, so at least one probe is made
                // however small the limit, and the round can overrun it by the length of the last
                // probe and pause.
                if (Elapsed(start) > timing_.limitMs)
                    break;
                if (stop_.load())
                    break;
            }
        }
        // One last probe with its own timeout before a launch is considered. After a stop it
        // returns false at once, and the check below prevents the launch.
        if (ProbeAgentStatus(timing_.finalProbeTimeoutMs))
            return true;
        if (stop_.load())
            return false;
        // Must precede the launch, so that leftover sockets are gone before the new agent starts.
        // Whether one is still served does not matter here, so the result is dropped.
        RemoveStalePipes();
        if (!LaunchAgent(timing_.launchPauseMs))
            return false;

        const uint32_t start = static_cast<uint32_t>(Milliseconds());
        for (uint32_t timeout = timing_.firstProbeTimeoutMs;; timeout = NextTimeout(timeout)) {
            if (ProbeAgentStatus(timeout))
                return true;
            Sleep(timing_.pauseMs);
            if (Elapsed(start) > timing_.limitMs || stop_.load())
                break;
        }
        if (stop_.load())
            return false;
        return ProbeAgentStatus(timing_.finalProbeTimeoutMs);
    }

    // Adds the cleanup to Wait. RemoveStalePipes comes first in the condition below so that it
    // runs even after a stop or when nothing was launched.
    bool WaitForAgent(bool probeFirst) {
        if (Wait(probeFirst))
            return true;
        // An agent launched meanwhile may have died: its pipes go too, also when the wait
        // ended for the stop. One that was asked something and stopped answering may still be
        // dying, its sockets open until it has gone: awaited for a moment unless quitting.
        if (RemoveStalePipes() && started_.load() && !stop_.load() &&
            AwaitLaunchedEnd(timing_.dyingAgentMs)) {
            // The second pass removes pipes that were busy in the first, now that the agent's end
            // has been reported.
            RemoveStalePipes();
        }
        return false;
    }

    // The background check passes false: it probes once and then goes straight to launching. Its
    // result is not returned but is visible through GetStatus and GetErrorCode.
    static intptr_t ThreadEntry(void* self) {
        static_cast<Impl*>(self)->WaitForAgent(false);
        return 0;
    }

    // Returns 1 when a new thread was started, and 0 when one is still running or could not be
    // created. The lock spans test and creation, so two callers cannot both start a thread.
    int StartAsyncCheck() {
        std::lock_guard<std::mutex> lock(threadMutex_);
        if (thread_ != nullptr) {
            if (Corvalen::Thread::IsAlive(thread_))
                return 0;
            // A finished thread is joined and its record released before the pointer is reused,
            // otherwise the old record would leak.
            Corvalen::Thread::Wait(thread_);
            Corvalen::Thread::Release(thread_);
            thread_ = nullptr;
        }
        return Corvalen::Thread::Create(&ThreadEntry, this, &thread_, "Agent Init", 0, 0) ? 1 : 0;
    }

    bool IsCheckRunning() const {
        std::lock_guard<std::mutex> lock(threadMutex_);
        return thread_ != nullptr && Corvalen::Thread::IsAlive(thread_);
    }

    void WaitAsyncCheck() {
        Corvalen::Thread::ThreadRecord* thread;
        {
            // Only the pointer is read under the lock. Holding it during the wait would block
            // IsCheckRunning and StartAsyncCheck until the check ends.
            std::lock_guard<std::mutex> lock(threadMutex_);
            thread = thread_;
        }
        // The record lives until the destructor releases it, which never runs during this wait.
        if (thread != nullptr)
            Corvalen::Thread::Wait(thread);
    }

    // The flag has to be set before waiting; in the other order this would sit through the whole
    // check.
    void Stop() {
        SetStop();
        WaitAsyncCheck();
    }

    AsyncStatusCheck::Status GetStatus() const {
        std::lock_guard<std::mutex> lock(statusMutex_);
        return status_;
    }

    const std::string programPath_;
    const std::string locale_;
    const int32_t branch_;
    AgentWaitTiming timing_;
    AgentCheckHooks hooks_;
    std::atomic<int32_t> errorCode_{kAgentErrorNone};
    std::atomic<bool> stop_{false};
    std::atomic<uint32_t> launches_{0};
    std::atomic<bool> started_{false};  // a launch of this check got the agent started

    mutable std::mutex statusMutex_;
    AsyncStatusCheck::Status status_;  // guarded by statusMutex_
    // Zero means that no address is remembered; cachedUrl_ counts only while this is not zero.
    int32_t cachedPort_ = 0;           // guarded by statusMutex_
    std::string cachedUrl_;            // guarded by statusMutex_

    mutable std::mutex threadMutex_;
    Corvalen::Thread::ThreadRecord* thread_ = nullptr;  // creator's reference; guarded

    // The agent launched last (real launches only): its result lives until the next launch or
    // the destructor closes it.
    std::unique_ptr<Corvalen::Process::LaunchResult> launched_;
    std::mutex endMutex_;
    std::condition_variable endChanged_;
    bool launchedEnded_ = false;  // guarded by endMutex_
};

AsyncStatusCheck::AsyncStatusCheck(const std::string& productName, const std::string& programPath,
                                   const std::string& locale, const std::string& session,
                                   const std::string& branchName)
    : AsyncStatusCheck(productName, programPath, locale, session, BranchFromName(branchName)) {}

AsyncStatusCheck::AsyncStatusCheck(const std::string&, const std::string& programPath,
                                   const std::string& locale, const std::string& session,
                                   int32_t branch)
    : impl_(std::make_unique<Impl>(programPath, locale, session, branch)) {}

AsyncStatusCheck::AsyncStatusCheck(const std::string& productName, const std::string& programPath,
                                   const std::string& locale, const std::string& session)
    : AsyncStatusCheck(productName, programPath, locale, session, kBranchDefault) {}

// Defined here, where Impl is a complete type, as the unique_ptr needs that to delete it.
AsyncStatusCheck::~AsyncStatusCheck() = default;

bool AsyncStatusCheck::WaitForAgent(bool probeFirst) {
    return impl_->WaitForAgent(probeFirst);
}
bool AsyncStatusCheck::ProbeAgentStatus(uint32_t timeoutMs) {
    return impl_->ProbeAgentStatus(timeoutMs);
}
bool AsyncStatusCheck::ProbeAgentStatus() {
    return impl_->ProbeAgentStatus(kQuickProbeTimeoutMs);
}
bool AsyncStatusCheck::FindAgentApp(std::string* path) const {
    return Agent::FindAgentApp(impl_->programPath_, path);
}
AsyncStatusCheck::Status AsyncStatusCheck::GetStatus() const {
    return impl_->GetStatus();
}
int32_t AsyncStatusCheck::GetErrorCode() const {
    return impl_->errorCode_.load();
}
int32_t AsyncStatusCheck::GetBranch() const {
    return impl_->branch_;
}
// The reference points into the object and is valid only as long as it lives. The path is const,
// so no lock is needed.
const std::string& AsyncStatusCheck::GetProgramPath() const {
    return impl_->programPath_;
}
int AsyncStatusCheck::StartAsyncCheck() {
    return impl_->StartAsyncCheck();
}
bool AsyncStatusCheck::IsCheckRunning() const {
    return impl_->IsCheckRunning();
}
void AsyncStatusCheck::WaitAsyncCheck() {
    impl_->WaitAsyncCheck();
}
void AsyncStatusCheck::Stop() {
    impl_->Stop();
}
// Asks the check to end without waiting for it, unlike Stop; the thread may still be running when
// this returns.
void AsyncStatusCheck::Interrupt() {
    impl_->SetStop();
}
uint32_t AsyncStatusCheck::GetLaunchCount() const {
    return impl_->launches_.load();
}
// Timing and hooks are read without a lock, so both must be set before a check starts.
void AsyncStatusCheck::SetTimingForTesting(const AgentWaitTiming& timing) {
    impl_->timing_ = timing;
}
void AsyncStatusCheck::SetHooksForTesting(AgentCheckHooks hooks) {
    impl_->hooks_ = std::move(hooks);
}

}  // namespace Agent
