// Text dumps of the own process for crash reports: one thread's frames, every thread, the loaded
// modules and a thread's registers, and the names they show.
//
// Each dump hands its text, piece by piece, to a line callback with the caller's context. Lines
// are formatted into fixed buffers (512 bytes, registers 768) and cut when longer; formatting uses
// only integer and text conversions, which allocate nothing. A crash handler calls these while
// other threads are stopped; the image snapshot they use is refreshed before that
// (RefreshImages, stack_frames.h).
//
// Threads: any thread.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>

#include "crash/dump/stack_frames.h"

using LineCallback = void (*)(void* context, const char* text);

struct ModuleInfo {
    uint64_t header;    // address of its ELF header
    uint64_t textSize;  // from the header to the end of its code
    char version[32];
    char bundleIdentifier[64];
    char path[256];    // resolved
    uint8_t uuid[16];  // the build id's first 16 bytes
};

using ModuleCallback = void (*)(void* context, const ModuleInfo& module);

// The thread's name (cut to size - 1); false, "" written, when it has none.
bool GetThreadName(CrashThread thread, char* buffer, size_t size);
// The name of the process `pid` (its executable's file name, else its command name).
bool GetProcessName(pid_t pid, char* buffer, size_t size);

// One frame or module line, without a line end.
void FormatFrameLine(char* buffer, size_t size, uint64_t address, uint32_t index,
                     const AddressInfo& info);
void FormatModuleLine(char* buffer, size_t size, const ModuleInfo& module);

// The thread header, then each frame (with "...<skipped N frames>..." where indexes jump), then,
// with modules, the modules holding the frames.
void DumpThreadStack(CrashThread thread, const StackFrame* frames, uint32_t frameCount,
                     LineCallback callback, void* context, bool withModules);
// Up to 50 frames of the thread (skipping `skip`) through DumpThreadStack; nothing for thread 0.
void DumpThread(CrashThread thread, LineCallback callback, void* context, uint32_t skip,
                bool withModules);
// Every thread of the process but `exceptThread` (0 excludes none), "\n\n" between threads.
void DumpAllThreads(LineCallback callback, void* context, CrashThread exceptThread);
// Every loaded image's module line.
void DumpModules(LineCallback callback, void* context);
// The general registers and, when readable, the float state; nothing when the thread's state
// cannot be read.
void DumpRegisters(CrashThread thread, LineCallback callback, void* context);
// The module callback for each listed image of the snapshot (all when `imageIndexes` is null),
// in ascending order of header address.
void EnumerateModules(ModuleCallback callback, void* context, const uint32_t* imageIndexes,
                      uint32_t indexCount);
