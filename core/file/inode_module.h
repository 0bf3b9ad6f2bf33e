// The "Corvalen::Inode" module: the state of the streaming layer's file numbering, which gives
// every file name a process-unique positive number. Two tables (numbers by the name exactly as
// passed in, and by the normalised absolute path) and the recursive mutex that guards them live
// here; looking numbers up and handing out new ones belongs to streaming storage, which creates
// the tables on first use.
//
// Lifecycle: the module's static handle (in layer_stack.cpp, so that every program with file
// operations has it) registers it at start-up (RegisterInodeModule) and declares that
// "Corvalen::File" depends on it, so the registry shuts it down only after the file module, and
// with it the streaming layer, is gone. Its shutdown deletes both tables; a later use creates
// them anew. The mutex is made at start-up and never destroyed, so it stays usable from
// exit-time code that runs after the shutdown.
//
// Threads: the table pointers and the tables are read and changed only with the mutex held, on
// any thread. The mutex is recursive.
#pragma once

#include <pthread.h>

#include <cstdint>
#include <string>
#include <unordered_map>

namespace Corvalen::Inode {

inline constexpr const char kModuleName[] = "Corvalen::Inode";

// A name -> its file number.
using InodeMap = std::unordered_map<std::string, int32_t>;

struct InodeTables {
    InodeMap* byName = nullptr;  // owned; keyed by the name exactly as passed in
    InodeMap* byPath = nullptr;  // owned; keyed by the normalised absolute path
};

// The module's mutex (initialised before main by the module's handle).
pthread_mutex_t* GetMutex();
// The process-wide tables; both pointers are null until their user creates the tables.
// Only with GetMutex() held.
InodeTables* GetTables();

}  // namespace Corvalen::Inode

namespace Corvalen::File {

// The module handle's start-up, run once: acquires "Corvalen::Inode", sets ShutdownInodeModule
// as its shutdown callback, initialises the recursive mutex, then declares that
// "Corvalen::File" depends on "Corvalen::Inode" and "Corvalen::Inode" on "Corvalen::Memory".
void RegisterInodeModule();
// The module's shutdown callback: under the mutex, deletes both tables and clears their
// pointers.
void ShutdownInodeModule();

}  // namespace Corvalen::File
