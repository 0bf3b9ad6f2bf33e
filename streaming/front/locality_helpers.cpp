/*
 * Every public call builds its own Source, from a path (FromPath) or from an open file's record
 * (FromOpenFile), and hands it to Check, Amount or, through MakeHolding, Make. Those three share
 * PlanRange, which turns the logical range into stored ranges counted from the file's stored
 * start. The Source then supplies the stream and the start that turn these into absolute
 * positions. No state is kept between calls, and a Source only borrows its name pointer, so it
 * must not outlive the call.
 */
#include "streaming/front/locality_helpers.h"

#include <algorithm>

#include "archive/format/layout.h"
#include "archive/io/io_layer.h"
#include "archive/open/archive_open.h"
#include "streaming/front/archive_locality.h"
#include "streaming/front/streaming_init.h"
#include "streaming/front/streaming_layer.h"

namespace Corvalen::Streaming {
namespace {

// One set bit of this mask is enough to send PlanRange down its compressed path.
constexpr uint32_t kCompressedFlags = 0x0000FF00;

// The file a question is about: its newest piece, the name its chain is looked up by, and the
// stream its bytes lie in (the archive's own file, or a loose file's own stream).
struct Source {
    ArchivePieceCursor cursor;
    const char* name = "";
    // Set by FromOpenFile when the record has no archive. FromPath leaves it null.
    File::StreamRecord* fileStream = nullptr;  // a loose file's; null in an archive

    // Can be null, for example when an open file's archive context has no stream. Check counts
    // that case as local.
    File::StreamRecord* stream() const {
        return cursor.baseStream != nullptr ? cursor.baseStream : fileStream;
    }
    // Where stored offset 0 of the file lies in that stream.
    int64_t start() const { return cursor.baseStream != nullptr ? cursor.SpanStart() : 0; }
};

// The name is borrowed, not copied. A null name becomes "" in the Source, while the lookup still
// gets the pointer as it came.
bool FromPath(Source* source, HZARCHIVE archive, const char* name) {
    source->name = name != nullptr ? name : "";
    return source->cursor.FromName(archive, name);
}

// Fills by hand the cursor fields that FromName would have looked up, so the file is judged by the
// very piece it was opened on. It fails only when the handle has no record.
bool FromOpenFile(Source* source, HZFILE file) {
    const System_Kovex::IOFileRecord* record = System_Kovex::RecordOf(file);
    if (record == nullptr)
        return false;
    Kovex::ArchiveContext* archive = record->archive;
    source->name = record->name != nullptr ? record->name : "";
    source->cursor.entry = record->blockEntry;
    // The handle a patched file's chain is searched with: the record's own if it has one, else
    // that of its archive context, else 0.
    source->cursor.archive =
        record->archiveHandle != 0 ? record->archiveHandle : (archive ? archive->handle : 0);
    if (archive != nullptr) {
        // With a base stream set, start() counts from the span's start inside the archive, and a
        // nonzero chunk size brings digests into the plan.
        source->cursor.baseStream =
            archive->stream != nullptr ? ZFileGetBaseFile(archive->stream) : nullptr;
        source->cursor.headerOffset = archive->headerOffset;
        source->cursor.rawChunkSize = archive->header.rawChunkSize;
    } else {
        // The cursor's base stream stays null here, so start() is 0 and PlanRange plans no
        // separate digest range.
        source->fileStream = ZFileGetBaseFile(file);
    }
    return true;
}

// A stored range, relative to the file's stored start.
struct Range {
    int64_t offset;
    // Zero or less means there is nothing to do: IsLocal says true, AddAmount adds nothing and
    // Request succeeds.
    int64_t length;
};

enum class Plan { kChain, kNothing, kRanges };

// What a logical range needs: the whole chain, nothing, or the stored range and (in an archive
// with chunk MD5s) the range of its digests.
Plan PlanRange(const Source& source, int64_t offset, int64_t length, Range* data, Range* digests) {
    const Kovex::BlockEntry& e = source.cursor.entry;
    *digests = {0, 0};
    // No single stored range covers a patched file. The data range is left as the caller set it,
    // so callers must replace or ignore it for kChain.
    if (e.deltaFlag)
        return Plan::kChain;
    const int64_t stored = std::max<int64_t>(e.storedSize, 0);
    // Tested before the bounds check below, so an empty file asked for as (0, 0) is planned as its
    // stored span and not as kNothing.
    if (offset == 0 && length == e.fileSize) {
        *data = {0, stored};
    } else if (e.flags & kCompressedFlags) {
        // The sectors of a compressed range are known only from its sector table; the whole
        // stored span holds them and the table, so asking for it is never too little.
        *data = {0, stored};
    } else {
        // For a file of 1000 bytes, offset 900 with length 500 is cut to {900, 100}, and offset
        // 1000 needs nothing.
        if (offset >= e.fileSize || length <= 0)
            return Plan::kNothing;
        *data = {offset, std::min(length, e.fileSize - offset)};
    }
    const uint32_t chunk = source.cursor.baseStream != nullptr ? source.cursor.rawChunkSize : 0;
    // The digests lie directly behind the stored bytes, so a range that ends there just grows over
    // all of them. One request then does for both, and the separate digest range stays empty.
    if (data->offset + data->length == stored) {
        data->length +=
            static_cast<int64_t>(Kovex::ChunkMD5Bytes(static_cast<uint64_t>(stored), chunk));
    } else if (chunk != 0 && data->length > 0) {
        // The digests of every chunk the range touches.
        const int64_t first = data->offset / chunk;
        // The minus one gives the last byte inside the range. With stored 20000, chunk 4096 and
        // data {5000, 4000}, first is 1 and last is 8999 / 4096 = 2, so the digests are {20016,
        // 32}: two MD5s of 16 bytes, after skipping one.
        const int64_t last = (data->offset + data->length - 1) / chunk;
        *digests = {stored + first * 16, (last - first + 1) * 16};
    }
    return Plan::kRanges;
}

// Only an answer of exactly 1 counts as local; any other value is taken as missing.
bool IsLocal(File::StreamRecord* stream, int64_t offset, const Range& range) {
    return range.length <= 0 ||
           Kovex::IsRangeLocal(stream, offset + range.offset, range.length) == 1;
}

bool Check(const Source& source, int64_t offset, int64_t length) {
    Range data{};
    Range digests{};
    switch (PlanRange(source, offset, length, &data, &digests)) {
        case Plan::kChain:
            // The asked range plays no part for a patched file: the chain is judged as a whole, by
            // archive and name.
            return ZFileIsLocal(source.cursor.archive, source.name) == 1;
        case Plan::kNothing:
            return true;
        case Plan::kRanges:
            break;
    }
    File::StreamRecord* stream = source.stream();
    return stream == nullptr ||
           (IsLocal(stream, source.start(), digests) && IsLocal(stream, source.start(), data));
}

// Adds to the counters and does not reset them, so callers must start them at a known value.
// Either pointer may be null; without a local counter the stream is not asked at all.
void AddAmount(File::StreamRecord* stream, int64_t start, const Range& range, uint64_t* local,
               uint64_t* total) {
    if (range.length <= 0)
        return;
    const auto length = static_cast<uint64_t>(range.length);
    if (local != nullptr)
        *local += LocalBytesOfSpan(stream, static_cast<uint64_t>(start + range.offset), length);
    if (total != nullptr)
        *total += length;
}

void Amount(const Source& source, int64_t offset, int64_t length, uint64_t* local,
            uint64_t* total) {
    Range data{};
    Range digests{};
    const Plan plan = PlanRange(source, offset, length, &data, &digests);
    if (plan == Plan::kNothing)
        return;
    // The counts cover the newest piece alone, whatever range was asked for, while Make requests
    // the entire chain. The total can therefore be less than what Make needs.
    if (plan == Plan::kChain) {
        // The newest piece's whole span, as the bridge counts it.
        data = {0, static_cast<int64_t>(source.cursor.SpanLength())};
        digests = {0, 0};
    }
    AddAmount(source.stream(), source.start(), digests, local, total);
    AddAmount(source.stream(), source.start(), data, local, total);
}

bool Request(const Source& source, const Range& range, bool wait, RangeRequestResult* result,
             CompletionCallback* callback, void* userData) {
    if (range.length <= 0)
        return true;
    const auto offset = static_cast<uint64_t>(source.start() + range.offset);
    const auto length = static_cast<uint64_t>(range.length);
    File::StreamRecord* stream = source.stream();
    if (!StorageOfStream(stream))
        return true;  // not streamed: nothing to fetch
    // Waiting passes on the result and drops the callback; not waiting does the reverse.
    return wait ? MakeRangeLocal(stream, offset, length, result, userData)
                : RequestRange(stream, offset, length, callback, userData);
}

bool Make(const Source& source, int64_t offset, int64_t length, bool wait,
          RangeRequestResult* result, CompletionCallback* callback, void* userData) {
    Range data{};
    Range digests{};
    switch (PlanRange(source, offset, length, &data, &digests)) {
        case Plan::kChain:
            return MakeChainLocal(source.cursor, source.name, wait, result, callback, userData);
        case Plan::kNothing:
            return true;
        case Plan::kRanges:
            break;
    }
    // Digests go first, and if their request fails the data is not asked for. Both requests are
    // given the same callback.
    return Request(source, digests, wait, result, callback, userData) &&
           Request(source, data, wait, result, callback, userData);
}

// The caller's callback is held for the run; a run that fails makes it fail.
bool MakeHolding(const Source& source, int64_t offset, int64_t length, bool wait,
                 RangeRequestResult* result, CompletionCallback* callback, void* userData) {
    // Make may hand the callback to two requests in turn. This reference keeps it alive until the
    // second has been issued and the outcome is known.
    if (callback != nullptr)
        callback->AddRef();
    const bool ok = Make(source, offset, length, wait, result, callback, userData);
    if (callback != nullptr) {
        // Fail comes before Release, while the reference taken above still holds the callback.
        if (!ok)
            callback->Fail();
        callback->Release();
    }
    return ok;
}

}  // namespace

bool IsLogicalLocal(HZARCHIVE archive, const char* name, int64_t offset, int64_t length) {
    Source source;
    return FromPath(&source, archive, name) && Check(source, offset, length);
}

bool MakeLogicalLocal(HZARCHIVE archive, const char* name, int64_t offset, int64_t length,
                      bool wait, RangeRequestResult* result, CompletionCallback* callback,
                      void* userData) {
    Source source;
    if (!FromPath(&source, archive, name)) {
        // MakeHolding is not reached on this path, so the callback has to be failed here or its
        // owner would not learn of the failure.
        if (callback != nullptr)
            callback->Fail();
        return false;
    }
    return MakeHolding(source, offset, length, wait, result, callback, userData);
}

// Both counters stay as they were when the name is not found.
void GetLogicalLocalAmount(HZARCHIVE archive, const char* name, int64_t offset, int64_t length,
                           uint64_t* local, uint64_t* total) {
    Source source;
    if (FromPath(&source, archive, name))
        Amount(source, offset, length, local, total);
}

bool IsOpenFileLogicalLocal(HZFILE file, int64_t offset, int64_t length) {
    Source source;
    return FromOpenFile(&source, file) && Check(source, offset, length);
}

bool MakeOpenFileLogicalLocal(HZFILE file, int64_t offset, int64_t length, bool wait,
                              RangeRequestResult* result, CompletionCallback* callback,
                              void* userData) {
    Source source;
    if (!FromOpenFile(&source, file)) {
        // As in the lookup by name, a file without a record fails the callback before any request
        // exists.
        if (callback != nullptr)
            callback->Fail();
        return false;
    }
    return MakeHolding(source, offset, length, wait, result, callback, userData);
}

void GetOpenFileLogicalLocalAmount(HZFILE file, int64_t offset, int64_t length, uint64_t* local,
                                   uint64_t* total) {
    Source source;
    if (FromOpenFile(&source, file))
        Amount(source, offset, length, local, total);
}

}  // namespace Corvalen::Streaming
