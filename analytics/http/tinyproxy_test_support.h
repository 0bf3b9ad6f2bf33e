// A real HTTP proxy for tests: tinyproxy on a free port of 127.0.0.1, with its own
// configuration in a temporary folder, running in the foreground as a child of the test. It
// hands every request on to an upstream proxy (a recorder on 127.0.0.1), so no name is ever
// looked up and nothing outside the machine is contacted.
//
// Threads: make, use and destroy on one thread.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <fstream>
#include <string>

#include "testing/temp_folder.h"
#include "tools/geoip_stub/test_ports.h"

extern char** environ;

namespace qva::analytics::testing {

inline constexpr char kTinyproxyProgram[] = "/usr/bin/tinyproxy";

class Tinyproxy {
public:
    Tinyproxy() = default;
    ~Tinyproxy() { Stop(); }
    Tinyproxy(const Tinyproxy&) = delete;
    Tinyproxy& operator=(const Tinyproxy&) = delete;

    static bool Installed() { return access(kTinyproxyProgram, X_OK) == 0; }

    // Starts it and waits (at most `timeout`) until it accepts connections; false with *error
    // when it does not. Its output is kept in log().
    bool Start(uint16_t upstreamPort, std::string* error,
               std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
        port_ = FreePort();
        if (port_ == 0 || !folder_.ok()) {
            *error = "no free port or no temporary folder";
            return false;
        }
        const std::string config = folder_.path() + "/tinyproxy.conf";
        std::ofstream(config) << "Port " << port_ << "\nListen 127.0.0.1\nTimeout 30\n"
                              << "MaxClients 16\nAllow 127.0.0.1\nLogLevel Info\n"
                              << "PidFile \"" << folder_.path() << "/tinyproxy.pid\"\n"
                              << "Upstream http 127.0.0.1:" << upstreamPort << "\n";
        int output[2];
        if (pipe2(output, O_CLOEXEC) != 0) {
            *error = "no pipe";
            return false;
        }
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, output[1], 1);
        posix_spawn_file_actions_adddup2(&actions, output[1], 2);
        char* const argv[] = {const_cast<char*>(kTinyproxyProgram), const_cast<char*>("-d"),
                              const_cast<char*>("-c"), const_cast<char*>(config.c_str()), nullptr};
        const int spawned = posix_spawn(&pid_, kTinyproxyProgram, &actions, nullptr, argv, environ);
        posix_spawn_file_actions_destroy(&actions);
        close(output[1]);
        output_ = output[0];
        if (spawned != 0) {
            pid_ = -1;
            *error = "tinyproxy could not be started";
            return false;
        }
        // Ready once it says so; its end (or silence past the bound) is a failure.
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        while (log_.find("Accepting connections") == std::string::npos) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            pollfd wait{output_, POLLIN, 0};
            if (left.count() <= 0 || poll(&wait, 1, static_cast<int>(left.count())) <= 0 ||
                !ReadSome()) {
                *error = "tinyproxy did not start: " + log_;
                return false;
            }
        }
        return true;
    }

    uint16_t port() const { return port_; }
    std::string ProxySetting() const { return "http://127.0.0.1:" + std::to_string(port_); }

    // What tinyproxy wrote so far (its request lines among them).
    const std::string& log() {
        pollfd wait{output_, POLLIN, 0};
        while (output_ >= 0 && poll(&wait, 1, 0) > 0 && ReadSome()) {
        }
        return log_;
    }

    void Stop() {
        if (pid_ > 0) {
            kill(pid_, SIGTERM);
            waitpid(pid_, nullptr, 0);
            pid_ = -1;
        }
        if (output_ >= 0) {
            close(output_);
            output_ = -1;
        }
    }

private:
    // A port nobody holds: one that was free a moment ago.
    static uint16_t FreePort() {
        const GeoIpStub::RefusedPort taken;
        return taken.port();
    }

    bool ReadSome() {
        char buffer[4096];
        const ssize_t got = read(output_, buffer, sizeof buffer);
        if (got <= 0)
            return false;
        log_.append(buffer, static_cast<size_t>(got));
        return true;
    }

    ostv::testing::TempFolder folder_{"ostv-tinyproxy"};
    pid_t pid_ = -1;
    int output_ = -1;
    uint16_t port_ = 0;
    std::string log_;
};

}  // namespace qva::analytics::testing
