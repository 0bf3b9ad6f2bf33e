// The archive locality bridge: for a file stored in archives whose own files are streamed,
// whether all of its stored bytes are local, how many are, and the requests that fetch the
// missing ones. A file of a patch archive is a chain of pieces: the newest holds a delta that
// applies to an older piece of the same name, found in the same or a lower-priority archive by
// the MD5 the patch starts from, down to the base piece that holds plain data. Every piece must
// be local before the file can be read without downloading.
//
// A piece's stored span is its stored bytes and, in an archive with a raw-chunk size, the
// 16-byte MD5 of each chunk behind them; it lies at the piece's block position plus the
// archive's header offset in the archive's own file (the engine's tables keep positions from
// the header, the storage counts from the start of the file).
//
// Locality answers: 1 every byte asked about is local (also: streaming is off, the archive's file
// is not streamed), 0 some byte is not, -1 the file or one of its pieces was not found.
//
// Making a chain local without waiting reports through the caller's completion callback: the
// chain holds one reference on it until its last piece is handled, and any piece that fails,
// or a chain that cannot be followed, makes the callback fail; a later piece that arrives does
// not make the whole ok again.
//
// InstallArchiveLocality makes the archive engine ask streaming storage (range locality, patch
// chains, the re-fetch of damaged ranges); streaming's start-up calls it and its shutdown calls
// RemoveArchiveLocality.
//
// Threads: any thread; archives are used through their handles' use counts for one call. A
// chain that does not wait goes on on the thread that ends a piece's request, usually
// "StreamingProcessThread".
#pragma once

#include <cstdint>

#include "archive/open/archive_context.h"
#include "streaming/requests/queue.h"

namespace Corvalen::Streaming {

// One piece of a file's chain, copied by value.
struct ArchivePieceCursor {
    HZARCHIVE archive = 0;                     // the archive that holds the piece
    File::StreamRecord* baseStream = nullptr;  // the stream under that archive's own file
    Kovex::BlockEntry entry{};
    int64_t headerOffset = 0;  // of that archive in its file
    uint32_t rawChunkSize = 0;

    // The piece of `name` found from `archive` (0: every open archive); false when not found.
    bool FromName(HZARCHIVE archive, const char* name);
    // 0 no further piece, 1 moved to the next piece, 2 the chain cannot be followed.
    int NextPiece(const char* name);

    int64_t SpanStart() const;
    uint64_t SpanLength() const;
};

// How many of the `length` bytes at `start` of `stream` are local: all of them for a stream that
// is not streamed.
uint64_t LocalBytesOfSpan(File::StreamRecord* stream, uint64_t start, uint64_t length);

// The whole chain from `cursor` made local, waiting (the result record) or through the callback;
// see above.
bool MakeChainLocal(const ArchivePieceCursor& cursor, const char* name, bool wait,
                    RangeRequestResult* result, CompletionCallback* callback, void* userData);

void InstallArchiveLocality();
void RemoveArchiveLocality();

}  // namespace Corvalen::Streaming

// --- locality queries ---
// The whole chain of `name` found from `archive` (0: every open archive).
int32_t ZFileIsLocal(HZARCHIVE archive, const char* name);
// 1 when streaming is off, else ZFileIsLocal(0, name).
int32_t ZFileIsNamedFileLocal(const char* name);
// 1 when streaming is off, else ZFileIsLocal(archive, name).
int32_t ZFileIsLocalIfStreaming(HZARCHIVE archive, const char* name);
// The delta flag of the open file's entry; false for null.
bool ZFileIsDeltaFile(HZFILE file);

// --- local amounts: the newest piece's whole span added to two caller-owned counters ---
// Nothing is added when the file is not found.
void ZFileAddArchiveFileLocalAmount(HZARCHIVE archive, const char* name, uint64_t* local,
                                    uint64_t* total);
void ZFileAddNamedFileLocalAmount(const char* name, uint64_t* local, uint64_t* total);

// --- making local ---
// wait: through MakeRangeLocal (the result record, may be null), else through RequestRange (the
// callback, may be null). User data goes with every request.
bool ZFileMakeLocal(const char* name, bool wait, Corvalen::Streaming::RangeRequestResult* result,
                    Corvalen::Streaming::CompletionCallback* callback, void* userData);
bool ZFileMakeArchiveFileLocal(HZARCHIVE archive, const char* name, bool wait,
                               Corvalen::Streaming::RangeRequestResult* result,
                               Corvalen::Streaming::CompletionCallback* callback, void* userData);

// --- marking missing: the newest piece's span cleared in its archive file's storage, so that
// the next read fetches it again; false when the file is not found or the archive's file is
// not streamed ---
bool ZFileMarkRemote(HZARCHIVE archive, const char* name);
bool ZFileMarkRemoteByName(const char* name);
