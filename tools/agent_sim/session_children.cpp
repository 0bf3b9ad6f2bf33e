/*
 * Starts sleep processes and tracks each pid together with the place where it is reported. Start
 * adds an entry, Reap removes the entries whose process has ended, and KillAll empties the list by
 * force. The list changes only under the mutex, so an entry's place is handed out by Reap at most
 * once.
 */
#include "tools/agent_sim/session_children.h"

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

extern char** environ;

namespace AgentSim {

namespace {

// Tried in this order; the first one that is executable is used.
constexpr const char* kSleepPrograms[] = {"/bin/sleep", "/usr/bin/sleep"};

// "S.mmm": the lifetime as sleep(1) takes it.
std::string SecondsText(uint32_t ms) {
    char text[32];
    // The zero padding matters: 1042 ms becomes "1.042", where a plain %u would give "1.42". The
    // largest uint32_t gives "4294967.295", well within the buffer.
    std::snprintf(text, sizeof text, "%u.%03u", ms / 1000, ms % 1000);
    return text;
}

}  // namespace

SessionChildren::~SessionChildren() {
    KillAll();
}

// `error` must not be null; it is written only when -1 is returned.
pid_t SessionChildren::Start(uint32_t lifetimeMs, const Place& place, std::string* error) {
    const char* program = nullptr;
    for (const char* candidate : kSleepPrograms) {
        if (access(candidate, X_OK) == 0) {
            program = candidate;
            break;
        }
    }
    if (!program) {
        *error = "no sleep program to stand for a game";
        return -1;
    }
    std::string name = "sleep";
    std::string seconds = SecondsText(lifetimeMs);
    // argv takes mutable pointers, so the texts live in local strings that outlast the spawn call.
    char* argv[] = {name.data(), seconds.data(), nullptr};

    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    sigset_t none;
    sigemptyset(&none);
    sigset_t defaults;
    sigemptyset(&defaults);
    // Ignored signals stay ignored across an exec, and so does a blocked mask; both are reset for
    // the child.
    for (int number : {SIGTERM, SIGINT, SIGHUP, SIGPIPE}) {
        sigaddset(&defaults, number);
    }
    posix_spawnattr_setsigmask(&attributes, &none);
    posix_spawnattr_setsigdefault(&attributes, &defaults);
    // Without these flags posix_spawn would disregard the mask and the default set stored above.
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

    // Holding the lock over the spawn keeps Reap from missing a child it has not yet listed.
    std::lock_guard<std::mutex> lock(mutex_);
    pid_t pid = -1;
    // posix_spawn returns the error number itself, which is why strerror gets `result` and not
    // errno.
    const int result = posix_spawn(&pid, program, nullptr, &attributes, argv, environ);
    posix_spawnattr_destroy(&attributes);
    if (result != 0) {
        *error = std::string("cannot start ") + program + ": " + std::strerror(result);
        return -1;
    }
    children_.push_back(Child{pid, place});
    return pid;
}

std::vector<SessionChildren::Place> SessionChildren::Reap() {
    std::vector<Place> ended;
    std::lock_guard<std::mutex> lock(mutex_);
    for (auto it = children_.begin(); it != children_.end();) {
        int status = 0;
        pid_t done;
        do {
            // With WNOHANG, 0 means the child is still running, and its entry stays.
            done = waitpid(it->pid, &status, WNOHANG);
        } while (done < 0 && errno == EINTR);
        // ECHILD: someone else collected it; it has ended all the same.
        if (done == it->pid || (done < 0 && errno == ECHILD)) {
            ended.push_back(std::move(it->place));
            it = children_.erase(it);
        } else {
            ++it;
        }
    }
    return ended;
}

// May include a child that has already ended, until Reap collects it.
std::vector<SessionChildren::Place> SessionChildren::Live() const {
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<Place> places;
    for (const Child& child : children_) {
        places.push_back(child.place);
    }
    return places;
}

// The lock is held through the blocking waits, so a concurrent Start or Reap waits until the list
// is empty. SIGKILL cannot be caught, which keeps each wait short.
void SessionChildren::KillAll() {
    std::lock_guard<std::mutex> lock(mutex_);
    for (const Child& child : children_) {
        kill(child.pid, SIGKILL);
        pid_t done;
        do {
            done = waitpid(child.pid, nullptr, 0);
        } while (done < 0 && errno == EINTR);
    }
    children_.clear();
}

}  // namespace AgentSim
