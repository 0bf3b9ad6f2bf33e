// The records of the file API: the open-stream record, file information, directory entries,
// and the bit values of open modes, attributes, file types and SetFileInfo masks.
//
// Ownership: a StreamRecord is one heap block made by the Open of the layer that serves it and
// freed by that layer's Close; nobody else frees it. FileInfo::name and DirEntry's pointers
// borrow (from the record, or from the layer for the length of a callback).
//
// Threads: a stream record is not locked. Its position and cached information are shared
// state: calls on one stream from several threads must be serialised by the callers.
#pragma once

#include <cstdint>

#include "core/time/time.h"

namespace Corvalen::File {

// Open-mode bits.
inline constexpr uint32_t FILE_MODE_READ = 0x1;
inline constexpr uint32_t FILE_MODE_WRITE = 0x2;
// Read access; others may read. A write open without it takes the exclusive lock while the
// lock switch is on.
inline constexpr uint32_t FILE_MODE_SHARE_READ = 0x4;
// Write access; others may write, so cached information is refreshed on every query.
inline constexpr uint32_t FILE_MODE_SHARE_WRITE = 0x8;
inline constexpr uint32_t FILE_MODE_NO_CACHE = 0x40;
// The name is removed right after opening; the data lives until Close.
inline constexpr uint32_t FILE_MODE_DELETE_ON_CLOSE = 0x80;
inline constexpr uint32_t FILE_MODE_TRUNCATE = 0x100;
// Positioned at the end after opening (writes are not forced to the end).
inline constexpr uint32_t FILE_MODE_APPEND = 0x200;
// Create, or truncate an existing file (also together with FILE_MODE_MUST_EXIST).
inline constexpr uint32_t FILE_MODE_CREATE_ALWAYS = 0x400;
// When the open may create: fail when the file exists.
inline constexpr uint32_t FILE_MODE_EXCLUSIVE = 0x800;
inline constexpr uint32_t FILE_MODE_MUST_EXIST = 0x1000;
// Read only by PreallocateFile; Open ignores them.
inline constexpr uint32_t FILE_MODE_PREALLOCATE_FAST = 0x2000;
inline constexpr uint32_t FILE_MODE_PREALLOCATE_SLOW = 0x4000;
// Only a regular file (links followed) is opened: the open itself never waits (a named pipe
// without a writer, a device), and a pipe, device or socket is refused with last error 4.
inline constexpr uint32_t FILE_MODE_REGULAR_ONLY = 0x8000;

// The modes the system passes, by use.
inline constexpr uint32_t FILE_MODE_OPEN_READ = 0x1001;               // 4097
inline constexpr uint32_t FILE_MODE_OPEN_READ_SHARED = 0x1005;        // 4101
inline constexpr uint32_t FILE_MODE_OPEN_READ_WRITE_SHARED = 0x100F;  // 4111
inline constexpr uint32_t FILE_MODE_LOCK_PROBE = 0x100A;              // 4106
inline constexpr uint32_t FILE_MODE_REPLACE = 0x402;                  // 1026
inline constexpr uint32_t FILE_MODE_REPLACE_READ_WRITE = 0x403;       // 1027
inline constexpr uint32_t FILE_MODE_CREATE_NEW = 0xC02;               // 3074
inline constexpr uint32_t FILE_MODE_CREATE_NEW_READ_WRITE = 0xC03;    // 3075

// FileInfo::attributes.
inline constexpr uint32_t FILE_ATTR_READ_ONLY = 1;
inline constexpr uint32_t FILE_ATTR_NORMAL = 32;
inline constexpr uint32_t FILE_ATTR_DIRECTORY = 64;

// FileInfo::type.
inline constexpr uint32_t FILE_TYPE_NONE = 0;  // does not exist
inline constexpr uint32_t FILE_TYPE_FILE = 1;
inline constexpr uint32_t FILE_TYPE_DIRECTORY = 2;

// FileRequest::infoMask of SetFileInfo.
inline constexpr uint32_t FILE_INFO_ATTRIBUTES = 0x4;
inline constexpr uint32_t FILE_INFO_TIME = 0x10;

struct FileInfo {
    const char* name;  // "" or null about a path; the stream's path about a stream
    int64_t size;
    int64_t size2;  // the POSIX layer stores the size here too
    uint32_t attributes;
    Time::Timestamp time;          // the POSIX layer stores the modification time
    Time::Timestamp modifiedTime;  // what SetFileInfo applies
    int64_t reservedTime;
    uint32_t type;
    uint8_t regular;  // the system's regular-file bit (GetFileInfo of a path only)
};

struct StreamRecord {
    int32_t fd;
    uint32_t mode;      // as given to Open
    uint8_t infoValid;  // info holds current values
    FileInfo info;      // info.name points at path
    // Private data of the layer that made the record; null for POSIX records. The core reads
    // a streaming record's only through the streaming hooks (core/file/streaming_hooks.h).
    void* extension;
    char* path;  // the text right after the record: the path as opened, "\" as "/"
};

struct DirEntry {
    const char* directory;  // the listed directory
    const char* name;
    void* userData;  // the caller's pointer
    uint8_t isDirectory;
};

// Directory callback: false stops the listing.
using DirCallback = bool (*)(DirEntry* entry);

}  // namespace Corvalen::File
