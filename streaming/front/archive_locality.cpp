/*
 * Turns a file name into a cursor on one stored piece and walks from there through the deltas to
 * the base. Queries stop at the first piece that is not local. Requests either wait for the pieces
 * in a loop or go on from callback to callback, each one starting the next piece when its own
 * request ends. The byte amounts and the marking as missing look at the newest piece alone. The
 * install function hands the archive engine the same locality answers, together with the means to
 * clear a damaged range.
 */
#include "streaming/front/archive_locality.h"

#include <cstring>
#include <string>

#include "archive/api/archive_files.h"
#include "archive/api/archive_handles.h"
#include "archive/api/scoped_handles.h"
#include "archive/format/layout.h"
#include "archive/io/delta_layer.h"
#include "archive/open/archive_open.h"
#include "archive/repair/repair_storage.h"
#include "core/file/streaming_hooks.h"
#include "streaming/front/streaming_init.h"
#include "streaming/front/streaming_layer.h"

namespace Corvalen::Streaming {
namespace {

constexpr uint8_t kAnyDigest[16] = {};

bool DigestsEqual(const uint8_t* a, const uint8_t* b) {
    return std::memcmp(a, b, 16) == 0;
}

// The piece the lookup found: its entry, the archive that holds it and where its bytes lie.
bool FillFromLookup(ArchivePieceCursor* cursor, HZARCHIVE searched, const char* name,
                    const uint8_t* digest, uint32_t flags) {
    HZARCHIVE found = 0;
    Kovex::ArchiveContext* context = nullptr;
    int32_t index = -1;
    const int answer = Kovex::GetFileBlockEntry(searched, name, digest, flags, &found, &context,
                                                &index, nullptr, -1);
    // A context can come back even with an answer that is of no use here, so it is released on
    // this path too.
    if (answer != Kovex::kLookupInArchive || context == nullptr || index < 0) {
        if (context != nullptr)
            Kovex::ReleaseArchivePtr(context);
        return false;
    }
    // The values are copied out before the context is released. The cursor holds no reference, so
    // its baseStream does not keep the archive's file open.
    Kovex::GetBlockEntry(&cursor->entry, context, static_cast<uint32_t>(index));
    // The fallback matters because NextPiece searches from this handle, and 0 there would mean
    // every open archive.
    cursor->archive = found != 0 ? found : context->handle;
    cursor->baseStream = context->stream != nullptr ? ZFileGetBaseFile(context->stream) : nullptr;
    cursor->headerOffset = context->headerOffset;
    cursor->rawChunkSize = context->header.rawChunkSize;
    Kovex::ReleaseArchivePtr(context);
    return true;
}

int32_t IsPieceLocal(const ArchivePieceCursor& cursor) {
    return Kovex::IsRangeLocal(cursor.baseStream, cursor.SpanStart(),
                               static_cast<int64_t>(cursor.SpanLength()));
}

// The archive engine's range question, answered by the storage behind a streamed stream.
int RangeLocalityAnswer(File::StreamRecord* stream, int64_t offset, int64_t length) {
    return ::IsRangeLocal(stream, offset, length) ? 1 : 0;
}

bool StorageCanBeWritten(File::StreamRecord* stream) {
    return IsStreamedRecord(stream) && !HasNoLocalStore(stream);
}

bool ClearStorageRange(File::StreamRecord* stream, uint64_t offset, uint32_t length) {
    Storage::StorageHandle storage = StorageOfStream(stream);
    return storage && storage->ClearRange(static_cast<int64_t>(offset), length);
}

const Kovex::RepairStorage kRepairStorage = {&StorageCanBeWritten, &ClearStorageRange};

// One piece of a chain that does not wait: when its request ends, the next piece is requested
// with a callback of its own, or the chain ends and drops its reference on the caller's callback.
class DeltaCompletionCallback final : public CompletionCallback {
public:
    DeltaCompletionCallback(const ArchivePieceCursor& cursor, const char* name,
                            CompletionCallback* parent, void* userData)
        : cursor_(cursor), name_(name), parent_(parent), userData_(userData) {}

    // Requests the piece's span; the chain's reference on the parent moves with it.
    static bool Start(const ArchivePieceCursor& cursor, const std::string& name,
                      CompletionCallback* parent, void* userData) {
        // On the heap because it must outlive this call; OnComplete deletes it.
        auto* piece = new DeltaCompletionCallback(cursor, name.c_str(), parent, userData);
        // This reference keeps the piece from completing, and so from deleting itself, before the
        // last use below.
        piece->AddRef();
        bool accepted = true;
        // A piece whose archive file is not streamed is local: nothing to ask for.
        if (StorageOfStream(cursor.baseStream)) {
            accepted = RequestRange(cursor.baseStream, static_cast<uint64_t>(cursor.SpanStart()),
                                    cursor.SpanLength(), piece, userData);
        }
        if (!accepted)
            piece->Fail();
        // When no request holds the piece, this drop runs OnComplete at once. A chain of
        // unstreamed pieces is thus walked by nested calls before the first Start returns. The
        // piece must not be touched after this line.
        piece->Release();
        return accepted;
    }

    void OnComplete() override {
        bool ended = true;
        if (ok()) {
            // On 1 the cursor has already moved, so it names the piece to request next.
            const int next = cursor_.NextPiece(name_.c_str());
            if (next == 1) {
                // The result can be ignored: a refused request fails its own callback, which
                // passes the failure to the parent.
                Start(cursor_, name_, parent_, userData_);
                // The new piece now owns the parent's reference and may already have dropped it,
                // so it must not be released here.
                ended = false;
            } else if (next == 2 && parent_ != nullptr) {
                // A chain that cannot be followed cannot be read: the whole request failed.
                parent_->Fail();
            }
        } else if (parent_ != nullptr) {
            parent_->Fail();
        }
        if (ended && parent_ != nullptr)
            parent_->Release();
        delete this;
    }

private:
    ArchivePieceCursor cursor_;
    // A copy, because the caller's string may be gone when a later piece is looked up.
    std::string name_;
    CompletionCallback* parent_;
    void* userData_;
};

}  // namespace

uint64_t LocalBytesOfSpan(File::StreamRecord* stream, uint64_t start, uint64_t length) {
    if (!IsStreamedRecord(stream))
        return length;
    const int64_t bytes = GetLocalBytesInRange(stream, start, length);
    // A negative count would become a huge unsigned amount, so it counts as no bytes.
    return bytes < 0 ? 0 : static_cast<uint64_t>(bytes);
}

// When waiting, the callback is not used and the one result record goes to each piece's request in
// turn. Otherwise the result record is left untouched, and the return value tells only whether the
// first piece's request was accepted; later failures reach the callback alone.
bool MakeChainLocal(const ArchivePieceCursor& from, const char* name, bool wait,
                    RangeRequestResult* result, CompletionCallback* callback, void* userData) {
    ArchivePieceCursor cursor = from;
    if (!wait) {
        if (callback != nullptr)
            callback->AddRef();  // the chain's own, dropped when its last piece is handled
        return DeltaCompletionCallback::Start(cursor, name, callback, userData);
    }
    for (;;) {
        // Only a range that became local is a success: a wait that gave up ends the walk.
        if (!MakeRangeLocal(cursor.baseStream, static_cast<uint64_t>(cursor.SpanStart()),
                            cursor.SpanLength(), result, userData))
            return false;
        const int next = cursor.NextPiece(name);
        if (next == 0)
            return true;
        if (next == 2)
            return false;
    }
}

bool ArchivePieceCursor::FromName(HZARCHIVE from, const char* name) {
    return name != nullptr && FillFromLookup(this, from, name, kAnyDigest, 0);
}

// Opens the current piece, takes from its patch the digest of the content it applies to, and
// searches for that digest under the same name from this piece's archive. The cursor changes only
// on 1; after 2 it still names the old piece.
int ArchivePieceCursor::NextPiece(const char* name) {
    if (!entry.deltaFlag)
        return 0;
    // Opened so that its delta header is read at once: the patch's digests are then known
    // without a read of the file's content.
    Kovex::ScopedFile file;
    // The entry's own MD5 is passed so that this very piece is opened, not another one of the same
    // name.
    if (ZFileOpenFileEx(archive, name, entry.md5, Kovex::kOpenDeltaLayers, file.out(), nullptr,
                        -1) == 0 ||
        !file)
        return 2;
    uint8_t source[16];
    uint8_t target[16];
    // A patch whose source equals its target could lead back to the same piece, and the walk would
    // never end.
    if (!System_Kovex::GetDeltaDigests(file.get(), source, target) ||
        DigestsEqual(source, target) || DigestsEqual(source, kAnyDigest))
        return 2;
    file.Reset();
    ArchivePieceCursor next;
    if (!FillFromLookup(&next, archive, name, source, Kovex::kFindChain))
        return 2;
    *this = next;
    return 1;
}

int64_t ArchivePieceCursor::SpanStart() const {
    return headerOffset + entry.position;
}

// With a chunk size of 16384, 65536 stored bytes make 4 chunks and 64 bytes of MD5s, a span of
// 65600.
uint64_t ArchivePieceCursor::SpanLength() const {
    if (entry.storedSize <= 0)
        return 0;
    return Kovex::SizeWithChunkMD5s(static_cast<uint64_t>(entry.storedSize), rawChunkSize);
}

void InstallArchiveLocality() {
    Kovex::SetRangeLocalityQuery(&RangeLocalityAnswer);
    Kovex::SetPatchChainLocalityQuery(&ZFileIsLocal);
    Kovex::SetRepairStorage(&kRepairStorage);
}

void RemoveArchiveLocality() {
    Kovex::SetRepairStorage(nullptr);
    Kovex::SetPatchChainLocalityQuery(nullptr);
    Kovex::SetRangeLocalityQuery(nullptr);
}

}  // namespace Corvalen::Streaming

using Corvalen::Streaming::ArchivePieceCursor;

int32_t ZFileIsLocal(HZARCHIVE archive, const char* name) {
    ArchivePieceCursor cursor;
    if (!cursor.FromName(archive, name))
        return -1;
    for (;;) {
        const int32_t local = Corvalen::Streaming::IsPieceLocal(cursor);
        // The first answer other than 1 ends the walk. A remote newest piece therefore gives 0
        // even if its base is nowhere; the broken chain shows as -1 only once the pieces before
        // the break are local.
        if (local != 1)
            return local;
        const int next = cursor.NextPiece(name);
        if (next == 0)
            return 1;
        if (next == 2)
            return -1;
    }
}

int32_t ZFileIsNamedFileLocal(const char* name) {
    // With streaming off no lookup is made, so even a name that no archive holds gives 1.
    return Corvalen::Streaming::IsInitialized() ? ZFileIsLocal(0, name) : 1;
}

int32_t ZFileIsLocalIfStreaming(HZARCHIVE archive, const char* name) {
    return Corvalen::Streaming::IsInitialized() ? ZFileIsLocal(archive, name) : 1;
}

bool ZFileIsDeltaFile(HZFILE file) {
    const System_Kovex::IOFileRecord* record = System_Kovex::RecordOf(file);
    return record != nullptr && record->blockEntry.deltaFlag != 0;
}

// Adds to the counters without resetting them, so one pair can sum several files: a span of 300
// with 100 local takes 50 of 500 to 150 of 800. Either pointer may be null.
void ZFileAddArchiveFileLocalAmount(HZARCHIVE archive, const char* name, uint64_t* local,
                                    uint64_t* total) {
    ArchivePieceCursor cursor;
    if (!cursor.FromName(archive, name))
        return;
    const uint64_t span = cursor.SpanLength();
    if (local != nullptr) {
        *local += Corvalen::Streaming::LocalBytesOfSpan(
            cursor.baseStream, static_cast<uint64_t>(cursor.SpanStart()), span);
    }
    if (total != nullptr)
        *total += span;
}

void ZFileAddNamedFileLocalAmount(const char* name, uint64_t* local, uint64_t* total) {
    ZFileAddArchiveFileLocalAmount(0, name, local, total);
}

bool ZFileMakeArchiveFileLocal(HZARCHIVE archive, const char* name, bool wait,
                               Corvalen::Streaming::RangeRequestResult* result,
                               Corvalen::Streaming::CompletionCallback* callback, void* userData) {
    ArchivePieceCursor cursor;
    if (!cursor.FromName(archive, name)) {
        // No chain has started, so no reference was taken; the callback completes when the caller
        // drops its own.
        if (callback != nullptr)
            callback->Fail();
        return false;
    }
    return Corvalen::Streaming::MakeChainLocal(cursor, name, wait, result, callback, userData);
}

bool ZFileMakeLocal(const char* name, bool wait, Corvalen::Streaming::RangeRequestResult* result,
                    Corvalen::Streaming::CompletionCallback* callback, void* userData) {
    return ZFileMakeArchiveFileLocal(0, name, wait, result, callback, userData);
}

bool ZFileMarkRemote(HZARCHIVE archive, const char* name) {
    ArchivePieceCursor cursor;
    if (!cursor.FromName(archive, name))
        return false;
    Corvalen::Storage::StorageHandle storage =
        Corvalen::Streaming::StorageOfStream(cursor.baseStream);
    // Older pieces keep their bytes. To make a patched file's base remote as well, mark it again
    // through the archive that holds the base.
    return storage &&
           storage->ClearRange(cursor.SpanStart(), static_cast<int64_t>(cursor.SpanLength()));
}

bool ZFileMarkRemoteByName(const char* name) {
    return ZFileMarkRemote(0, name);
}
