// The child processes that stand for the games the stand-in "launches" (POST "/gamesession"):
// each is /bin/sleep, started with posix_spawn and a fixed argument list (its lifetime, never
// any request text), so it ends by itself. The stand-in reports a child's pid in the session
// polls for as long as the child runs; Reap tells which children have ended since.
//
// A child gets an empty signal mask and default signal actions, whatever the stand-in blocks,
// so a test can end it early with SIGTERM or SIGKILL. KillAll (also run by the destructor)
// kills and collects every child still tracked; after an abrupt end of the stand-in's process
// the children run out their lifetimes as orphans.
//
// Threads: every call from any thread; one mutex guards the list. Only the children started
// here are ever waited for, so other children of the process are left alone.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

namespace AgentSim {

class SessionChildren {
public:
    // Where a child's pid is reported: the member `member` of the object variable `var`.
    struct Place {
        std::string var;
        std::string member;
    };

    SessionChildren() = default;
    ~SessionChildren();
    SessionChildren(const SessionChildren&) = delete;
    SessionChildren& operator=(const SessionChildren&) = delete;

    // Starts a child that lives `lifetimeMs`; its pid, or -1 with *error.
    pid_t Start(uint32_t lifetimeMs, const Place& place, std::string* error);
    // Collects the children that have ended (without waiting) and returns their places.
    std::vector<Place> Reap();
    // The places of the children still tracked.
    std::vector<Place> Live() const;
    // SIGKILL to every child still tracked, each collected.
    void KillAll();

private:
    struct Child {
        pid_t pid;
        Place place;
    };

    mutable std::mutex mutex_;
    std::vector<Child> children_;  // guarded by mutex_
};

}  // namespace AgentSim
