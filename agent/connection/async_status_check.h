// Makes sure the update agent runs and learns what it reports about itself.
//
// A probe is one HTTP GET of "http://127.0.0.1:<port>/agent" (the port from the agent's port
// file, or the port that answered last), made through Corvalen::URL::Download on the calling
// thread. Only a 200 reply counts; its body is scanned as text (agent_locator.h) for "version"
// (required, at most 31 characters), "pid" (required), "user_id", "authorization" (at most 32;
// one holding a CR or LF is taken as no token, so the server sends its placeholder) and
// "session" (at most 31); a value too long leaves its field as it was.
//
// WaitForAgent(false), what the agent server uses: one probe with the final time-out; when
// that fails, the agent bundle found by FindAgentApp is launched (one argument holding
// "--locale=..", "\n--session=.." and the branch line, passed whole, never through a shell;
// never elevated), and it is probed again with time-outs doubling from 1 s, 100 ms apart, until
// 30 s have passed, then once more with the final time-out. WaitForAgent(true) first probes the
// same way without launching. The doubling stops at maxProbeTimeoutMs.
//
// Relaunches: a check launches the agent at most maxLaunches times in its life (3: the first
// launch and two relaunches), so an agent that dies whenever it is asked something is not
// launched for ever; a launch refused for that fails like a failed launch (2115). Before each
// launch decision, and when the wait fails, the pipes of the agent that did not answer
// ("<bundle>.<port>.pipe" with the port file's port, and "<bundle>.pipe") are removed when
// nothing serves them any more (what a crashed agent leaves), so relaunches leave no socket files
// behind. An agent launched by this check that still serves them when the wait fails may be
// dying (it was asked something and stopped answering): its end is awaited for dyingAgentMs
// and its pipes are removed once it has gone; one that lives on keeps them.
//
// Stop and Interrupt set the stop flag: a probe under way ends within a second (its download
// asks the flag), none starts any more, and nothing is launched.
//
// Error codes: 0 after a successful probe, 803 while a probe fails, 2111 when no bundle was
// found to launch, 2115 when the launch failed.
//
// Threads: WaitForAgent and ProbeAgentStatus run on the calling thread, or on the "Agent Init"
// thread of StartAsyncCheck; GetStatus, GetErrorCode, GetLaunchCount, IsCheckRunning and
// Interrupt may be called from any thread at any time; StartAsyncCheck, WaitAsyncCheck, Stop and
// the destructor from one thread at a time, never "Agent Init" itself. The testing setters must
// be called before any other use.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace Corvalen::URL {
class DownloadCallback;
}

namespace Agent {

inline constexpr int32_t kAgentErrorNone = 0;
inline constexpr int32_t kAgentErrorProbeFailed = 803;
inline constexpr int32_t kAgentErrorAppNotFound = 2111;
inline constexpr int32_t kAgentErrorLaunchFailed = 2115;

inline constexpr size_t kMaxVersionLength = 31;
inline constexpr size_t kMaxAuthorizationLength = 32;
inline constexpr size_t kMaxSessionLength = 31;

inline constexpr uint32_t kQuickProbeTimeoutMs = 100;

// The waits of WaitForAgent, in milliseconds.
struct AgentWaitTiming {
    uint32_t firstProbeTimeoutMs = 1000;  // doubled after each failed probe of a loop
    uint32_t maxProbeTimeoutMs = 30000;   // the doubling stops here
    uint32_t pauseMs = 100;               // between the probes of a loop
    uint32_t limitMs = 30000;             // a loop ends once more than this has elapsed
    uint32_t finalProbeTimeoutMs = 30000;
    uint32_t launchPauseMs = 100;  // after a launch was accepted
    uint32_t maxLaunches = 3;      // launches in the check's life (see Relaunches)
    // When the wait fails while the agent launched last still serves its pipes, how long its
    // end is awaited so that the pipes it leaves can go (see Relaunches).
    uint32_t dyingAgentMs = 3000;
};

// What the check reaches outside itself; tests replace any of them. An empty function keeps
// the real one.
struct AgentCheckHooks {
    // Monotonic milliseconds (the low 32 bits are used, subtracted as unsigned numbers).
    std::function<uint64_t()> milliseconds;
    std::function<void(uint32_t milliseconds)> sleep;
    // Corvalen::URL::Download.
    std::function<bool(const char* url, Corvalen::URL::DownloadCallback* callback)> download;
    // Launches the bundle with these arguments, never elevated; true when it was started.
    std::function<bool(const std::string& bundle, const std::vector<std::string>& arguments)>
        launch;
    // Waits at most this long for the agent launched last to end (Interrupt and Stop end the
    // wait); true when it has ended. The real one learns the end from the launch's monitor.
    std::function<bool(uint32_t milliseconds)> awaitLaunchedEnd;
};

class AsyncStatusCheck {
public:
    // What the agent reported, as a copy.
    struct Status {
        bool connected = false;  // set by the first successful probe; never cleared
        int32_t pid = -1;
        std::string userId;
        int32_t port = 1120;        // of the last successful probe
        std::string version;        // at most 31 characters
        std::string authorization;  // at most 32 characters
        std::string session;        // at most 31 characters
    };

    // The product name is not used. The session is cut to 31 characters. The branch by name
    // (BranchFromName), by number, or 1 (default) when none is given.
    AsyncStatusCheck(const std::string& productName, const std::string& programPath,
                     const std::string& locale, const std::string& session,
                     const std::string& branchName);
    AsyncStatusCheck(const std::string& productName, const std::string& programPath,
                     const std::string& locale, const std::string& session, int32_t branch);
    AsyncStatusCheck(const std::string& productName, const std::string& programPath,
                     const std::string& locale, const std::string& session);
    // Sets the stop flag and waits for the "Agent Init" thread.
    ~AsyncStatusCheck();
    AsyncStatusCheck(const AsyncStatusCheck&) = delete;
    AsyncStatusCheck& operator=(const AsyncStatusCheck&) = delete;

    // True once the agent has answered a probe (launching it when probing alone fails).
    bool WaitForAgent(bool probeFirst);
    // One probe with the time-out; the second form uses kQuickProbeTimeoutMs.
    bool ProbeAgentStatus(uint32_t timeoutMs);
    bool ProbeAgentStatus();
    // The search of agent_locator.h from the program path; *path as FindAgentApp leaves it.
    bool FindAgentApp(std::string* path) const;

    Status GetStatus() const;
    int32_t GetErrorCode() const;
    int32_t GetBranch() const;
    const std::string& GetProgramPath() const;

    // Starts "Agent Init" running WaitForAgent(false) unless it runs already: 1 when started,
    // 0 when it was running already or could not be made.
    int StartAsyncCheck();
    bool IsCheckRunning() const;
    void WaitAsyncCheck();
    // Sets the stop flag (never cleared) and waits for "Agent Init" to end.
    void Stop();
    // Sets the stop flag without waiting: what waits for the agent ends within a second.
    void Interrupt();
    // How often the agent has been launched (or a launch was tried) so far.
    uint32_t GetLaunchCount() const;

    void SetTimingForTesting(const AgentWaitTiming& timing);
    void SetHooksForTesting(AgentCheckHooks hooks);

    class Impl;

private:
    std::unique_ptr<Impl> impl_;  // owned
};

}  // namespace Agent
