// Agent::AgentErrorData: one error as the agent client reports it to its listeners.
//
// Threads: a plain value; listeners receive their own copy.
#pragma once

#include <cstdint>
#include <map>
#include <string>

namespace Agent {

struct AgentErrorData {
    // What the error is about: a product uid, "agent" (the agent cannot be reached or launched),
    // or "__system__", the initial value that raisers replace.
    std::string target = "__system__";
    int32_t code = 0;
    std::map<std::string, std::string> details;  // such as "filename" or "error_details" values
    std::string message;                         // often empty
    bool flag = false;                           // set by every raiser of the client
};

}  // namespace Agent
