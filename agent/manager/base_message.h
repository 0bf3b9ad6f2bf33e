// Agent::BaseMessage: the root of every request the agent client sends. A policy holds one and
// the policy thread hands it to the message layer's send loop (message_layer.h) whenever the
// policy falls due; the message classes add the steps of a request on top of this root.
//
// Threads: a message is sent, reset and destroyed on the "Policy Handler Thread" (or, before the
// manager starts, on a thread without a core thread record); Reset runs under the mutex of the
// policy handler that files the message's policy.
#pragma once

#include "core/lock/ref_counted.h"

namespace Agent {

class BaseMessage : public Corvalen::Lock::RefCounted {
public:
    // Makes the message ready for its next send; called by its policy after each send. A
    // message that must be sent only once stays finished.
    virtual void Reset() = 0;
};

}  // namespace Agent
