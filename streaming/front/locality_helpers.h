// Locality of logical ranges: whether a range of a file's content (of a compressed file too) can
// be read without downloading, how many of the stored bytes it needs are local, and requests for
// the missing ones. The range is turned into the stored bytes it needs: for a compressed file
// the sectors the file's IO stack maps it to, for a patched file its whole chain
// (archive_locality.h), and in an archive with a raw-chunk size the MD5s of the chunks those
// bytes touch, which lie behind the file's stored bytes.
//
// A range of an uncompressed file that runs past the file's end is cut there; one that starts at
// or after the end needs nothing (local, no amount). A file whose sector table cannot be mapped
// yet (it is not local itself) is not local and adds nothing; made local without waiting, its
// whole stored span is requested, which holds the table and every sector.
//
// Threads: any thread; archives are used through their handles' use counts for one call.
#pragma once

#include <cstdint>

#include "archive/open/archive_context.h"
#include "streaming/requests/queue.h"

namespace Corvalen::Streaming {

// By archive (0: every open archive) and name. A name that is not found is not local, adds
// nothing and cannot be made local.
bool IsLogicalLocal(HZARCHIVE archive, const char* name, int64_t offset, int64_t length);
bool MakeLogicalLocal(HZARCHIVE archive, const char* name, int64_t offset, int64_t length,
                      bool wait, RangeRequestResult* result, CompletionCallback* callback,
                      void* userData);
void GetLogicalLocalAmount(HZARCHIVE archive, const char* name, int64_t offset, int64_t length,
                           uint64_t* local, uint64_t* total);

// By open file (the caller's; not closed). Null: false, and nothing is added.
bool IsOpenFileLogicalLocal(HZFILE file, int64_t offset, int64_t length);
bool MakeOpenFileLogicalLocal(HZFILE file, int64_t offset, int64_t length, bool wait,
                              RangeRequestResult* result, CompletionCallback* callback,
                              void* userData);
void GetOpenFileLogicalLocalAmount(HZFILE file, int64_t offset, int64_t length, uint64_t* local,
                                   uint64_t* total);

}  // namespace Corvalen::Streaming
