/*
 * Keeps module records, a hash table over their names, dependency edges and name copies in one
 * static object, and runs shutdown callbacks once use counts allow it. The registering calls
 * obtain the record through GetModuleRecord, which creates it on first mention, and then walk the
 * dependency graph for cycles. Release lowers a count and starts a sweep, which visits records in
 * table slot order and repeats until a pass finds nothing due. Edges and counts must change
 * together: an added edge raises the target's count, and the sweep lowers it again when it drops
 * the edge.
 */
#include "core/module/module_registry.h"

#include <cstdio>
#include <cstring>

#include "core/format/printf.h"
#include "core/module/module_registry_test_support.h"

namespace Corvalen::Using {
namespace {

constexpr uint32_t kFnvPrime = 16777619u;

void WriteToStderr(const char* message) {
    std::fputs(message, stderr);
}

// Everything the registry holds. Constant-initialised (all zero, the reporter a constant), so
// it is ready before any dynamic initialiser of any translation unit runs, and it has no
// destructor that could run before the last Release at exit.
struct Registry {
    ModuleRecord records[kMaxModules];
    // Doubles as the index of the next record to hand out.
    int16_t recordCount;
    ModuleTable table;
    DependencyEdge edges[kMaxDependencyEdges];
    // Rises with each new edge and is not lowered by a shutdown, so a module that declares its
    // dependencies again afterwards uses up further edges.
    int32_t edgesUsed;
    char namePool[kNamePoolBytes];
    int32_t nameCursor;  // first free byte of namePool
};

constinit Registry gRegistry{};
// Kept outside Registry, so resetting the registry leaves the installed reporter in place.
constinit CycleReporter gReporter = &WriteToStderr;

// A format with a single %s leaves the second argument unused. The text is bounded by the buffer,
// so a very long name is cut in the message.
void Report(const char* format, const char* first, const char* second = "") {
    char message[kCycleMessageCapacity];
    String::SNPrintf(message, sizeof(message), format, first, second);
    gReporter(message);
}

// Copies the name into the pool, cut to the room left (terminator included), and answers the
// copy; "" once the pool is full.
const char* CopyName(const char* name) {
    const int32_t room = kNamePoolBytes - gRegistry.nameCursor;
    if (room <= 0) {
        return "";
    }
    size_t length = std::strlen(name);
    // One byte of the room is kept for the terminator. With 1020 of the 1024 bytes used, the room
    // is 4 and a longer name keeps 3 characters; the cursor then stands at 1024 and later names
    // become "".
    if (length > static_cast<size_t>(room - 1)) {
        length = static_cast<size_t>(room - 1);
    }
    char* copy = gRegistry.namePool + gRegistry.nameCursor;
    std::memcpy(copy, name, length);
    copy[length] = '\0';
    gRegistry.nameCursor += static_cast<int32_t>(length) + 1;
    return copy;
}

// Runs the cycle check from the record with fresh marks.
void CheckFrom(const ModuleRecord* record) {
    uint8_t visited[kMaxModules] = {};
    uint8_t onPath[kMaxModules] = {};
    CheckModuleCycles(record->index, visited, onPath);
}

bool HasEdgeTo(const ModuleRecord* record, int16_t index) {
    for (const DependencyEdge* edge = record->dependencies; edge != nullptr; edge = edge->next) {
        if (edge->index == index) {
            return true;
        }
    }
    return false;
}

}  // namespace

void DefaultShutdown() {}

uint32_t ModuleNameHash(const char* name) {
    uint32_t hash = kFnvPrime;
    if (name != nullptr) {
        // Read as unsigned bytes: a plain char may be signed, and a byte such as 0xE9 would then
        // be sign-extended and flip the upper 24 bits of the hash.
        for (const unsigned char* p = reinterpret_cast<const unsigned char*>(name); *p != 0; ++p) {
            hash ^= *p;
            hash *= kFnvPrime;
        }
    }
    return hash == 0 ? 1 : hash;
}

bool ModuleTable::Find(const char* name, int16_t* index) const {
    const uint32_t hash = ModuleNameHash(name);
    uint32_t slot = hash & (kTableSlots - 1);
    for (int step = 0; step < kTableSlots; ++step) {
        // An empty slot ends the search. This holds because entries are not removed one by one;
        // clearing a single slot would hide names stored further along its probe sequence.
        if (slots[slot].hash == 0) {
            return false;
        }
        if (slots[slot].hash == hash) {
            *index = slots[slot].index;
            return true;
        }
        slot = (slot + 1) & (kTableSlots - 1);
    }
    return false;
}

bool ModuleTable::FindSlot(const char* name, Slot** slot) {
    const uint32_t hash = ModuleNameHash(name);
    uint32_t at = hash & (kTableSlots - 1);
    for (int step = 0; step < kTableSlots; ++step) {
        if (slots[at].hash == 0) {
            *slot = &slots[at];
            return false;
        }
        if (slots[at].hash == hash) {
            *slot = &slots[at];
            return true;
        }
        at = (at + 1) & (kTableSlots - 1);
    }
    *slot = nullptr;
    return false;
}

bool ModuleTable::Insert(const char* name, int16_t index) {
    Slot* slot = nullptr;
    // A null slot with a false result means the table is full, so both outcomes have to be tested
    // before writing.
    if (FindSlot(name, &slot) || slot == nullptr) {
        return false;
    }
    slot->hash = ModuleNameHash(name);
    slot->index = index;
    ++usedSlots;
    return true;
}

bool ModuleTable::Next(int32_t* position, int16_t* index) const {
    // The position is the walk's whole state, so a callback may register modules during a sweep.
    // An entry landing in a later slot is met in the same pass, one in an earlier slot needs
    // another pass.
    for (int32_t at = *position < 0 ? 0 : *position; at < kTableSlots; ++at) {
        if (slots[at].hash != 0) {
            *index = slots[at].index;
            *position = at + 1;
            return true;
        }
    }
    *position = kTableSlots;
    return false;
}

ModuleRecord* FindModuleRecord(const char* name) {
    if (name == nullptr) {
        return nullptr;
    }
    int16_t index = 0;
    if (!gRegistry.table.Find(name, &index)) {
        return nullptr;
    }
    return &gRegistry.records[index];
}

ModuleRecord* GetModuleRecord(const char* name) {
    if (name == nullptr) {
        return nullptr;
    }
    if (ModuleRecord* found = FindModuleRecord(name)) {
        return found;
    }
    if (gRegistry.recordCount >= kMaxModules) {
        Report("Module registry full, cannot register %s\n", name);
        return nullptr;
    }
    const int16_t index = gRegistry.recordCount++;
    ModuleRecord* record = &gRegistry.records[index];
    record->name = CopyName(name);
    record->index = index;
    record->useCount = 0;
    record->shutdown = &DefaultShutdown;
    record->dependencyCount = 0;
    record->dependencies = nullptr;
    // Uses the full name, not the copy in the record, so modules whose copies were cut still
    // differ. The insert finds room because at most 32 of the 64 slots are filled.
    gRegistry.table.Insert(name, index);
    return record;
}

int16_t GetModuleCount() {
    return gRegistry.recordCount;
}

ModuleRecord* GetModuleRecordAt(int16_t index) {
    if (index < 0 || index >= gRegistry.recordCount) {
        return nullptr;
    }
    return &gRegistry.records[index];
}

const ModuleTable& GetModuleTable() {
    return gRegistry.table;
}

void Acquire(const char* name) {
    ModuleRecord* record = GetModuleRecord(name);
    if (record == nullptr) {
        return;
    }
    record->useCount = static_cast<int16_t>(record->useCount + 1);
    CheckFrom(record);
}

bool Release(const char* name) {
    // An unknown name is registered here and drops to -1, which makes it due in the sweep that
    // follows. The sweep runs even if no record could be had.
    if (ModuleRecord* record = GetModuleRecord(name)) {
        record->useCount = static_cast<int16_t>(record->useCount - 1);
    }
    return ShutdownModules();
}

void SetShutdownCallback(const char* name, ShutdownCallback callback) {
    ModuleRecord* record = GetModuleRecord(name);
    if (record == nullptr) {
        return;
    }
    record->shutdown = callback;
    CheckFrom(record);
}

void AddDependency(const char* module, const char* dependency) {
    ModuleRecord* record = GetModuleRecord(module);
    ModuleRecord* target = GetModuleRecord(dependency);
    if (record == nullptr || target == nullptr) {
        return;
    }
    // Tested before the edge limit, so repeating a known dependency stays silent when the pool is
    // used up. Both checks come before the counts change, so a refused edge leaves the counts
    // alone.
    if (HasEdgeTo(record, target->index)) {
        return;
    }
    if (gRegistry.edgesUsed >= kMaxDependencyEdges) {
        Report("Module registry out of dependency edges, cannot add %s -> %s\n", module,
               dependency);
        return;
    }
    record->dependencyCount = static_cast<int16_t>(record->dependencyCount + 1);
    target->useCount = static_cast<int16_t>(target->useCount + 1);
    DependencyEdge* edge = &gRegistry.edges[gRegistry.edgesUsed++];
    edge->index = target->index;
    edge->next = nullptr;
    // Walks the links themselves rather than the edges, so appending to an empty list needs no
    // special case.
    DependencyEdge** tail = &record->dependencies;
    while (*tail != nullptr) {
        tail = &(*tail)->next;
    }
    *tail = edge;
    CheckFrom(record);
}

bool ShutdownModules() {
    bool shutAny = true;
    while (shutAny) {
        shutAny = false;
        int32_t position = 0;
        int16_t index = 0;
        while (gRegistry.table.Next(&position, &index)) {
            ModuleRecord* record = &gRegistry.records[index];
            if (record->shutdown == nullptr || record->useCount > 0) {
                continue;
            }
            const ShutdownCallback callback = record->shutdown;
            // Cleared before the call, so a nested sweep started by the callback passes over this
            // record instead of running it again.
            record->shutdown = nullptr;
            callback();
            // Read the list only now: the callback may have declared further dependencies,
            // whose uses are given back with the rest.
            DependencyEdge* edge = record->dependencies;
            record->dependencies = nullptr;
            record->dependencyCount = 0;
            for (; edge != nullptr; edge = edge->next) {
                ModuleRecord* dependency = &gRegistry.records[edge->index];
                dependency->useCount = static_cast<int16_t>(dependency->useCount - 1);
            }
            // Giving back uses may have freed a module in a slot already passed, so one more pass
            // is needed.
            shutAny = true;
        }
    }
    return true;
}

void CheckModuleCycles(int16_t index, uint8_t* visited, uint8_t* onPath) {
    if (index < 0 || index >= gRegistry.recordCount) {
        return;
    }
    ModuleRecord* record = &gRegistry.records[index];
    visited[index] = 1;
    onPath[index] = 1;
    for (const DependencyEdge* edge = record->dependencies; edge != nullptr; edge = edge->next) {
        // Marked records are not entered again, which bounds the recursion at 32 levels. A marked
        // record that has left the path is just shared, as D is in a diamond, and is not reported.
        if (visited[edge->index] == 0) {
            CheckModuleCycles(edge->index, visited, onPath);
        } else if (onPath[edge->index] != 0) {
            Report("Cycle involving %s\n", record->name);
        }
    }
    // Leaves the path but stays visited, so a second route to this record is not mistaken for a
    // cycle.
    onPath[index] = 0;
}

CycleReporter SetCycleReporter(CycleReporter reporter) {
    const CycleReporter previous = gReporter;
    gReporter = reporter != nullptr ? reporter : &WriteToStderr;
    return previous;
}

void ResetModuleRegistryForTesting() {
    gRegistry = Registry{};
}

}  // namespace Corvalen::Using
