// The engine's exception types.
//
// Every engine failure travels as a BootstrapperException: an engine error code (category
// "BTS"), or kAgentErrorExceptionCode together with the update agent's own code (category
// "AGT"), plus named details that fill the placeholders of the error message. The state machine
// catches them, may recover (by code), and otherwise shows the error screen.
//
// The classes are plain values: copyable, no locks, safe to copy on any thread. what() is
// std::exception's own text; the code, not the text, identifies the error.
#pragma once

#include <cstdint>
#include <exception>
#include <map>
#include <string>

#include "bootstrapper/errors/engine_error_codes.h"

namespace Bootstrapper {

// Named values for message placeholders ("filename", "directory", "file", "message",
// "error_code", and the agent's own names such as "game_name"), ordered byte-wise by key.
using ErrorDetails = std::map<std::string, std::string>;

// The engine's codes are named in engine_error_codes.h, generated from the error table
// (resources/errors/bts.txt). Three have roles here: kAgentErrorExceptionCode (1000) is the code
// of every agent error, whose own code is then in agentCode; kAgentCodeWithoutTextCode (1001) is
// the message of an agent code without text (detail "error_code", the agent code in decimal);
// kUnexpectedErrorCode (2000) stands for a failure that was no BootstrapperException (detail
// "message").

class BootstrapperException : public std::exception {
public:
    // agentCode 0, fatal clear.
    BootstrapperException(int32_t code, ErrorDetails details);
    explicit BootstrapperException(int32_t code) : BootstrapperException(code, ErrorDetails{}) {}
    ~BootstrapperException() override;

    // Copies keep every field; copying a subclass into a BootstrapperException keeps them too.
    BootstrapperException(const BootstrapperException&) = default;
    BootstrapperException& operator=(const BootstrapperException&) = default;
    BootstrapperException(BootstrapperException&&) = default;
    BootstrapperException& operator=(BootstrapperException&&) = default;

    int32_t code;          // engine error code, or kAgentErrorExceptionCode
    int32_t agentCode;     // the agent's code when code is kAgentErrorExceptionCode, else 0
    ErrorDetails details;  // placeholder values of the message
    bool fatal;            // the window shows a modal alert and closes after the error

protected:
    BootstrapperException(int32_t code, int32_t agentCode, ErrorDetails details, bool fatal);
};

// An error the update agent reported: code kAgentErrorExceptionCode, fatal clear.
class AgentException : public BootstrapperException {
public:
    AgentException(int32_t agentCode, ErrorDetails details);
    explicit AgentException(int32_t agentCode) : AgentException(agentCode, ErrorDetails{}) {}
    ~AgentException() override;
};

// A failure the program cannot show on its normal error screen (a setup started without its
// game arguments): always fatal.
class NativeException : public BootstrapperException {
public:
    NativeException(int32_t code, ErrorDetails details);
    explicit NativeException(int32_t code) : NativeException(code, ErrorDetails{}) {}
    ~NativeException() override;
};

// agentCode when the exception carries an agent error, else 0.
int32_t GetAgentErrorCode(const BootstrapperException& exception);

}  // namespace Bootstrapper
