// The stand-in's named-pipe side: Unix-domain stream sockets at the agent's pipe paths, framed
// as the core named pipes are (4-byte little-endian length, then the payload), one reply frame
// per request frame, any number of exchanges per connection.
//
// Request payload: method, NUL, path, NUL, headers as "name:value" lines each ended by a line
// feed, NUL, the body, NUL. Reply payload: the status as a signed 32-bit little-endian number,
// the body and (unless switched off) one NUL byte.
//
// The listeners are made by the core (Corvalen::NamedPipe::CreateListener: the folder must be
// private to the user, the path is cut to 103 characters); this server has its own loop with a
// thread per connection so that faults can cut a reply part way and a delayed reply holds up no
// other client. Stop removes the socket files that are still the ones it made.
//
// Threads: see ServerCore. The handler is called on connection threads, several at once.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "tools/agent_sim/server_core.h"
#include "tools/agent_sim/sim_request.h"

namespace AgentSim {

class PipeServer {
public:
    using Handler = std::function<Reply(Request& request)>;

    static constexpr uint32_t kMaxPayloadBytes = 16 * 1024 * 1024;

    // host not owned, outlives the server. trailingNul: end every reply payload with a NUL.
    PipeServer(TransportHost* host, Handler handler, bool trailingNul);
    ~PipeServer();
    PipeServer(const PipeServer&) = delete;
    PipeServer& operator=(const PipeServer&) = delete;

    // Listens on every name. False with *error (and nothing left listening) when one fails.
    bool Listen(const std::vector<std::string>& names, std::string* error);
    bool Start(std::string* error);
    // Ends serving; removeFiles false leaves the socket files as a crashed agent would.
    void Stop(bool removeFiles = true);
    const std::vector<std::string>& names() const { return names_; }

private:
    void Serve(size_t listener, int fd);
    bool Send(int fd, const Reply& reply);
    void RemoveFiles();

    TransportHost* host_;  // not owned
    Handler handler_;
    bool trailingNul_;
    std::vector<std::string> names_;
    std::vector<int> listeners_;  // owned until Start hands them to core_
    std::vector<ino_t> inodes_;   // of the socket files made, to remove only those
    std::vector<dev_t> devices_;
    ServerCore core_;
};

// Splits a request payload (see above); false for anything else.
bool ParsePipeRequest(const std::string& payload, Request* out);
// The reply payload for a status and body.
std::string MakePipeReply(int status, const std::string& body, bool trailingNul);
// The frame of a payload: its 4-byte little-endian length, then the payload.
std::string MakeFrame(const std::string& payload);

}  // namespace AgentSim
