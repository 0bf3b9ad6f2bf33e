// The enumerations of the agent client's operations, declared for the manager's interfaces in
// agent/manager/agent_types.h and defined here with the same 32-bit underlying type.
#pragma once

#include <cstdint>

#include "agent/manager/agent_types.h"

namespace Agent {

enum AgentOpType : int32_t {
    OPTYPE_NONE = 0,
    OPTYPE_INSTALL = 1,  // install or update, and the agent's own update
    OPTYPE_VERSION = 2,
    OPTYPE_GAME_SESSION = 3,
    OPTYPE_REPAIR = 4,
    OPTYPE_UNINSTALL = 5,
    OPTYPE_DELETE_INSTALL_RESOURCE = 6,
    OPTYPE_BACKFILL = 7,
    OPTYPE_MOVE = 8,
    OPTYPE_MODIFY = 9,
    OPTYPE_REGISTER = 10,
    OPTYPE_CREATE_SHORTCUT = 11,
};

enum OperationStatus : int32_t {
    OPSTATUS_ENDED = 0,
    OPSTATUS_ACTIVE = 1,
    OPSTATUS_CANCELLED = 2,
};

enum InstallType : int32_t {
    INSTALL_TYPE_TORRENT = 0,
    INSTALL_TYPE_DISK = 1,
};

// How install or register instructions are handed over.
enum InstructionsDataType : int32_t {
    INSTRUCTIONS_URL = 0,
    INSTRUCTIONS_INLINE = 1,
};

// The life of an operation; 4 is not used.
enum OperationState : int32_t {
    OPSTATE_NEW = 0,           // the start request is to be sent
    OPSTATE_ATTACHED = 1,      // made for a job the agent lists; its address is read next
    OPSTATE_FORM_PENDING = 2,  // install: the agent waits for the install form's answer
    OPSTATE_RUNNING = 3,       // the response address is polled
    OPSTATE_COMPLETE = 5,      // nothing is sent until it is started again
    OPSTATE_GONE = 6,          // uninstall: the agent no longer knows the product
    OPSTATE_STOP_REQUESTED = 7,
};

// Pending events: what the last reply changed, read by RaiseEvents.
inline constexpr uint32_t EVENT_GAME_DATA = 1;
inline constexpr uint32_t EVENT_PROGRESS = 2;
inline constexpr uint32_t EVENT_PLAYABLE = 4;
inline constexpr uint32_t EVENT_FORM_ACCEPTED = 8;
inline constexpr uint32_t EVENT_REPLY = 16;

// Progress states the agent reports ("state" of a progress reply, "status" of a registration).
inline constexpr int32_t kProgressIdle = 1000;  // written by the client when an operation ends
inline constexpr int32_t kProgressActive1 = 1001;
inline constexpr int32_t kProgressUpdating = 1002;
inline constexpr int32_t kProgressActive3 = 1003;
inline constexpr int32_t kProgressDone = 1004;
inline constexpr int32_t kProgressActive5 = 1005;
inline constexpr int32_t kProgressRegisterResult = 1008;
inline constexpr int32_t kProgressFinished = 1009;
inline constexpr int32_t kProgressOver = 1100;
inline constexpr int32_t kProgressComplete = 1200;

// Poll intervals, milliseconds.
inline constexpr uint32_t kPollIntervalMs = 500;
inline constexpr uint32_t kVersionPollIntervalMs = 200;
inline constexpr uint32_t kSessionPollIntervalMs = 5000;
inline constexpr uint32_t kUninstallPollIntervalMs = 1000;
inline constexpr uint32_t kVersionRepeatMs = 3600000;
inline constexpr uint32_t kAgentUpdateRepeatMs = 300000;

}  // namespace Agent
