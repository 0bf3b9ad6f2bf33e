// libFuzzer target: what the agent side controls: the probe reply's text scan, the port file's
// number and the named-pipe reply decoding (cut into pieces at the first byte's value).
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "agent/connection/agent_locator.h"
#include "agent/connection/agent_request.h"
#include "agent/connection/client_dispatcher.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    std::string value;
    for (const char* key : {"version", "user_id", "authorization", "session"}) {
        Agent::FindJsonStringValue(text, key, &value);
    }
    int32_t pid = 0;
    Agent::FindJsonPid(text, &pid);
    const int32_t port = Agent::ParseAgentPort(text);
    if (port < 0 || port > 65535)
        __builtin_trap();

    Agent::AgentResponse response;
    Transport::ClientDispatcher dispatcher(&response, "/fuzz");
    const size_t piece = size == 0 ? 1 : (data[0] % 7) + 1;
    for (size_t at = 0; at < size && dispatcher.IsRunning(); at += piece) {
        const size_t length = size - at < piece ? size - at : piece;
        dispatcher.OnData(data + at, static_cast<uint32_t>(length), at + length == size);
    }
    return 0;
}
