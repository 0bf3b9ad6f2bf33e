// The named-pipe dispatcher of one attempt of the agent's pipe transport: hands the core client
// loop the queued request and decodes the reply into the response.
//
// Threads: lives on the stack of the thread that runs the client loop; used only there.
#pragma once

#include <cstdint>
#include <deque>
#include <string>

#include "agent/connection/agent_request.h"
#include "core/pipe/named_pipe.h"

namespace Transport {

class ClientDispatcher : public Corvalen::NamedPipe::Dispatcher {
public:
    // `response` is not owned and must outlive the dispatcher. `timeoutMs` bounds connecting and
    // each wait of the client loop for room to write or for reply bytes.
    // `stop` (not owned, may be null) ends the loop's waits at once once it is given.
    ClientDispatcher(Agent::AgentResponse* response, std::string pipeName,
                     uint32_t timeoutMs = Agent::kAgentIdleTimeoutMs,
                     const Agent::StopSignal* stop = nullptr);
    ~ClientDispatcher() override;

    // Appends a piece; the last piece of a reply decodes it (status from the first four bytes,
    // sign-extended; the rest is the body without one final 0 byte) and stops the loop. A reply
    // shorter than four bytes stops the loop too and marks the attempt malformed.
    void OnData(const uint8_t* buffer, uint32_t length, bool lastPiece) override;
    // Moves the first queued message out (an empty text when none is left).
    void GetMessage(std::string& message) override;
    bool IsRunning() override { return running_; }
    std::string GetPipeName() override { return pipeName_; }
    uint32_t GetTimeoutMs() override { return timeoutMs_; }
    int GetCancelFd() override;
    void OnError(const char* format, const char* pipeName, int errorNumber) override;

    void Queue(std::string message) { outgoing_.push_back(std::move(message)); }
    bool malformed() const { return malformed_; }

private:
    bool running_ = true;
    bool malformed_ = false;
    std::string received_;
    std::deque<std::string> outgoing_;
    Agent::AgentResponse* response_;  // not owned
    std::string pipeName_;
    uint32_t timeoutMs_;
    const Agent::StopSignal* stop_;  // not owned; may be null
};

}  // namespace Transport
