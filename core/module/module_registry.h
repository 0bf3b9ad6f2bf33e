// The module registry: orders the shutdown of the core library's modules.
//
// Every module has a name ("Corvalen::File", "Corvalen::Memory", ...), a use count and a shutdown
// callback. Code that needs a module takes a use of it (Acquire); a module may declare that it
// depends on others (AddDependency), which gives each of them one use for as long as the
// depending module lives. Each Release sweeps the registry: every module whose count is 0 or
// below runs its callback once and gives back the uses it held on its dependencies, which may
// shut those down in turn. So a module shuts down only after everything that uses it, whatever
// order the program's static objects are destroyed in.
//
// Storage: fixed, constant-initialised static storage (no heap, no constructor), so every
// function here may be called from any static initialiser or destructor, before or after main.
// Nothing fails visibly and nothing touches the last error. Limits: 32 modules, 128 dependency
// edges, 1024 bytes of names (a name that does not fit is cut; the module is still found by its
// full name). A module beyond the 32nd is not registered: GetModuleRecord answers null, the other
// calls do nothing for it, and a message goes to the cycle reporter.
//
// A dependency cycle is never refused: each registration step (Acquire, SetShutdownCallback,
// AddDependency) walks the graph from its module and hands "Cycle involving <name>\n" to the
// cycle reporter for each edge that closes a cycle. Modules on a cycle keep each other's uses
// and are never shut down.
//
// Threads: no lock. Registrations happen during static initialisation on the main thread and
// releases at exit or from the destructors of module-owned objects; a caller that acquires or
// releases at run time on another thread must serialise itself against every other caller.
//
// Re-entrancy: shutdown callbacks may call any function here. A module acquired while a sweep is
// running is not shut down by that sweep; a release inside a callback runs a nested sweep; a
// callback is cleared before it is called, so it never runs twice unless it is set anew.
#pragma once

#include <cstdint>

namespace Corvalen::Using {

inline constexpr int kMaxModules = 32;
inline constexpr int kTableSlots = 64;
inline constexpr int kMaxDependencyEdges = 128;
inline constexpr int kNamePoolBytes = 1024;
// Capacity of the buffer the cycle message is formatted into, terminator included.
inline constexpr int kCycleMessageCapacity = 1024;

using ShutdownCallback = void (*)();

// The callback every new record starts with; does nothing.
void DefaultShutdown();

// One edge of a module's dependency list. Edges come from a static pool and are never returned.
struct DependencyEdge {
    int16_t index;         // record index of the dependency
    DependencyEdge* next;  // next edge in declaration order, or null
};

// One per module name, in creation order. Records live in static storage for the whole process;
// a pointer to one stays valid forever (also across a sweep).
struct ModuleRecord {
    const char* name;              // the registry's (possibly cut) copy of the name
    int16_t index;                 // position in the record array
    int16_t useCount;              // own uses plus one per module that depends on this one
    ShutdownCallback shutdown;     // null once the module has been shut down
    int16_t dependencyCount;       // edges added to this record; 0 again after shutdown
    DependencyEdge* dependencies;  // first edge, in declaration order; null after shutdown
};

// Open-addressing index from name hash to record index: probing starts at (hash & 63) and steps
// by one slot, wrapping; a hash of 0 marks an empty slot (ModuleNameHash never gives 0).
struct ModuleTable {
    struct Slot {
        uint32_t hash;  // 0 = empty
        int16_t index;
    };
    Slot slots[kTableSlots];
    uint32_t usedSlots;

    // True and the record index when the name's hash is present.
    bool Find(const char* name, int16_t* index) const;
    // True and the slot when the hash is present; false and the empty slot where it would go
    // (null when the table is full).
    bool FindSlot(const char* name, Slot** slot);
    // Stores the hash and index in the first empty slot of the probe sequence and counts it;
    // false when the hash is already present or the table is full.
    bool Insert(const char* name, int16_t index);
    // From *position, the first used slot: true, its record index, and *position moved past it;
    // false when no used slot is left before slot 64.
    bool Next(int32_t* position, int16_t* index) const;
};

// 32-bit FNV-1a steps started from the FNV prime 16777619 (not the offset basis); a result of 0
// becomes 1. Two names with the same hash are the same module. A null name hashes as "".
uint32_t ModuleNameHash(const char* name);

// The module's record, created (use count 0, DefaultShutdown, no dependencies) when the name's
// hash is not registered yet. Null for a null name or when all 32 records are taken.
ModuleRecord* GetModuleRecord(const char* name);
// The module's record, or null when the name is not registered; never creates one.
ModuleRecord* FindModuleRecord(const char* name);
// Number of records created, and the record at an index (null outside 0..count-1).
int16_t GetModuleCount();
ModuleRecord* GetModuleRecordAt(int16_t index);
// The process-wide index (for inspection; do not write through it).
const ModuleTable& GetModuleTable();

// Use count + 1, then the cycle check from this module.
void Acquire(const char* name);
// Use count - 1, then ShutdownModules. Always true. Releasing more often than acquiring drives
// the count below 0: the module then shuts down at once, and a later Acquire does not bring its
// callback back.
bool Release(const char* name);
// Stores the callback (null is stored as null: the module will not be shut down), then the
// cycle check from this module. Setting a callback on a module that has been shut down makes it
// eligible for shutdown once more.
void SetShutdownCallback(const char* name, ShutdownCallback callback);
// Declares once that `module` depends on `dependency`: the module's dependency count and the
// dependency's use count each rise by one and an edge is appended to the module's list; then the
// cycle check from the module. A repeated declaration changes nothing and runs no check.
void AddDependency(const char* module, const char* dependency);
// Shuts down every module whose callback is set and whose use count is 0 or below: clears the
// callback, calls it, then takes one use from each dependency and empties the list. Scans the
// table slots from 0 to 63 and starts another pass while a pass shut anything down. Always true.
bool ShutdownModules();

// Depth-first walk from `index`; `visited` and `onPath` hold one byte per record (kMaxModules)
// and start clear. Reports "Cycle involving %s\n" with the name of the record whose edge leads
// back onto the current path, and goes on.
void CheckModuleCycles(int16_t index, uint8_t* visited, uint8_t* onPath);

// Where the cycle message (and the "registry full" messages) go. The default writes them to
// stderr. A reporter is called synchronously on the registering thread, possibly from a static
// initialiser, and must not call back into the registry.
using CycleReporter = void (*)(const char* message);
// Installs `reporter` (null restores the default) and returns the previous one (never null).
CycleReporter SetCycleReporter(CycleReporter reporter);

}  // namespace Corvalen::Using
