// The stand-in as a real process, for tests and the main job: started from a laid-out bundle,
// watched through a pidfd, and always collected.
//
// Threads: one thread uses a SimProcess at a time. The destructor kills (SIGKILL) a process
// that still runs and collects it, so no test leaves a stand-in behind.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

namespace AgentSim {

class SimProcess {
public:
    SimProcess() = default;
    ~SimProcess();
    SimProcess(const SimProcess&) = delete;
    SimProcess& operator=(const SimProcess&) = delete;

    // Starts the executable that the bundle's Info.plist names, with `arguments` passed as they
    // are (one element may hold several lines). The child gets this process's environment.
    // `portFile` is where it will write its port (empty: beside the bundle); a file there now is
    // taken for a stale one and not read by WaitForPort.
    bool Start(const std::string& bundle, const std::vector<std::string>& arguments,
               std::string* error, const std::string& portFile = "");

    // Waits until the port file holds a port number followed by a line feed (what the stand-in
    // writes, through a rename), the process ends, or `timeoutMs` passes.
    bool WaitForPort(uint32_t timeoutMs, uint16_t* port);
    const std::string& portFile() const { return portFile_; }
    // Waits for the end; false when it still runs after `timeoutMs`. *status: the exit code, or
    // 128 + the signal number when a signal ended it.
    bool WaitForExit(uint32_t timeoutMs, int* status);
    // SIGTERM and a bounded wait, then SIGKILL; always collects. *status as WaitForExit.
    void Terminate(uint32_t graceMs, int* status = nullptr);
    void Kill();

    pid_t pid() const { return pid_; }
    bool running() const { return pid_ > 0 && !ended_; }

private:
    bool Collect(bool block);

    std::string portFile_;
    bool staleFile_ = false;  // a file was at portFile_ before the start: its identity follows
    dev_t staleDevice_ = 0;
    ino_t staleInode_ = 0;
    pid_t pid_ = -1;
    int pidfd_ = -1;  // owned; -1 where the kernel has none (then waitpid is polled)
    bool ended_ = false;
    int status_ = 0;
};

}  // namespace AgentSim
