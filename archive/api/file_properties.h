// The properties of an open file and a few of its archive (each takes an HZFILE or a handle;
// "none" is an HZFILE without a record, or a handle that does not resolve). No locks: callers
// serialise changes to one file.
#pragma once

#include <cstdint>
#include <vector>

#include "archive/io/io_layer.h"
#include "archive/open/archive_context.h"

// The stored position of the file's data in its archive (header-relative); 0 for none.
int64_t ZFileGetFileOffset(HZFILE file);
// The entry's compressed size; -1 for none. The 32-bit form: its low 32 bits, 0xFFFFFFFF.
int64_t ZFileGetFileCompressedSize(HZFILE file);
uint32_t ZFileGetFileCompressedSize32(HZFILE file);
uint32_t ZFileGetFileFlags(HZFILE file);   // 0 for none
bool ZFileGetCompressedFlag(HZFILE file);  // flags & 0x200
uint32_t ZFileGetFileCRC(HZFILE file);     // 0 for none
// The entry's MD5 (16 bytes), or 16 zero bytes for none.
const uint8_t* ZFileGetFileMD5Address(HZFILE file);
uint64_t ZFileGetFileTimeValue(HZFILE file);  // 0 for none
// The file's archive context's handle, 0 when there is none.
HZARCHIVE ZFileGetOwnerArchive(HZFILE file);
bool ZFileGetOwnerArchiveEx(HZFILE file, HZARCHIVE* out);
// The handle the file was opened through, else its archive's, else 0.
HZARCHIVE ZFileGetFileArchive(HZFILE file);
bool ZFileGetFileArchiveEx(HZFILE file, HZARCHIVE* out);
// The sector size of the file's archive; 0 for a file outside an archive.
uint32_t ZFileGetFileSectorSize(HZFILE file);
// The units the file's error handler recorded as bad (its standalone repair handler's list).
bool ZFileGetBadUnits(HZFILE file, std::vector<uint32_t>* units);
// Copies the file's name (at most size - 1 bytes; "" for none); true.
bool ZFileCopyFileName(HZFILE file, char* buffer, uint32_t size);
// Following views to their archive: the room of entry `index`'s compressed size with its
// chunk MD5s; 0 when the handle does not resolve (or the index names no entry).
int64_t ZFileGetStoredSize(HZARCHIVE archive, uint32_t index);
// Following views: the chunk MD5 bytes of `size` stored bytes (0 without chunk MD5s).
int64_t ZFileGetChecksumOverhead(HZARCHIVE archive, int64_t size);
uint32_t ZFileGetArchiveBlockCount(HZARCHIVE archive);  // the header's count; 0
// The 32-bit archive size below format version 3, the 64-bit one from it; 0.
uint64_t ZFileGetArchiveSize(HZARCHIVE archive);
