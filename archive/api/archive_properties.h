// Properties of an open archive. Each function resolves the handle with a use and releases it
// again; a handle that does not resolve reports error 6 (GetArchivePtr) and gives the failure
// value stated. Setters work under ArchiveLock.
//
// Threads: any thread.
#pragma once

#include <cstdint>

#include "archive/open/archive_context.h"

// The priority given at open; *priority 0 on failure.
bool ZFileGetArchivePriority(HZARCHIVE archive, int32_t* priority);
uint16_t ZFileGetArchiveLocale(HZARCHIVE archive);  // 0 on failure
void ZFileSetArchiveLocale(HZARCHIVE archive, uint16_t locale);
void ZFileSetArchivePlatform(HZARCHIVE archive, uint8_t platform);
// The file name, cut to size - 1 bytes; the buffer is "" first (and on failure).
bool ZFileGetArchiveName(HZARCHIVE archive, char* buffer, uint32_t size);
// The file name; "<file name>#<sub-path>" for a view; the folder for a directory archive.
bool ZFileGetArchiveDisplayName(HZARCHIVE archive, char* buffer, uint32_t size);
void* ZFileGetArchiveUserPointer(HZARCHIVE archive);  // null on failure
void ZFileSetArchiveUserPointer(HZARCHIVE archive, void* pointer);
bool ZFileGetChecksumFlags(HZARCHIVE archive, int32_t* flags);
bool ZFileSetChecksumFlags(HZARCHIVE archive, int32_t flags);
// Replaces the archive's compression-method list with a copy of `methods`.
void ZFileSetCompressionMethods(HZARCHIVE archive, uint32_t count, const uint16_t* methods);
// Searchable false raises the archive's search-exclusion count, true lowers it; while it is 1
// or more, chain lookups skip the archive.
bool ZFileSetArchiveSearchable(HZARCHIVE archive, bool searchable);
// *isFile = the archive has its own file (is not a directory archive). Always true; *isFile is
// false for a handle that does not resolve.
bool ZFileIsArchiveFile(HZARCHIVE archive, bool* isFile);
bool ZFileIsArchiveView(HZARCHIVE archive, bool* isView);
// True for a view, else when the header counts hash and block entries.
bool ZFileArchiveHasTables(HZARCHIVE archive);
// IO_OP_FLUSH on the archive's file; true when it has none.
bool ZFileFlushArchive(HZARCHIVE archive);
