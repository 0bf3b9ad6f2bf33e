// The send loop: drives one Agent::Message through its states (message.h), one step at a time,
// until it is done: the message fills in a request, the manager's agent server adds address,
// headers and transport mode, the request goes out (the server's SendRequest), the reply is
// parsed and handed back to the message, and the message reports to the manager's
// Agent::AgentEvents.
//
// What becomes of each answer:
//   2xx with an agent error code ("error" 1, 2 or 2100-3003) -> the message's OnErrorReply, done;
//   other 2xx -> OnResponse (empty: an empty object); a body that is not one JSON object
//          (cut short or garbled) -> a failed attempt;
//   400/405 -> sent again while ShouldRetry allows, else OnError {"agent", 2300} and done;
//   401 -> wait and reconnect (a new token), then send again, at most three times per send
//          (the fourth 401 fails it); 404 -> the message's OnNotFound decides;
//   any other status (503, 500, ...) -> a failed attempt; the last one's body, when it carries
//          an agent error code, goes to OnErrorReply instead (the agent's own report);
//   no reply (every transport failed, the agent hung up, or went silent for the idle time-out)
//          -> a failed attempt: toggle the transport, wait, reconnect, send again.
// A failed attempt is tried again after the back-off wait below, the request built anew. A
// send whose attempts failed kMaxFailedSendAttempts times counts as an agent that cannot be
// reached: the launch error, about the message's GetErrorTarget (the product or the agent's
// own update whose request it was, else "agent"), goes to OnError, then the message's Abort (as
// below), so that no
// request, and no wait of the engine on its answer, is held for ever by an agent that answers
// nothing usable. A message that does not ReportsUnusableAgent (a one-off request, the game
// list) fails instead (MESSAGE_FAILED: its OnFinished runs).
// A request whose path is not a path on the agent (IsAgentPath: empty while an operation knows
// no address yet, or an address that names another place) is never sent: the transports would
// refuse it every time, so the message fails at once (OnFinished runs) instead of being resent
// for good.
// The wait after a failed send, and after a 401, grows from kSendBackoffFirstMs, doubling to
// kSendBackoffCapMs, and starts again after the next usable reply (so an
// agent that refuses every token is asked at most every kSendBackoffCapMs once the waits have
// grown, and each refused send gives way to the messages behind it); it ends at once when the
// manager stops, and a stopping manager does not reconnect (a reconnect may launch the agent,
// which takes long).
//
// The agent cannot be reached or launched (AgentLaunchException, from connecting or
// reconnecting, or a send that failed too often): the launch error (MakeLaunchError) goes to
// the manager's OnError, then the message's Abort decides whether its events are raised once
// more; a manager that is quitting reports nothing (its stop request ended the connection). Any
// other exception that escapes a step is logged on "Main" and ends the message (MESSAGE_DONE,
// no OnFinished).
//
// Threads: one sending thread at a time per manager (the policy thread, or before Start a
// thread without a core thread record), which is the thread the listeners are called on. The
// working records are the manager's (AgentManagerImpl::BeginSend), reused by every send; a send
// made from within another (a listener that sends) gets records of its own.
#pragma once

#include "agent/manager/agent_manager_impl.h"
#include "agent/manager/scoped.h"
#include "agent/protocol/message.h"

namespace Agent {

// Attempts of one send that may fail (no reply, an unusable status, a body that is not JSON)
// before the agent is taken for unreachable: the first and three more.
inline constexpr uint32_t kMaxFailedSendAttempts = 4;

// One step of `message` by its state; true when the message has finished (MESSAGE_DONE was
// reached, after its OnFinished when IsDone). May throw AgentLaunchException (connecting) and
// whatever the message's handlers throw. Uses the records of the manager's current send.
bool StepMessage(AgentManagerImpl* manager, Message& message);

// Drives `message` (a reference is held meanwhile) until it has finished or the manager's quit
// flag is set; never throws. A null message does nothing.
void SendMessageWithRetry(AgentManagerImpl* manager, const Scoped<Message>& message);

}  // namespace Agent
