/*
 * Resets a request, builds its URL on first use and picks one of its two pipe names.
 */
#include "agent/connection/agent_request.h"

namespace Agent {

void ResetRequest(AgentRequest* request) {
    if (request == nullptr)
        return;
    *request = AgentRequest();
}

const std::string& GetRequestURL(AgentRequest* request) {
    if (!request->host) {
        return request->path;
    }
    // An empty url is the only sign to build it, so a changed host, port or path needs url cleared
    // first.
    if (request->url.empty()) {
        request->url =
            "http://" + *request->host + ":" + std::to_string(request->port) + request->path;
    }
    return request->url;
}

const std::string& SelectPipeName(AgentRequest* request, bool switchFirst) {
    if (switchFirst) {
        request->secondPipeChosen = !request->secondPipeChosen;
    }
    return request->secondPipeChosen ? request->secondPipeName : request->firstPipeName;
}

}  // namespace Agent
