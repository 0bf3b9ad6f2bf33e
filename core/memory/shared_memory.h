// Named POSIX shared memory: one segment is a header area (kSharedMemoryHeaderBytes rounded up
// to the page size) followed by the data area. The header's contents belong to the user (the
// streaming storage keeps its lock word, attach count and process ids there).
//
// Who may attach: a segment is created for the calling user only (mode 0600, exclusively), and
// an existing segment is attached only when it belongs to the effective user and grants nobody
// else any access (see platform/memory/memory.h). Another local user therefore can neither
// read nor change the header or the data, nor plant a segment under the predictable name for
// us to trust; such a planted segment makes OpenSharedMemory fail instead.
//
// Lifetime: a segment outlives its records. CloseSharedMemory only unmaps and closes; the user
// removes the name (UnlinkSharedMemory) when the last process detaches or when it finds the
// header corrupt, and the segment disappears once no process maps it.
//
// Threads: a record is used by one thread at a time; exclusion between processes is the
// user's (through its header). Failures set the last error (ERROR_OS_BASE + errno, or
// ERROR_INVALID) and leave nothing open.
#pragma once

#include <sys/mman.h>

#include <cstddef>
#include <cstdint>
#include <string>

namespace Corvalen::Memory {

// Bytes the header needs: a 32-bit lock word, a 32-bit attach count and 64 process ids.
inline constexpr uint32_t kSharedMemoryHeaderBytes = 264;
// Capacity of a segment name from MakeSharedMemoryName, terminator included.
inline constexpr std::size_t kSharedMemoryNameSize = 33;

// One open segment (a heap object of OpenSharedMemory, freed by CloseSharedMemory).
struct SharedMemory {
    uint64_t dataLength = 0;    // size of the data area, as passed to OpenSharedMemory
    std::string name;           // the segment's name, as its user stored it after opening
    int32_t descriptor = -1;    // owned; -1 when closed
    void* data = MAP_FAILED;    // owned mapping of the data area; MAP_FAILED when not mapped
    void* header = MAP_FAILED;  // owned mapping of the header area; MAP_FAILED when not mapped
};

// The size of the header area: kSharedMemoryHeaderBytes rounded up to the page size.
std::size_t GetSharedMemoryHeaderSize();

// Writes into `destination` (kSharedMemoryNameSize bytes) the segment name for `path` and the
// data size: 32 upper-case hexadecimal digits of the MD5 digest of the lower-cased path, with
// "\" turned into "/", followed by the size in decimal. Equal in every process for equal
// inputs. A null path counts as "". Returns false only for a null destination.
bool MakeSharedMemoryName(const char* path, uint64_t dataSize, char* destination);

// Opens the segment `name` (with or without its leading "/"), creating it when missing, sizes
// it to header plus `dataSize` bytes and maps both areas. Null on any failure, including an
// existing segment that fails the owner check; nothing is left open then.
SharedMemory* OpenSharedMemory(const char* name, uint64_t dataSize);

// Unmaps both areas, closes the descriptor and frees the record (null is ignored). Does not
// remove the segment's name.
void CloseSharedMemory(SharedMemory* record);

// Removes the segment's name (shm_unlink). False, with the last error set, when the system
// refuses (no such segment: ERROR_OS_BASE + ENOENT).
bool UnlinkSharedMemory(const char* name);

}  // namespace Corvalen::Memory
