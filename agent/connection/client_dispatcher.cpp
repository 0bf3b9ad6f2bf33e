/*
 * Gathers the pieces of one pipe reply and decodes them into a response the caller owns, while
 * handing out queued requests one at a time. Pieces collect in received_ until the last arrives;
 * then, or once the reply grows too long, running_ turns false, which IsRunning reports to the
 * client loop. Nothing sets running_ back, so a dispatcher takes one reply and later pieces are
 * dropped.
 */
#include "agent/connection/client_dispatcher.h"

#include <cstring>
#include <utility>

#include "agent/connection/agent_transport.h"
#include "agent/connection/stop_signal.h"

namespace Transport {

ClientDispatcher::ClientDispatcher(Agent::AgentResponse* response, std::string pipeName,
                                   uint32_t timeoutMs, const Agent::StopSignal* stop)
    : response_(response), pipeName_(std::move(pipeName)), timeoutMs_(timeoutMs), stop_(stop) {}

int ClientDispatcher::GetCancelFd() {
    return stop_ != nullptr ? stop_->Descriptor() : -1;
}

ClientDispatcher::~ClientDispatcher() = default;

void ClientDispatcher::OnData(const uint8_t* buffer, uint32_t length, bool lastPiece) {
    if (!running_)
        return;
    if (received_.size() + length > Agent::kMaxReplyBytes) {
        // Stop reading a reply no agent sends; the attempt counts as failed.
        malformed_ = true;
        running_ = false;
        received_.clear();
        return;
    }
    received_.append(reinterpret_cast<const char*>(buffer), length);
    // An empty last piece with nothing gathered is no reply: the loop goes on waiting.
    if (!lastPiece || received_.empty())
        return;

    running_ = false;
    if (received_.size() < 4) {
        malformed_ = true;
        received_.clear();
        return;
    }
    const auto* bytes = reinterpret_cast<const uint8_t*>(received_.data());
    // The lowest byte comes first: FE FF FF FF gives raw 0xFFFFFFFE, and copying the bits yields
    // status -2.
    const uint32_t raw = static_cast<uint32_t>(bytes[0]) | (static_cast<uint32_t>(bytes[1]) << 8) |
                         (static_cast<uint32_t>(bytes[2]) << 16) |
                         (static_cast<uint32_t>(bytes[3]) << 24);
    int32_t status;
    std::memcpy(&status, &raw, sizeof status);
    response_->status = status;
    response_->body.assign(received_, 4, std::string::npos);
    if (!response_->body.empty() && response_->body.back() == '\0') {
        response_->body.pop_back();
    }
    received_.clear();
}

void ClientDispatcher::GetMessage(std::string& message) {
    message.clear();
    if (outgoing_.empty())
        return;
    message = std::move(outgoing_.front());
    outgoing_.pop_front();
}

void ClientDispatcher::OnError(const char*, const char*, int) {}

}  // namespace Transport
