/*
 * Checks stored file data chunk by chunk against MD5 digests that lie directly behind it, and
 * produces those digests when data is written. Opening a record creates an Md5BlockState with the
 * chunk layout, the digest table and a scratch buffer; reads fetch whole chunks around the request
 * and validate them, writes update the table in memory, and closing writes the table out.
 * AttachMd5ValidationTo slips such a record between a file's handler and whatever that handler
 * read from before. Requests on one record share the scratch buffer and the flags in its state, so
 * they must not run at the same time.
 */
#include "archive/io/md5_block_layer.h"

#include <algorithm>
#include <cstring>
#include <new>
#include <vector>

#include "archive/api/archive_errors.h"
#include "archive/api/library_state.h"
#include "archive/io/error_handler.h"
#include "archive/io/handler_factory.h"
#include "archive/io/io_handler.h"
#include "archive/io/io_stack.h"
#include "archive/open/archive_context.h"
#include "core/hash/md5.h"

namespace System_Kovex {
namespace {

using Corvalen::Kovex::PushArchiveError;

constexpr uint32_t kDigestSize = 16;
constexpr int kRepairAttempts = 3;

// State of one open record. The data is cut into chunks of equal size, with a possibly shorter
// last one, and the table follows the data at offset dataSize. With 10000 bytes and chunks of 4096
// there are 3 chunks, the last of 1808 bytes, and a table of 48 bytes.
struct Md5BlockState {
    std::vector<uint8_t> table;  // 16 bytes a chunk; loaded when tableLoaded
    bool tableLoaded = false;
    // Holds one chunk, or two when a read has both a partial first and a partial last chunk.
    std::vector<uint8_t> scratch;
    uint32_t chunk = 0;    // R
    int64_t dataSize = 0;  // D
    uint32_t chunks = 0;   // K
    // Archive position of the first stored byte. Read and write requests carry archive positions,
    // and this is subtracted to get offsets into the data.
    int64_t base = 0;
    IOFileRecord* owner = nullptr;  // M
    // The three flags below describe the request last given to Classify and mean nothing for a
    // request that covers the whole data.
    bool headPartial = false;
    bool tailPartial = false;
    bool lastShort = false;
    // Set by an open for writing or by the first write; it makes a zero digest count as one that
    // is not recorded yet.
    bool writeMode = false;
    // End of the highest byte written so far, and the place where the digest table goes at close.
    int64_t writtenUpTo = 0;
};

Md5BlockState* StateOf(IOFileRecord* record) {
    return static_cast<Md5BlockState*>(record->md5BlockState);
}

uint64_t ChunksOf(int64_t size, uint32_t chunk) {
    // Rounds up: 10000 bytes in chunks of 4096 give 14095 / 4096 = 3, and no bytes give 0 chunks.
    // The size must not be negative and the chunk must not be 0.
    return (static_cast<uint64_t>(size) + chunk - 1) / chunk;
}

// Stored bytes [offset, offset + count) of the file through M's own handler.
bool ReadStored(Md5BlockState* state, void* buffer, int64_t offset, uint32_t count) {
    IOFileRecord* m = state->owner;
    if (count == 0)
        return true;
    if (m->ioHandler == nullptr || m->readFunction == nullptr)
        return false;
    // Set again before the access because SetMd5BlockBase may have moved the file since the last
    // one; the offset passed on counts from this base.
    m->ioHandler->SetBasePosition(state->base);
    // The read function puts the number of bytes it delivered here, and a short read counts as a
    // failure, since a digest over a partly filled buffer would say nothing.
    uint32_t done = count;
    return m->readFunction(m->ioHandler, buffer, offset, &done) && done == count;
}

bool WriteStored(Md5BlockState* state, const void* buffer, int64_t offset, uint32_t count) {
    IOFileRecord* m = state->owner;
    if (count == 0)
        return true;
    if (m->ioHandler == nullptr || m->writeFunction == nullptr)
        return false;
    m->ioHandler->SetBasePosition(state->base);
    return m->writeFunction(m->ioHandler, buffer, offset, count);
}

uint32_t ChunkLength(const Md5BlockState* state, uint32_t index) {
    // The index must be below the chunk count, or the remaining length would turn negative and
    // wrap in the cast. For 10000 bytes in chunks of 4096, index 2 starts at 8192 and has 1808
    // bytes.
    const int64_t start = static_cast<int64_t>(index) * state->chunk;
    return static_cast<uint32_t>(std::min<int64_t>(state->chunk, state->dataSize - start));
}

// The whole-length form of MD5Buffer: a chunk's length is unsigned.
void DigestOf(const uint8_t* data, uint32_t length, uint8_t* digest) {
    Corvalen::Hash::MD5Context context;
    Corvalen::Hash::MD5Init(&context);
    Corvalen::Hash::MD5Update(&context, data, length);
    Corvalen::Hash::MD5Final(&context, digest);
}

bool DigestMatches(const uint8_t* data, uint32_t length, const uint8_t* digest) {
    uint8_t actual[kDigestSize];
    DigestOf(data, length, actual);
    return std::memcmp(actual, digest, kDigestSize) == 0;
}

void StoreDigest(Md5BlockState* state, uint32_t index, const uint8_t* data, uint32_t length) {
    // Changes the table in memory, which must already reach this index; the archive gets the
    // digests at close.
    DigestOf(data, length, state->table.data() + kDigestSize * index);
}

// Chunk `index`, `length` bytes at `data`, against its digest; a mismatch goes to M's error
// handler up to three times, and *repaired says whether the data was fetched again.
bool ValidateBlock(Md5BlockState* state, uint8_t* data, uint32_t index, uint32_t length,
                   bool* repaired) {
    *repaired = false;
    // The table must be loaded by the caller. The pointer also goes to the error handler below, as
    // the value the repaired data has to meet.
    uint8_t* digest = state->table.data() + kDigestSize * index;
    if (state->writeMode && Corvalen::Hash::MD5DigestIsZero(digest))
        return true;  // not recorded yet
    if (DigestMatches(data, length, digest))
        return true;
    Corvalen::Kovex::ZqvErrorHandler* handler = state->owner->errorHandler;
    if (handler == nullptr)
        return false;
    for (int attempt = 1; attempt <= kRepairAttempts; ++attempt) {
        // The handler gets the same buffer that was checked, so a successful repair replaces the
        // chunk in place, and the new bytes are digested again before they are accepted.
        const bool fetched =
            handler->HandleMD5BlockError(state->owner, data, state->dataSize, index, state->chunk,
                                         static_cast<int32_t>(length), digest);
        const bool matched = fetched && DigestMatches(data, length, digest);
        // Logged for a successful attempt too, with 1 as the last number, so a read that succeeds
        // after a repair still leaves entries in the error list.
        PushArchiveError(ZFILE_ERROR_FILE_INVALID, "%s - ValidateBlock fail %d %d %d %d",
                         "ValidateBlock", static_cast<int>(index), static_cast<int>(length),
                         attempt, matched ? 1 : 0);
        if (matched) {
            *repaired = true;
            return true;
        }
    }
    return false;
}

bool LoadDigests(Md5BlockState* state) {
    if (state->tableLoaded)
        return true;
    const uint64_t bytes = static_cast<uint64_t>(state->chunks) * kDigestSize;
    // The read below takes a 32-bit count, so a larger table is refused instead of being cut
    // short.
    if (bytes > 0xFFFFFFFFu)
        return false;
    state->table.assign(bytes, 0);
    if (!ReadStored(state, state->table.data(), state->dataSize, static_cast<uint32_t>(bytes)))
        return false;
    // Set after the read has succeeded; a failed load is therefore tried again by the next
    // request.
    state->tableLoaded = true;
    return true;
}

// 0 the whole data, 1 inside one chunk, 2 across chunks; -1 for a request that cannot be
// checked. Sets the three flags and makes room for one chunk in the scratch.
int Classify(Md5BlockState* state, int64_t a, uint32_t length) {
    const int64_t d = state->dataSize;
    // An offset equal to the data size passes, which lets an empty request at the very end
    // through.
    if (a < 0 || a > d)
        return -1;
    // Returns before the flags and the scratch are touched, so callers must look at the type
    // before they use either.
    if (a == 0 && length == d)
        return 0;
    const uint32_t r = state->chunk;
    const int64_t end = a + length;
    state->headPartial = a % r > 0;
    // The request ends in a full-sized chunk when the data divides evenly or the end comes no
    // later than the start of the last chunk; then a remainder means a partial tail. Otherwise it
    // ends in the short last chunk, which is whole just when the end is the end of the data. For
    // 10000 bytes in chunks of 4096, an end of 9000 is past 8192 and differs from 10000, so the
    // tail is partial. With no chunks the first test already holds, so chunks - 1 is not
    // evaluated.
    if (d % r == 0 || static_cast<int64_t>(r) * (state->chunks - 1) >= end) {
        state->lastShort = false;
        state->tailPartial = end % r != 0;
    } else {
        state->lastShort = true;
        state->tailPartial = end != d;
    }
    if (state->scratch.size() < r)
        state->scratch.resize(r);
    // Compares the end counted from the first chunk's start with the end inside the last chunk;
    // they agree when no edge is crossed. With chunks of 4096, offset 5000 and length 1000 give
    // 1904 on both sides, so type 1. Length 5000 gives 5904 against 1808, so type 2.
    return a % r + length == (end - 1) % r + 1 ? 1 : 2;
}

bool ValidatedRead(Md5BlockState* state, uint8_t* buffer, int64_t a, uint32_t length) {
    // For types 0 and 2 the caller's buffer is filled before the digests are checked, so its
    // content may be used only when this returns true.
    const uint32_t r = state->chunk;
    const int64_t end = a + length;
    // A request past the data would index digests the table does not have.
    const int type = end <= state->dataSize ? Classify(state, a, length) : -1;
    if (type < 0) {
        PushArchiveError(ZFILE_ERROR_FILE_INVALID,
                         "%s - stored range %lld + %u passes the %lld bytes the digests cover",
                         "ValidateRead", static_cast<long long>(a), length,
                         static_cast<long long>(state->dataSize));
        return false;
    }
    if (length == 0)
        return true;

    // Fetch.
    const auto first = static_cast<uint32_t>(a / r);
    const auto last = static_cast<uint32_t>((end - 1) / r);
    uint8_t* scratch = state->scratch.data();
    uint32_t tailRoom = 0;  // where the last chunk sits in the scratch
    if (type == 0) {
        if (!ReadStored(state, buffer, a, length))
            return false;
    } else if (type == 1) {
        // The digest covers the whole chunk, so all of it is read even if the caller wants a few
        // bytes.
        if (!ReadStored(state, scratch, static_cast<int64_t>(first) * r, ChunkLength(state, first)))
            return false;
    } else {
        const auto within = static_cast<uint32_t>(a % r);
        // Rebuilds the first chunk in the scratch: the bytes before the request come from the
        // archive here, the rest is copied from the buffer below. For offset 5000 in chunks of
        // 4096, 904 bytes are read from 4096 on and 3192 are copied behind them.
        if (state->headPartial && !ReadStored(state, scratch, a - within, within))
            return false;
        if (!ReadStored(state, buffer, a, length))
            return false;
        if (state->headPartial)
            std::memcpy(scratch + within, buffer, r - within);
        if (state->tailPartial) {
            // Both ends are partial, so the tail chunk goes into a second half of the scratch. The
            // resize keeps the head bytes but may move the storage, so the pointer has to be taken
            // again afterwards.
            if (state->headPartial) {
                tailRoom = r;
                if (state->scratch.size() < 2 * static_cast<size_t>(r))
                    state->scratch.resize(2 * static_cast<size_t>(r));
                scratch = state->scratch.data();
            }
            // Rebuilds the last chunk the same way, with the missing bytes at its end. For 10000
            // bytes in chunks of 4096 and a request from 5000 to 9000, the chunk starts at 8192,
            // 808 bytes of it are in the buffer and the other 1000 are read from offset 9000.
            const int64_t lastStart = static_cast<int64_t>(last) * r;
            const auto inside = static_cast<uint32_t>(end - lastStart);
            const uint32_t lastLength = ChunkLength(state, last);
            if (!ReadStored(state, scratch + tailRoom + inside, end, lastLength - inside))
                return false;
            std::memcpy(scratch + tailRoom, buffer + (lastStart - a), inside);
        }
    }

    // Check.
    bool ok = LoadDigests(state);
    bool repaired = false;
    if (ok && type == 1) {
        // The buffer gets its bytes after the chunk has passed, so for a request inside one chunk
        // a failed check leaves it untouched.
        ok = ValidateBlock(state, scratch, first, ChunkLength(state, first), &repaired);
        if (ok)
            std::memcpy(buffer, scratch + (a - static_cast<int64_t>(first) * r), length);
    } else if (ok) {
        for (uint32_t c = first; ok && c <= last; ++c) {
            const int64_t chunkStart = static_cast<int64_t>(c) * r;
            const uint32_t chunkLength = ChunkLength(state, c);
            if (type == 2 && c == first && state->headPartial) {
                ok = ValidateBlock(state, scratch, c, chunkLength, &repaired);
                // The buffer already has the same bytes as the scratch unless a repair replaced
                // them, so the copy back is needed after a repair alone.
                if (ok && repaired)
                    std::memcpy(buffer, scratch + (a - chunkStart), r - a % r);
            } else if (type == 2 && c == last && state->tailPartial) {
                ok = ValidateBlock(state, scratch + tailRoom, c, chunkLength, &repaired);
                if (ok && repaired)
                    std::memcpy(buffer + (chunkStart - a), scratch + tailRoom,
                                static_cast<size_t>(end - chunkStart));
            } else {
                // A whole chunk is checked, and if need be repaired, directly in the caller's
                // buffer.
                ok = ValidateBlock(state, buffer + (chunkStart - a), c, chunkLength, &repaired);
            }
        }
    }
    if (!ok) {
        PushArchiveError(ZFILE_ERROR_FILE_INVALID, "%s - InitializeMD5Buffer fail %d %lld",
                         "ValidateRead", type, static_cast<long long>(a));
        // Drops the table so that the next read fetches the digests again instead of judging by a
        // copy that may itself be bad.
        state->tableLoaded = false;
        state->table.clear();
    }
    return ok;
}

// Grows the data (and the zero-filled digest table) to cover `end` stored bytes.
bool GrowTo(Md5BlockState* state, int64_t end) {
    if (end < state->dataSize)
        return true;
    // Nothing in the state changes until the new table size is known to fit in 32 bits. The resize
    // keeps the digests taken so far, and new entries are zero, which write mode reads as not
    // recorded.
    const uint64_t chunks = ChunksOf(end, state->chunk);
    if (chunks > 0xFFFFFFFFu / kDigestSize)
        return false;
    state->dataSize = end;
    state->chunks = static_cast<uint32_t>(chunks);
    state->table.resize(static_cast<size_t>(chunks) * kDigestSize, 0);
    state->tableLoaded = true;
    return true;
}

// The bytes chunk `index` already has (those below the written-up-to mark), checked, into the
// zeroed scratch.
bool LoadWrittenChunk(Md5BlockState* state, uint32_t index) {
    const uint32_t r = state->chunk;
    std::fill(state->scratch.begin(), state->scratch.begin() + r, 0);
    const int64_t start = static_cast<int64_t>(index) * r;
    // Part of this chunk that lies below the mark: with 5000 bytes written and chunks of 4096,
    // chunk 1 has 904. A chunk past the mark gives a negative number and stays zeroed.
    const int64_t written = std::min<int64_t>(state->writtenUpTo - start, r);
    if (written <= 0)
        return true;
    bool repaired = false;
    // The old bytes are checked before they are digested anew; otherwise damaged bytes would get a
    // fresh digest that matches them.
    return ReadStored(state, state->scratch.data(), start, static_cast<uint32_t>(written)) &&
           ValidateBlock(state, state->scratch.data(), index, static_cast<uint32_t>(written),
                         &repaired);
}

// Chunk `index` with `length` bytes of `bytes` laid over it at `within`; its digest covers it up
// to the end of what is written.
bool DigestOverlaid(Md5BlockState* state, uint32_t index, const uint8_t* bytes, uint32_t within,
                    uint32_t length, int64_t writeEnd) {
    if (!LoadWrittenChunk(state, index))
        return false;
    std::memcpy(state->scratch.data() + within, bytes, length);
    const int64_t start = static_cast<int64_t>(index) * state->chunk;
    // With 10000 bytes expected, a first write of 1000 gives chunk 0 a digest over those 1000
    // bytes. A second write up to 2000 checks the 1000 old bytes against it and then stores a
    // digest over 2000.
    const int64_t stop = std::min<int64_t>(start + ChunkLength(state, index),
                                           std::max(state->writtenUpTo, writeEnd));
    StoreDigest(state, index, state->scratch.data(), static_cast<uint32_t>(stop - start));
    return true;
}

bool DigestingWrite(Md5BlockState* state, const uint8_t* buffer, int64_t a, uint32_t length) {
    // Digests are updated before the data goes out, because merging into a partly written chunk
    // reads the old bytes and compares them with the old digest; written first, the new bytes
    // would fail that comparison.
    state->writeMode = true;
    const int64_t end = a + length;
    if (a < 0 || !GrowTo(state, end))
        return false;
    const uint32_t r = state->chunk;
    const int type = Classify(state, a, length);
    if (type < 0)
        return false;
    if (length > 0) {
        const auto first = static_cast<uint32_t>(a / r);
        const auto last = static_cast<uint32_t>((end - 1) / r);
        const auto within = static_cast<uint32_t>(a % r);
        if (type == 0) {
            for (uint32_t c = 0; c < state->chunks; ++c)
                StoreDigest(state, c, buffer + static_cast<int64_t>(c) * r, ChunkLength(state, c));
        } else if (type == 1) {
            // The write fills exactly one chunk, so nothing old has to be merged in.
            if (!state->headPartial && !state->tailPartial)
                StoreDigest(state, first, buffer, length);
            else if (!DigestOverlaid(state, first, buffer, within, length, end))
                return false;
        } else {
            uint32_t c = first;
            if (state->headPartial) {
                if (!DigestOverlaid(state, first, buffer, within, r - within, end))
                    return false;
                ++c;
            }
            // The loop stops before a partial last chunk, which is merged separately below; the
            // chunks in between lie whole in the buffer.
            const uint32_t stop = state->tailPartial ? last : last + 1;
            for (; c < stop; ++c) {
                // Place of the chunk in the buffer: with chunks of 4096 and a write at 1000, chunk
                // 1 begins at 3096.
                const int64_t at = static_cast<int64_t>(c) * r - a;
                StoreDigest(state, c, buffer + at, ChunkLength(state, c));
            }
            if (state->tailPartial) {
                const int64_t lastStart = static_cast<int64_t>(last) * r;
                if (!DigestOverlaid(state, last, buffer + (lastStart - a), 0,
                                    static_cast<uint32_t>(end - lastStart), end))
                    return false;
            }
        }
    }
    // A gap before the write is filled with zeros (their digests are not taken).
    if (state->writtenUpTo < a) {
        std::vector<uint8_t> zeros(r, 0);
        for (int64_t at = state->writtenUpTo; at < a;) {
            // Pieces of at most one chunk, the size of the zero buffer: from 1000 to 6000 with
            // chunks of 4096 these are 4096 and then 904 bytes.
            const auto piece = static_cast<uint32_t>(std::min<int64_t>(r, a - at));
            if (!WriteStored(state, zeros.data(), at, piece))
                return false;
            at += piece;
        }
    }
    if (!WriteStored(state, buffer, a, length))
        return false;
    // Rewriting earlier bytes must not pull the mark back, since the table is placed by it.
    state->writtenUpTo = std::max(state->writtenUpTo, end);
    return true;
}

// --- layer operations ----------------------------------------------------------------------

bool Md5Open(IOLayer*, IORequest* request) {
    IOFileRecord* record = request->file;
    // For an open, count carries the chunk size and not a length.
    const uint32_t chunk = request->count;
    if (chunk == 0 || request->blockEntry == nullptr)
        return false;
    const Corvalen::Kovex::BlockEntry& entry = *request->blockEntry;
    // The digests cover the bytes as they are stored; the file size stands in while no stored size
    // is known, as for a new file.
    const int64_t data = entry.storedSize != 0 ? entry.storedSize : entry.fileSize;
    const uint64_t chunks = data < 0 ? 0 : ChunksOf(data, chunk);
    if (data < 0 || chunks > 0xFFFFFFFFu / kDigestSize)
        return false;
    auto* state = new (std::nothrow) Md5BlockState();
    if (state == nullptr)
        return false;
    state->chunk = chunk;
    state->dataSize = data;
    state->chunks = static_cast<uint32_t>(chunks);
    state->owner = record;
    state->writeMode = (request->flags & kFileOpenWrite) != 0;
    if (state->writeMode && state->chunks > 0) {
        // A writer starts from an empty table and does not load the old digests from the archive.
        state->table.assign(static_cast<size_t>(state->chunks) * kDigestSize, 0);
        state->tableLoaded = true;
    }
    // Attached last, so a failed open leaves no state on the record to clean up.
    record->md5BlockState = state;
    return true;
}

bool Md5Close(IOLayer*, IORequest* request) {
    IOFileRecord* record = request->file;
    bool result = true;
    if (Md5BlockState* state = StateOf(record)) {
        if (state->writeMode && state->tableLoaded && !state->table.empty()) {
            // The table is sized and placed by what was really written. With 10000 bytes expected
            // but 5000 written in chunks of 4096, two digests, 32 bytes, go to offset 5000. This
            // must happen before the handler is deleted further down, because the write goes
            // through it.
            const uint64_t bytes = ChunksOf(state->writtenUpTo, state->chunk) * kDigestSize;
            result =
                WriteStored(state, state->table.data(), state->writtenUpTo,
                            static_cast<uint32_t>(std::min<uint64_t>(bytes, state->table.size())));
        }
        delete state;
        record->md5BlockState = nullptr;
    }
    delete record->ioHandler;  // heap objects of their own, unlike an archive file's
    record->ioHandler = nullptr;
    delete record->errorHandler;
    record->errorHandler = nullptr;
    record->readFunction = nullptr;
    record->writeFunction = nullptr;
    return result;
}

// Whether the stored bytes, and the digests after them, lie inside the archive.
bool InsideArchive(const Md5BlockState* state) {
    const Corvalen::Kovex::ArchiveContext* archive = state->owner->archive;
    if (archive == nullptr)
        return true;
    // The sum is unsigned and a negative base would wrap, which is why the base is tested on its
    // own in the result.
    const uint64_t end = static_cast<uint64_t>(state->base) +
                         static_cast<uint64_t>(state->dataSize) +
                         static_cast<uint64_t>(state->chunks) * kDigestSize;
    return state->base >= 0 && end <= archive->header.archiveSize;
}

bool Md5Read(IOLayer*, IORequest* request) {
    Md5BlockState* state = StateOf(request->file);
    IOFileRecord* m = request->file;
    if (state == nullptr || (request->flags & kReadUnchecked)) {
        // Unchecked: straight through M's handler.
        if (m->ioHandler == nullptr || m->readFunction == nullptr)
            return false;
        if (state != nullptr)
            m->ioHandler->SetBasePosition(state->base);
        // The offset is turned into one relative to the handler's own base, and the count may come
        // back smaller, since this path accepts a short read.
        const int64_t base = m->ioHandler->basePosition();
        uint32_t done = request->count;
        if (!m->readFunction(m->ioHandler, request->buffer, request->offset - base, &done))
            return false;
        request->count = done;
        return true;
    }
    // Tested before the fetch, so a range outside the archive is reported as an I/O error and does
    // not start repair attempts.
    if (!InsideArchive(state)) {
        PushArchiveError(ZFILE_ERROR_FILE_IO_ERROR,
                         "%s - stored bytes at %lld (%lld bytes and their digests) lie outside "
                         "the archive",
                         "ValidateRead", static_cast<long long>(state->base),
                         static_cast<long long>(state->dataSize));
        return false;
    }
    // From archive position to offset in the data: with the base at 512, a request at 5512 becomes
    // 5000.
    const int64_t a = request->offset - state->base;
    if (!ValidatedRead(state, static_cast<uint8_t*>(request->buffer), a, request->count))
        return false;
    return true;
}

bool Md5Write(IOLayer*, IORequest* request) {
    Md5BlockState* state = StateOf(request->file);
    IOFileRecord* m = request->file;
    // Without a state there are no digests to keep, and the bytes go straight to the handler.
    if (state == nullptr) {
        if (m->ioHandler == nullptr || m->writeFunction == nullptr)
            return false;
        return m->writeFunction(m->ioHandler, request->buffer,
                                request->offset - m->ioHandler->basePosition(), request->count);
    }
    return DigestingWrite(state, static_cast<const uint8_t*>(request->buffer),
                          request->offset - state->base, request->count);
}

bool Md5PhysicalSpan(IOLayer* layer, IORequest* request) {
    Md5BlockState* state = StateOf(request->file);
    if (state == nullptr)
        return ForwardToLower(layer, request);
    const uint32_t r = state->chunk;
    // Widens the range to the chunks a checked read has to fetch. Offset 5000 and count 1000 with
    // chunks of 4096 become 4096 to 8192, cut at the end of the data. Unlike in read and write,
    // the offset here counts from the start of the data. A start past the end gives a count of 0.
    const int64_t start = std::max<int64_t>(0, request->offset) / r * r;
    int64_t end = (request->offset + static_cast<int64_t>(request->count) + r - 1) / r * r;
    end = std::min(end, state->dataSize);
    request->offset = start;
    request->count = static_cast<uint32_t>(std::max<int64_t>(0, end - start));
    return true;
}

constexpr IOLayer kMd5BlockLayer = [] {
    IOLayer layer{};
    layer.mask = kLayerMd5Blocks;
    layer.ops[IO_OP_OPEN] = &Md5Open;
    layer.ops[IO_OP_CLOSE] = &Md5Close;
    layer.ops[IO_OP_READ] = &Md5Read;
    layer.ops[IO_OP_WRITE] = &Md5Write;
    layer.ops[IO_OP_GET_PHYSICAL_SPAN] = &Md5PhysicalSpan;
    return layer;
}();

}  // namespace

const IOLayer& GetMd5BlockLayerTemplate() {
    return kMd5BlockLayer;
}

IOFileRecord* OpenMd5BlockRecord(const Corvalen::Kovex::BlockEntry& entry, uint32_t chunkSize,
                                 uint32_t fileOpenFlags) {
    IOLayer* stack = GetIOStack(kLayerMd5Blocks);
    if (stack == nullptr || chunkSize == 0)
        return nullptr;
    IOFileRecord* record = AllocateFileRecord(sizeof(IOFileRecord));
    if (record == nullptr)
        return nullptr;
    record->blockEntry = entry;
    // A negative index names no entry in the block table, so writing the entry back through this
    // record is refused.
    record->entryIndex = -2;
    record->stack = stack;
    IORequest request{};
    request.op = IO_OP_OPEN;
    request.file = record;
    request.blockEntry = &entry;
    request.count = chunkSize;
    request.flags = fileOpenFlags;
    if (!RunFileOperation(&request)) {
        // The record has no digest state at this point and is freed directly, without a close. On
        // success it still lacks its handlers, which the caller has to supply.
        FreeFileRecord(record);
        return nullptr;
    }
    return record;
}

bool AttachMd5ValidationTo(IOFileRecord* file, uint32_t chunkSize, uint32_t fileOpenFlags,
                           IOFileRecord** madeHandlerFor) {
    if (madeHandlerFor != nullptr)
        *madeHandlerFor = nullptr;
    IOFileRecord* m = OpenMd5BlockRecord(file->blockEntry, chunkSize, fileOpenFlags);
    if (m == nullptr)
        return false;
    // Until M holds references, dropping it would run its close; a record that failed here is
    // closed and freed by one reference taken and dropped.
    const auto discard = [m] {
        AddFileRecordRef(m);
        DropFileRecordRef(m);
    };

    Corvalen::Kovex::ArchiveContext* archive = file->archive;
    IOFileRecord* archiveFile =
        archive != nullptr && archive->stream != nullptr ? archive->stream->record : nullptr;
    // What the file read from until now; the new record takes that place, and its own handler
    // reads from there.
    IOFileRecord* below = file->ioHandler != nullptr ? file->ioHandler->lower() : archiveFile;
    m->ioHandler = new (std::nothrow) IOHandler(m, below);
    const ErrorHandlerKind errorKind = Corvalen::Kovex::IsRepairDisabled()
                                           ? ErrorHandlerKind::kPlain
                                           : ErrorHandlerKind::kRepairOnDemand;
    m->errorHandler = NewErrorHandler(errorKind);
    if (m->ioHandler == nullptr || m->errorHandler == nullptr) {
        discard();
        return false;
    }
    IOHandler* handler = file->ioHandler;
    // A file without a handler read the archive directly and gets one here, because the new record
    // can be reached only through a handler's lower link. The caller is told, so it can tell a
    // handler made here from one that was there before.
    if (handler == nullptr) {
        handler = new (std::nothrow) IOHandler(file, archiveFile);
        if (handler == nullptr) {
            discard();
            return false;
        }
        file->ioHandler = handler;
        if (madeHandlerFor != nullptr)
            *madeHandlerFor = file;
    }
    m->ioHandler->SetBasePosition(file->blockEntry.position);
    // The archive is what read requests take the outer limit from; without it the range test
    // passes unconditionally.
    if (m->archive == nullptr)
        m->archive = archive;
    if (m->name == nullptr)
        m->name = file->name;  // borrowed: M lives inside the file's lifetime
    if (m->lowerFile == nullptr && below != nullptr)
        m->lowerFile = below->lowerFile;
    // Linked in after the last step that can fail, so a failed attach leaves an existing handler
    // reading as before. The handler keeps its own base position.
    handler->SetLower(m, handler->basePosition());
    SetMd5BlockBase(m, file->blockEntry.position);
    return true;
}

// Must be called when the file gets a new place, as the writers do after allocating space;
// otherwise digests and data would still be sought at the old one. Null and records without digest
// state are accepted, so the caller need not know what its lower record is.
void SetMd5BlockBase(IOFileRecord* md5Record, int64_t position) {
    if (md5Record == nullptr)
        return;
    if (Md5BlockState* state = StateOf(md5Record))
        state->base = position;
}

}  // namespace System_Kovex

namespace Corvalen::Kovex {

bool AttachMd5Validation(HZFILE file, uint32_t rawChunkSize, uint32_t fileOpenFlags) {
    System_Kovex::IOFileRecord* record = System_Kovex::RecordOf(file);
    return record != nullptr &&
           System_Kovex::AttachMd5ValidationTo(record, rawChunkSize, fileOpenFlags, nullptr);
}

}  // namespace Corvalen::Kovex
