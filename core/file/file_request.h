// The one parameter block of every file-system operation, and the op values of the 32 slots.
//
// A front end fills the fields its operation uses (the others stay zero), dispatches it down
// the stack (core/file/layer_stack.h) and reads the result fields back. Requests live on the
// caller's stack and are never shared between threads.
#pragma once

#include <cstdint>

#include "core/file/file_types.h"

namespace Corvalen::File {

// Op value = slot index times 8.
enum FileOp : uint64_t {
    FILE_OP_SUPPORTS_SPARSE_FILES = 0,
    FILE_OP_SET_WORKING_DIRECTORY = 8,
    FILE_OP_CLOSE = 16,
    FILE_OP_RESERVED = 24,
    FILE_OP_GET_WORKING_DIRECTORY = 32,
    FILE_OP_PROCESS_DIR_FAST = 40,
    FILE_OP_GET_FILE_TYPE = 48,
    FILE_OP_FLUSH = 56,
    FILE_OP_GET_FILE_INFO = 64,
    FILE_OP_GET_FREE_SPACE = 72,
    FILE_OP_TELL = 80,
    FILE_OP_GET_ROOT_LENGTH = 88,
    FILE_OP_IS_ABSOLUTE_PATH = 96,
    FILE_OP_IS_LOCKED_FILE = 104,
    FILE_OP_GET_ABSOLUTE_PATH = 112,
    FILE_OP_CREATE_DIRECTORY = 120,
    FILE_OP_MOVE = 128,
    FILE_OP_COPY = 136,
    FILE_OP_OPEN = 144,
    FILE_OP_READ = 152,
    FILE_OP_READ_AT = 160,
    FILE_OP_REMOVE_DIRECTORY = 168,
    FILE_OP_SET_CACHE_MODE = 176,
    FILE_OP_SET_SIZE = 184,
    FILE_OP_SET_FILE_INFO = 192,
    FILE_OP_SEEK = 200,
    FILE_OP_SET_SPARSE = 208,
    FILE_OP_ZERO_RANGE = 216,
    FILE_OP_DELETE = 224,
    FILE_OP_WRITE = 232,
    FILE_OP_WRITE_AT = 240,
    FILE_OP_SHUTDOWN = 248,
};

inline constexpr int kSlotCount = 32;
inline constexpr uint64_t SlotOfOp(uint64_t op) {
    return op / 8;
}

struct FileRequest {
    uint64_t op;
    const char* path;      // Move, Copy: the source
    const char* path2;     // Move, Copy: the destination
    StreamRecord* stream;  // Open returns the new stream here
    // Where GetFileType/GetFileInfo answer and SetFileInfo reads; front ends point it at
    // infoBuffer, a layer may point it at information it keeps.
    FileInfo* info;
    FileInfo infoBuffer;
    uint32_t infoMask;     // SetFileInfo: FILE_INFO_ATTRIBUTES, FILE_INFO_TIME
    int32_t infoReserved;  // -1 from the GetFileInfo front ends; unread
    // Open: mode bits; SetCacheMode: mode bits; ProcessDirFast: no-follow; CreateDirectory: the
    // permissions of the folders it creates (0: 0755 less the umask).
    uint32_t mode;
    void* buffer;
    int32_t count;  // in: bytes to transfer; out: bytes transferred
    // ReadAt/WriteAt/Seek/SetSize/ZeroRange position (-1 in Read and Write); result of Tell,
    // GetFreeSpace and GetRootLength.
    int64_t offset;
    int64_t length;   // ZeroRange
    int32_t origin;   // Seek, SetSize: 0 start, 1 current, other end
    char* outBuffer;  // GetWorkingDirectory, GetAbsolutePath
    int32_t outSize;
    uint8_t recursive;     // CreateDirectory
    uint8_t resolveLinks;  // GetAbsolutePath
    void* userData;        // ProcessDirFast: handed to the callback
    DirCallback callback;  // ProcessDirFast
    uint8_t dirReserved;
    uint8_t overwrite;   // Copy
    uint8_t clearUmask;  // CreateDirectory: kept for callers; the mask itself is never cleared
    uint8_t sparse;      // SetSparse
    uint8_t supported;   // SupportsSparseFiles: the answer
    uint32_t ioFlags;    // ReadAt, WriteAt: the caller's flags, passed down unchanged
};

}  // namespace Corvalen::File
