// The update-agent stand-in: an HTTP server on 127.0.0.1 and named pipes at the agent's pipe
// paths, answering from a script, logging every request, with the port file written before any
// request is served.
//
// Start: binds the port and the pipes, tells the script the agent's facts, writes the port file
// (temporary name, then rename) and only then starts serving. Wait: returns when a reply asked
// for the orderly stop (DELETE "/agent" does unless its reply says "shutdown": false), when no
// request came for the idle limit, after Stop, or (in-process only) after a scripted abrupt
// exit. An orderly end removes the port file when it still names this stand-in's port and the
// pipe files it made, and kills the game-session children; an abrupt one leaves everything as a
// crashed agent would.
//
// The script comes from Options::scriptText, else the file Options::scriptPath, else the
// scenario Options::scenario, else the default script.
//
// Tokens: the probe hands out the agent's token. A reply with "rotate_token" replaces it; the
// old token is retired, and every later request that carries a retired token gets 401 (rule
// "(old token)"), whatever the script says, until the client probes again and uses the new one.
//
// Game sessions: a reply with "spawn" starts a child (SessionChildren) before it goes out and
// puts {"pid": ..., <record>} into the named variable; before each request the children that
// have ended are taken out again, so the session polls report a pid exactly while it runs.
//
// Kept state: with Options::keepState, or a script saying "keep_state": true, the script's state
// (ScriptEngine::ExportState, without the members of running children) is written to
// StateFilePath beside the port file (temporary name, rename, mode 0600) after every request,
// before its reply goes out, so even a scripted "exit" leaves the state of that request behind.
// Start takes such a file up again, so a relaunched stand-in goes on with the same jobs. The file
// stays after every kind of end; a state file that cannot be read is reported and ignored.
//
// Control requests (HTTP only, not logged, never faulted), each answered {"ok": true} or
// 400 {"error": text}; with a control key set they need it in the "X-Sim-Key" header:
//   POST /__sim/script        replace the script (body: a script)
//   POST /__sim/rules[?append] add rules before (or after) the current ones
//   POST /__sim/vars          merge state variables
//   GET  /__sim/state         the variables, sequence counters, port and pipe names
//
// Threads: Start, Wait, WaitFor and Stop from the owner's thread (one at a time); RequestStop
// and the accessors from any thread after Start. The destructor stops and joins everything.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "tools/agent_sim/http_server.h"
#include "tools/agent_sim/pipe_server.h"
#include "tools/agent_sim/request_log.h"
#include "tools/agent_sim/script_engine.h"
#include "tools/agent_sim/session_children.h"
#include "tools/agent_sim/sim_options.h"

namespace AgentSim {

enum class ExitReason { kRunning, kShutdownRequest, kIdle, kStopped, kCrash };

inline constexpr const char* kControlPrefix = "/__sim/";

class Simulator : private TransportHost {
public:
    explicit Simulator(Options options);
    ~Simulator() override;
    Simulator(const Simulator&) = delete;
    Simulator& operator=(const Simulator&) = delete;

    // False with *error when anything cannot be set up; nothing is left listening then.
    bool Start(std::string* error);
    // Blocks until the stand-in ends (see above) and tears it down; returns why.
    ExitReason Wait();
    // Like Wait for at most `ms`; kRunning when it still runs.
    ExitReason WaitFor(uint32_t ms);
    // Ends it in order from the owner's thread (Wait then returns kStopped).
    void Stop();
    // Asks for the orderly end from any thread (a signal handler's thread); Wait does the rest.
    void RequestStop();

    uint16_t port() const { return port_; }
    const std::string& bundlePath() const { return bundlePath_; }
    const std::string& portFilePath() const { return portFilePath_; }
    const std::vector<std::string>& pipeNames() const { return pipeNames_; }
    // The token the probe hands out now.
    std::string authorization() const;
    const std::string& stateFilePath() const { return stateFilePath_; }
    const std::string& session() const { return session_; }
    int crashCode() const { return crashCode_.load(); }

private:
    Reply Handle(Request& request);
    Reply HandleControl(const Request& request);
    bool Delay(uint32_t ms, int fd) override;
    void Crash(int exitCode) override;
    void Shutdown() override;
    ExitReason WaitUntil(bool bounded, uint64_t deadlineMs);
    void Teardown(bool orderly);
    void Touch();
    bool IsRetiredToken(const std::string& token) const;
    void RotateToken();
    void ReapSessions();
    void StartSession(Reply* reply);
    void LoadState();
    void SaveState();

    Options options_;
    ScriptEngine script_;
    RequestLog log_;
    std::unique_ptr<HttpServer> http_;
    std::unique_ptr<PipeServer> pipes_;
    std::string bundlePath_;
    std::string portFilePath_;
    std::vector<std::string> pipeNames_;
    std::string session_;
    uint16_t port_ = 0;
    bool started_ = false;
    bool tornDown_ = false;
    std::atomic<bool> crashed_{false};
    std::atomic<int> crashCode_{-1};
    SessionChildren children_;
    bool keepState_ = false;
    std::string stateFilePath_;

    mutable std::mutex tokenMutex_;
    std::string authorization_;            // guarded by tokenMutex_
    std::set<std::string> retiredTokens_;  // guarded by tokenMutex_
    Json probe_;                           // guarded by tokenMutex_
    Json facts_;                           // set in Start, then read under tokenMutex_

    std::mutex stateMutex_;     // one writer of the state file at a time
    bool stateWarned_ = false;  // guarded by stateMutex_

    std::mutex mutex_;
    std::condition_variable changed_;
    ExitReason reason_ = ExitReason::kRunning;  // guarded by mutex_
    uint64_t lastActivityMs_ = 0;               // guarded by mutex_
    int delaying_ = 0;                          // guarded by mutex_
};

// The program: settings from the bundle, AGENT_SIM_CONFIG and the arguments; serves until the
// stand-in ends. Exit status 0 after an orderly end, 1 when it cannot start, 2 for bad settings,
// and the scripted code after a scripted exit.
int Main(int argc, char** argv);

}  // namespace AgentSim
