// Declarations of the agent client's records and enumerations that the manager's interfaces pass
// around without looking inside: the product records and reply data that the messages fill, the
// product resources, the operations (the manager keeps the agent's own update operation), and
// the operation kinds. Their definitions live with the messages and operations; the manager only
// hands them on (in Agent::Scoped pointers, which need no definition to be copied or dropped).
//
// The enumerations are 32-bit signed on the wire and in every interface; their definitions must
// keep the underlying type given here.
#pragma once

#include <cstdint>

namespace Agent {

// Kind of an operation: 1 install or update, 2 version, 3 game session, 4 repair, 5 uninstall,
// 6 delete install resource, 7 backfill, 10 register, 11 create shortcut.
enum AgentOpType : int32_t;
// What listeners are told of an operation: 0 ended, 1 active, 2 cancelled.
enum OperationStatus : int32_t;
// Where an install takes its content from: 0 network, 1 disk.
enum InstallType : int32_t;

class GameData;
class GameResource;
class InstallForm;
class InstallProgressInfo;
class LocalRequestInfo;
class Operation;

}  // namespace Agent
