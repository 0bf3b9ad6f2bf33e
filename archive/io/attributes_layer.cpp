/*
 * Computes checksums of a file's bytes as reads and writes pass through, then stores them or
 * checks them against an expected MD5. Open picks what to hash and what to do at the end, and
 * hangs that choice on the record as an AttributesState. Reads and writes go to the lower layer
 * first; the bytes they moved then advance the state's mark, and the finish step runs when the
 * mark reaches the total. Close frees the state, first parking a half-done verification in the
 * archive, where the next open of the entry looks for it.
 */
#include "archive/io/attributes_layer.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <string>

#include "archive/api/archive_files.h"
#include "archive/api/archive_handles.h"
#include "archive/api/library_state.h"
#include "archive/format/archive_tables.h"
#include "archive/io/delta_layer.h"
#include "archive/open/archive_context.h"
#include "core/file/streaming_hooks.h"
#include "core/format/printf.h"
#include "core/hash/checksum.h"
#include "core/hash/md5.h"
#include "core/hash/tables.h"

namespace System_Kovex {
namespace {

using Corvalen::Kovex::ArchiveContext;

// Open sets Update and Finish as a pair: Update picks the hashes fed with bytes, Finish what
// happens once the mark reaches the total. Verification pairs kMd5 with kVerify.
enum class Update : uint8_t { kNone, kCrc, kMd5, kBoth };
enum class Finish : uint8_t { kNone, kStoreCrc, kStoreMd5, kStoreBoth, kVerify };

// Counts the terminating null, so at most 4095 characters of report text reach the callback.
constexpr size_t kReportCapacity = 4096;

struct AttributesState {
    uint32_t crc = 0;
    Corvalen::Hash::MD5Context md5{};
    int64_t mark = 0;  // bytes hashed, from byte 0 in order
    // The size at which the finish step runs, taken from the block entry at open and replaced by a
    // set size.
    int64_t total = 0;
    Update update = Update::kNone;
    Finish finish = Finish::kNone;
    bool passFromZero = true;  // this open began hashing at byte 0
};

// A verification left half done by a close, taken up by the next open of the entry.
class SavedAttributesState final : public Corvalen::Kovex::SavedVerificationState {
public:
    // The key AttributesOpen matches against the index of the entry being opened.
    int32_t entryIndex = -1;
    int64_t mark = 0;
    Corvalen::Hash::MD5Context md5{};
    uint32_t crc = 0;
};

// Null before open attaches a state and after close deletes it, so the read, write, set size and
// close handlers test the result.
AttributesState* StateOf(IOFileRecord* record) {
    return static_cast<AttributesState*>(record->attributesState);
}

// Leaves update, finish and total alone, so a second pass over the same open record hashes and
// finishes as the first did.
void ResetHash(AttributesState* state) {
    Corvalen::Hash::MD5Init(&state->md5);
    state->crc = 0;
    state->mark = 0;
}

// Continues both hashes from their earlier values, so the bytes must follow directly on those
// already fed. Moving the mark is left to HashMoved.
void Feed(AttributesState* state, const uint8_t* bytes, uint32_t count) {
    if (state->update == Update::kCrc || state->update == Update::kBoth)
        state->crc = Corvalen::Hash::Crc32(bytes, count, state->crc);
    if (state->update == Update::kMd5 || state->update == Update::kBoth)
        Corvalen::Hash::MD5Update(&state->md5, bytes, count);
}

// The entry's verify-pending byte, cleared in the record and in the archive's block table.
void ClearVerifyPending(IOFileRecord* record) {
    record->blockEntry.verifyPending = 0;
    ArchiveContext* archive = record->archive;
    if (archive == nullptr || record->entryIndex < 0)
        return;
    // The index is checked under the same lock as the write, so both see the same table.
    std::lock_guard<Corvalen::Lock::Mutex> guard(archive->spaceLock);
    if (static_cast<size_t>(record->entryIndex) < archive->blockEntries.size())
        Corvalen::Kovex::SetEntryVerifyPending(archive, static_cast<uint32_t>(record->entryIndex),
                                               false);
}

// The digests go into the record's block entry and into the archive's block table.
bool StoreResults(IOFileRecord* record, AttributesState* state) {
    const bool storeCrc = state->finish == Finish::kStoreCrc || state->finish == Finish::kStoreBoth;
    const bool storeMd5 = state->finish == Finish::kStoreMd5 || state->finish == Finish::kStoreBoth;
    // MD5Final ends the running hash and writes the digest straight into the record's entry, from
    // which the archive's table is filled below.
    if (storeMd5)
        Corvalen::Hash::MD5Final(&state->md5, record->blockEntry.md5);
    if (storeCrc)
        record->blockEntry.crc32 = state->crc;
    ArchiveContext* archive = record->archive;
    if (archive == nullptr || record->entryIndex < 0)
        return true;
    std::lock_guard<Corvalen::Lock::Mutex> guard(archive->spaceLock);
    // An index outside the table still counts as success: the record keeps the digests and the
    // write that completed the hash does not fail.
    if (static_cast<size_t>(record->entryIndex) >= archive->blockEntries.size())
        return true;
    const auto index = static_cast<uint32_t>(record->entryIndex);
    if (storeMd5)
        Corvalen::Kovex::SetEntryMD5(archive, index, record->blockEntry.md5);
    if (storeCrc)
        Corvalen::Kovex::SetEntryCRC32(archive, index, record->blockEntry.crc32);
    return true;
}

// "<archive>" (a view: "<archive>#<sub-path>"), or "<<Direct File>>" outside any archive.
std::string HolderOf(const IOFileRecord* record) {
    const ArchiveContext* archive = record->archive;
    if (archive == nullptr)
        return "<<Direct File>>";
    // A handle other than the archive's own may be a view. The text is built before the view is
    // released, and stays empty when the handle does not resolve or is no view, which falls back
    // to the archive's file name.
    if (record->archiveHandle != 0 && record->archiveHandle != archive->handle) {
        std::string text;
        if (ArchiveContext* view = Corvalen::Kovex::GetArchivePtr(record->archiveHandle, true)) {
            if (view->IsView())
                text = std::string(view->fileName) + "#" + view->viewSubPath;
            Corvalen::Kovex::ReleaseArchivePtr(view);
        }
        if (!text.empty())
            return text;
    }
    return archive->fileName;
}

// A mismatch that is not repaired: the computed digest, the size, whether streaming is on, and
// the archives holding the file and every file of its patch chain, to the mismatch callback.
void ReportMismatch(IOFileRecord* record, const uint8_t* digest, int64_t total) {
    // Two hex digits for each digest byte and a terminating null: 33 characters for a 16-byte MD5.
    char hex[2 * Corvalen::Hash::kMD5DigestSize + 1];
    Corvalen::Hash::HexDigits(digest, Corvalen::Hash::kMD5DigestSize, hex);
    char head[Corvalen::String::kPrintfCapacity];
    Corvalen::String::Printf(head, "%s %lld %d\n", hex, static_cast<long long>(total),
                             IsStreamingInitialized() ? 1 : 0);
    std::string report = head;
    bool chain = false;
    // Starts at the file itself and follows the delta sources until there are none, adding one
    // line per record. One record with delta state is enough to add the marker line after the
    // list.
    for (const IOFileRecord* at = record; at != nullptr; at = GetDeltaSourceRecord(at)) {
        report += HolderOf(at) + "\n";
        chain = chain || at->deltaState != nullptr;
    }
    if (chain)
        report += "<<Broken Delta File Found>>\n";
    if (report.size() >= kReportCapacity)
        report.resize(kReportCapacity - 1);
    // Loaded once into a local, so the null test and the call use the same pointer even if another
    // thread changes the option in between.
    const Corvalen::Kovex::SignatureMismatchCallback callback =
        Corvalen::Kovex::GetKovexGlobalState()->options.signatureMismatchCallback.load(
            std::memory_order_relaxed);
    if (callback != nullptr)
        callback(record->name != nullptr ? record->name : "", report.c_str());
}

// False fails the read that completed the hash. A match or a reported mismatch settles the entry
// and clears its pending byte; the retry path leaves the byte set so that the next pass is checked
// again.
bool Verify(IOFileRecord* record, AttributesState* state) {
    uint8_t digest[Corvalen::Hash::kMD5DigestSize];
    Corvalen::Hash::MD5Final(&state->md5, digest);
    if (std::memcmp(digest, record->blockEntry.md5, sizeof digest) == 0) {
        ClearVerifyPending(record);
        return true;
    }
    // A pass resumed from a saved state, say at mark 4096, does not qualify: its mismatch is
    // reported at once. MD5Final has used up the context, so a retry needs the reset before any
    // more bytes are fed.
    if (record->repaired == 0 && state->passFromZero) {
        // The file API repairs the file and reads it again from byte 0.
        ResetHash(state);
        return false;
    }
    ReportMismatch(record, digest, state->total);
    ClearVerifyPending(record);
    return false;
}

bool RunFinish(IOFileRecord* record, AttributesState* state) {
    switch (state->finish) {
        case Finish::kNone:
            return true;
        case Finish::kVerify:
            return Verify(record, state);
        default:
            return StoreResults(record, state);
    }
}

// Hashes what a read or write has just moved: [offset, offset + count) at `bytes`.
bool HashMoved(IOFileRecord* record, AttributesState* state, int64_t offset, const void* bytes,
               uint32_t count) {
    if (state->update == Update::kNone)
        return true;
    const int64_t end = offset + count;
    // A mark below the offset means a gap, and hashing across it would give a wrong digest. A mark
    // at or past the end means the bytes are already hashed, which also covers a move of zero
    // bytes.
    if (state->mark < offset || state->mark >= end)
        return true;
    // Only the part past the mark is fed. With the mark at 1000, a move of 1000 bytes at offset
    // 600 ends at 1600, so 400 bytes are skipped, 600 are hashed and the mark becomes 1600.
    const auto from = static_cast<uint32_t>(state->mark - offset);
    Feed(state, static_cast<const uint8_t*>(bytes) + from, count - from);
    state->mark = end;
    // The result of the finish step becomes the result of the read or write, which is how a
    // mismatch reaches the caller.
    if (state->mark >= state->total)
        return RunFinish(record, state);
    return true;
}

// Reads the gap [mark, offset) again below and hashes it, when it is small enough to be worth it.
bool CatchUp(IOLayer* layer, IORequest* request, AttributesState* state) {
    const int64_t gap = request->offset - state->mark;
    // In a 50000-byte file a gap of 5000 is caught up and one of 5001 is not; in a 4000-byte file
    // 1024 still is, though it exceeds a tenth. A gap left alone is no error: the read succeeds
    // and the mark stays, so a later read covering it resumes hashing.
    if (state->update == Update::kNone || gap <= 0 ||
        (gap >= static_cast<int64_t>(kAttributesCatchUpPiece) + 1 && gap > state->total / 10))
        return true;
    IOFileRecord* record = request->file;
    const int64_t position = record->position;  // the read being served sets it
    uint8_t piece[kAttributesCatchUpPiece];
    bool ok = true;
    while (state->mark < request->offset) {
        // A fresh copy for each piece keeps the caller's buffer, offset and count intact, since
        // AttributesRead still has to hash them afterwards.
        IORequest copy = *request;
        copy.buffer = piece;
        copy.offset = state->mark;
        // In a 30000-byte file a gap of 2500 is read as 1024, 1024 and 452 bytes. The lower layer
        // may return fewer, and the next turn then starts at the new mark.
        copy.count = static_cast<uint32_t>(
            std::min<int64_t>(kAttributesCatchUpPiece, request->offset - state->mark));
        if (!ForwardToLower(layer, &copy)) {
            ok = false;
            break;
        }
        if (copy.count == 0)
            break;  // nothing more below: the gap stays, and hashing with it
        // The loop must stop here: a failed verification may have set the mark back to 0, and
        // going on would begin the whole file again.
        if (!HashMoved(record, state, copy.offset, piece, copy.count)) {
            ok = false;
            break;
        }
    }
    // Restored on failure as well, so the catch-up reads do not show in the file position.
    record->position = position;
    return ok;
}

// The lower open runs first because the choices below depend on the archive, block entry and name
// it puts in the record.
bool AttributesOpen(IOLayer* layer, IORequest* request) {
    if (!ForwardToLower(layer, request))
        return false;
    IOFileRecord* record = request->file;
    if (record->attributesState != nullptr)
        return true;  // a reopen on another stack keeps the state
    auto* state = new (std::nothrow) AttributesState();
    if (state == nullptr)
        return false;
    Corvalen::Hash::MD5Init(&state->md5);
    state->total = request->blockEntry != nullptr ? request->blockEntry->fileSize
                                                  : record->blockEntry.fileSize;
    ArchiveContext* archive = record->archive;
    const bool verify = record->blockEntry.verifyPending != 0 && ZFileGetSignatureCheck() != 0 &&
                        !(request->flags & kFileOpenWrite);
    if (!verify) {
        // Outside an archive, or with neither flag set, update and finish stay kNone and the bytes
        // pass unhashed.
        const int32_t flags = archive != nullptr ? archive->checksumFlags : 0;
        const bool crc = (flags & Corvalen::Kovex::kAttributeCRC32) != 0;
        const bool md5 = (flags & Corvalen::Kovex::kAttributeMD5) != 0;
        if (crc && md5) {
            state->update = Update::kBoth;
            state->finish = Finish::kStoreBoth;
        } else if (crc) {
            state->update = Update::kCrc;
            state->finish = Finish::kStoreCrc;
        } else if (md5) {
            state->update = Update::kMd5;
            state->finish = Finish::kStoreMd5;
        }
    } else {
        state->update = Update::kMd5;
        state->finish = Finish::kVerify;
        if (archive != nullptr) {
            // A separate buffer, so the block entry's own MD5 is replaced only when the signature
            // map has the name.
            uint8_t expected[16];
            if (record->name != nullptr &&
                Corvalen::Kovex::GetSignatureEntry(&archive->signatureMap, record->name, expected))
                std::memcpy(record->blockEntry.md5, expected, sizeof expected);
            const int32_t index = request->entryIndex;
            std::lock_guard<Corvalen::Lock::Mutex> guard(archive->lock);
            auto& saved = archive->savedVerificationStates;
            // Searched from the back so that the latest state saved for the entry wins. The fields
            // are copied out before the erase, which destroys the object they come from.
            for (size_t i = saved.size(); i > 0; --i) {
                const auto* entry = dynamic_cast<const SavedAttributesState*>(saved[i - 1].get());
                if (entry == nullptr || entry->entryIndex != index)
                    continue;
                state->mark = entry->mark;
                state->md5 = entry->md5;
                state->crc = entry->crc;
                state->passFromZero = entry->mark == 0;
                saved.erase(saved.begin() + static_cast<long>(i - 1));
                break;
            }
        }
    }
    record->attributesState = state;
    return true;
}

// Unlike the other operations, this does its own work before forwarding, while the record's
// archive is still at hand.
bool AttributesClose(IOLayer* layer, IORequest* request) {
    IOFileRecord* record = request->file;
    if (AttributesState* state = StateOf(record)) {
        ArchiveContext* archive = record->archive;
        // Only an undecided, partly hashed file is worth saving: with a total of 10000, a mark of
        // 4096 is kept, while 0 has nothing to resume and 10000 is finished.
        if (state->finish == Finish::kVerify && archive != nullptr &&
            record->blockEntry.verifyPending != 0 && state->mark > 0 &&
            state->mark < state->total) {
            auto saved = std::make_unique<SavedAttributesState>();
            saved->entryIndex = record->entryIndex;
            saved->mark = state->mark;
            saved->md5 = state->md5;
            saved->crc = state->crc;
            // Held only for the push and released with this block, so the lower close runs without
            // it.
            std::lock_guard<Corvalen::Lock::Mutex> guard(archive->lock);
            archive->savedVerificationStates.push_back(std::move(saved));
        }
        delete state;
        record->attributesState = nullptr;
    }
    return ForwardToLower(layer, request);
}

bool AttributesRead(IOLayer* layer, IORequest* request) {
    if (!ForwardToLower(layer, request))
        return false;
    AttributesState* state = StateOf(request->file);
    if (state == nullptr)
        return true;
    // Must come before HashMoved, which ignores a read that starts beyond the mark. A failure here
    // fails the read even though its own bytes have arrived.
    if (!CatchUp(layer, request, state))
        return false;
    return HashMoved(request->file, state, request->offset, request->buffer, request->count);
}

// There is no catch-up for writes: one that starts past the mark leaves hashing waiting until a
// later write covers the mark.
bool AttributesWrite(IOLayer* layer, IORequest* request) {
    if (!ForwardToLower(layer, request))
        return false;
    AttributesState* state = StateOf(request->file);
    return state == nullptr ||
           HashMoved(request->file, state, request->offset, request->buffer, request->count);
}

bool AttributesSetSize(IOLayer* layer, IORequest* request) {
    if (!ForwardToLower(layer, request))
        return false;
    // The request carries the new size in its offset field. Only the target moves here; the finish
    // step waits for the next read or write that advances the mark.
    if (AttributesState* state = StateOf(request->file))
        state->total = request->offset;
    return true;
}

// Built at compile time, so it is ready before any run-time initialisation. Slots not assigned
// here keep their zero value from the empty initialiser.
constexpr IOLayer kAttributesLayer = [] {
    IOLayer layer{};
    layer.mask = kLayerAttributes;
    layer.ops[IO_OP_OPEN] = &AttributesOpen;
    layer.ops[IO_OP_CLOSE] = &AttributesClose;
    layer.ops[IO_OP_READ] = &AttributesRead;
    layer.ops[IO_OP_WRITE] = &AttributesWrite;
    layer.ops[IO_OP_SET_SIZE] = &AttributesSetSize;
    return layer;
}();

}  // namespace

// The reference is to a constant with static lifetime, so callers may keep it.
const IOLayer& GetAttributesLayerTemplate() {
    return kAttributesLayer;
}

}  // namespace System_Kovex
