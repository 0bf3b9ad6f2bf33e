/*
 * Saves an archive's header and tail to a file beside it before an in-place change, and puts them
 * back when that change was cut short. WriteArchiveJournal copies both parts, adds a record that
 * locates them and ends with an MD5. RestoreArchiveJournal applies the file only when
 * VerifyJournal finds its fields, size and digest in agreement. CopyRange moves the bytes in both
 * directions, and JournalMD5 serves both writing and checking. A restore deletes the journal only
 * after the archive is flushed, so a restore that is cut short can be run again.
 */
#include "archive/journal/write_journal.h"

#include <algorithm>
#include <cstring>

#include "archive/format/archive_tables.h"
#include "archive/open/archive_open.h"
#include "core/file/file_api.h"
#include "core/file/file_types.h"
#include "core/file/file_utils.h"
#include "core/hash/md5.h"

namespace Corvalen::Kovex {
namespace {

using System_Kovex::IOFileRecord;

// Copies and digests go in pieces of this size, so a large tail needs no large buffer.
constexpr int64_t kPiece = 1 << 20;
constexpr uint32_t kJournalCreateMode =
    File::FILE_MODE_CREATE_NEW_READ_WRITE;  // read and write, created, must not exist
constexpr uint32_t kJournalReadMode = File::FILE_MODE_OPEN_READ;

// Every version above 1 gets 208. VerifyJournal accepts just these three sizes, so a new size must
// be added there as well.
uint32_t JournalHeaderSize(uint16_t version) {
    return version == 0 ? 32 : version == 1 ? 44 : 208;
}

// Both offsets count from the start of the host file, not from the archive's header. With a tail
// offset of 9512 and a tail length of 1000, the old end is 10512.
struct JournalRecord {
    int64_t headerOffset = 0;
    uint32_t headerSize = 0;
    int64_t tailOffset = 0;
    uint32_t tailLength = 0;
};

// Clearing the record first gives the gaps at bytes 12 to 15 and 28 to 31 a fixed value; the MD5
// covers them too.
void EncodeRecord(const JournalRecord& record, uint8_t* out) {
    std::memset(out, 0, kJournalRecordSize);
    StoreLE64(out, static_cast<uint64_t>(record.headerOffset));
    StoreLE32(out + 8, record.headerSize);
    StoreLE64(out + 16, static_cast<uint64_t>(record.tailOffset));
    StoreLE32(out + 24, record.tailLength);
}

JournalRecord DecodeRecord(const uint8_t* bytes) {
    JournalRecord record;
    record.headerOffset = static_cast<int64_t>(LoadLE64(bytes));
    record.headerSize = LoadLE32(bytes + 8);
    record.tailOffset = static_cast<int64_t>(LoadLE64(bytes + 16));
    record.tailLength = LoadLE32(bytes + 24);
    return record;
}

// `length` bytes between an archive file (through its IO stack) and the journal, in pieces.
bool CopyRange(IOFileRecord* archive, File::StreamRecord* journal, bool toJournal,
               int64_t archiveOffset, int64_t journalOffset, int64_t length) {
    // The empty initializer leaves the unused source and destination fields null, so each
    // direction sets exactly one of each.
    File::StreamCopyRecord copy{};
    IOFileRecord* const cell = archive;
    if (toJournal) {
        copy.sourceIO = &cell;
        copy.destinationStream = journal;
    } else {
        copy.sourceStream = journal;
        copy.destinationIO = &cell;
    }
    // A length of 0, as for an empty tail, copies nothing and succeeds. A length of 2.5 MiB goes
    // as 1 MiB, 1 MiB and 0.5 MiB, and the cap keeps each piece within int32_t.
    for (int64_t done = 0; done < length;) {
        const auto piece = static_cast<int32_t>(std::min(kPiece, length - done));
        const int64_t from = (toJournal ? archiveOffset : journalOffset) + done;
        const int64_t to = (toJournal ? journalOffset : archiveOffset) + done;
        if (!File::CopyStreamRange(&copy, from, to, piece))
            return false;
        done += piece;
    }
    return true;
}

bool WriteAll(File::StreamRecord* stream, const void* data, int64_t offset, int32_t length) {
    int32_t count = length;
    // A short write counts as a failure even when WriteAt reports success.
    return File::WriteAt(stream, data, offset, &count, 0) && count == length;
}

// A journal of a file opened for reading: its record, or false when it is not one that could
// have been written (its size, MD5 or fields do not agree).
bool VerifyJournal(File::StreamRecord* journal, JournalRecord* out) {
    uint8_t bytes[kJournalRecordSize];
    if (!File::ReadAtExact(journal, bytes, 0, sizeof bytes, 0))
        return false;
    const JournalRecord record = DecodeRecord(bytes);
    // The offsets are stored unsigned, so a value with the top bit set turns negative in
    // DecodeRecord and is refused here.
    if (record.headerOffset < 0 || record.tailOffset < 0 ||
        (record.headerSize != 32 && record.headerSize != 44 && record.headerSize != 208))
        return false;
    // The sum is 64-bit, so a tail length of 0xFFFFFFFF does not wrap. A 44-byte header and a
    // 100-byte tail give a body of 176 and a file of 192 bytes. A wrong size ends the check before
    // the whole file is read for its digest.
    const int64_t body = kJournalRecordSize + int64_t{record.headerSize} + record.tailLength;
    File::FileInfo info{};
    if (!File::GetFileInfo(journal, &info) || info.size != body + 16)
        return false;
    uint8_t stored[16];
    uint8_t computed[16];
    if (!File::ReadAtExact(journal, stored, body, sizeof stored, 0) ||
        !JournalMD5(journal, body, computed) || std::memcmp(stored, computed, 16) != 0)
        return false;
    *out = record;
    return true;
}

}  // namespace

std::string JournalPath(const char* archivePath) {
    return std::string(archivePath != nullptr ? archivePath : "") + kJournalSuffix;
}

bool JournalMD5(File::StreamRecord* journal, int64_t length, uint8_t* out) {
    Hash::MD5Context md5;
    Hash::MD5Init(&md5);
    // The buffer is as small as the data allows, and one byte when the length is 0.
    std::string piece(static_cast<size_t>(std::min(kPiece, std::max<int64_t>(length, 1))), '\0');
    for (int64_t done = 0; done < length;) {
        const auto count = static_cast<int32_t>(std::min<int64_t>(kPiece, length - done));
        if (!File::ReadAtExact(journal, piece.data(), done, count, 0))
            return false;
        Hash::MD5Update(&md5, piece.data(), static_cast<uint32_t>(count));
        done += count;
    }
    Hash::MD5Final(&md5, out);
    return true;
}

int64_t JournalTailStart(ArchiveContext* context) {
    // A negative position, or one at or past the archive's end, gives an empty tail. In an archive
    // of 10000 bytes, a lowest position of 9000 leaves 1000 bytes to save.
    const int64_t lowest = LowestSpecialFilePosition(context);
    const int64_t archiveSize = context->archiveEnd - context->headerOffset;
    return lowest >= 0 && lowest < archiveSize ? lowest : archiveSize;
}

bool WriteArchiveJournal(ArchiveContext* context) {
    IOFileRecord* record = System_Kovex::RecordOf(context->stream);
    if (record == nullptr || context->closeHook != nullptr || record->name == nullptr ||
        record->name[0] == '\0' || !(context->openFlags & kOpenWritable))
        return false;
    const std::string path = JournalPath(record->name);

    JournalRecord fields;
    fields.headerOffset = context->headerOffset;
    fields.headerSize = JournalHeaderSize(context->header.version);
    const int64_t archiveSize = context->archiveEnd - context->headerOffset;
    const int64_t tailStart = JournalTailStart(context);
    if (archiveSize - tailStart > 0xFFFFFFFFll)
        return false;  // a tail this long does not fit the journal's field
    fields.tailOffset = context->headerOffset + tailStart;
    fields.tailLength = static_cast<uint32_t>(archiveSize - tailStart);

    File::StreamRecord* journal = nullptr;
    if (!File::Open(path.c_str(), kJournalCreateMode, &journal))
        return false;  // also when one is there already: it is left as it is
    // The archive stream's positions count from the header.
    const int64_t body = kJournalRecordSize + int64_t{fields.headerSize} + fields.tailLength;
    uint8_t bytes[kJournalRecordSize];
    EncodeRecord(fields, bytes);
    uint8_t digest[16];
    // The record must be in place before JournalMD5 reads the file back from byte 0. The digest
    // goes in last, so a journal cut short before it does not verify. The chain stops at the first
    // step that fails.
    const bool written =
        CopyRange(record, journal, true, 0, kJournalRecordSize, fields.headerSize) &&
        CopyRange(record, journal, true, tailStart, kJournalRecordSize + fields.headerSize,
                  fields.tailLength) &&
        WriteAll(journal, bytes, 0, sizeof bytes) && JournalMD5(journal, body, digest) &&
        WriteAll(journal, digest, body, sizeof digest) && File::Flush(journal);
    File::Close(journal);
    // A failed Open has already returned, so the file deleted here is the one this call created.
    if (!written)
        File::Delete(path.c_str());
    return written;
}

JournalRestore RestoreArchiveJournal(HZFILE archiveFile, bool writable) {
    IOFileRecord* record = System_Kovex::RecordOf(archiveFile);
    if (record == nullptr)
        return JournalRestore::kNone;
    const std::string path = JournalPath(ZFileGetFileName(archiveFile));
    if (File::GetFileType(path.c_str()) == File::FILE_TYPE_NONE)
        return JournalRestore::kNone;

    File::StreamRecord* journal = nullptr;
    JournalRecord fields;
    const bool opened = File::Open(path.c_str(), kJournalReadMode, &journal);
    const bool good = opened && VerifyJournal(journal, &fields);
    if (!good) {
        if (opened)
            File::Close(journal);
        // Something other than a regular file under the journal's name, such as a directory, is
        // left in place.
        if (writable && File::IsRegularFile(path.c_str()))
            File::Delete(path.c_str());
        return JournalRestore::kDiscarded;
    }
    if (!writable) {
        File::Close(journal);
        return JournalRestore::kPending;
    }

    // The tail first, then the header that refers to it; then the old end.
    const int64_t tailAt = kJournalRecordSize + int64_t{fields.headerSize};
    IOFileRecord* const cell = record;
    // Archive positions are host offsets here, unlike the header-relative ones in
    // WriteArchiveJournal. Setting the size to the tail's offset plus its length drops whatever
    // the change appended: 9512 + 1000 cuts the file back to 10512.
    const bool restored =
        CopyRange(record, journal, false, fields.tailOffset, tailAt, fields.tailLength) &&
        CopyRange(record, journal, false, fields.headerOffset, kJournalRecordSize,
                  fields.headerSize) &&
        File::SetIOHandleSize(&cell, fields.tailOffset + fields.tailLength) &&
        File::FlushIOHandle(&cell);
    File::Close(journal);
    if (!restored)
        return JournalRestore::kFailed;
    // If the process stops before this delete, the next writable open finds the journal again and
    // writes the same bytes once more.
    File::Delete(path.c_str());
    return JournalRestore::kRestored;
}

void DeleteArchiveJournal(const char* archivePath) {
    const std::string path = JournalPath(archivePath);
    if (File::IsRegularFile(path.c_str()))
        File::Delete(path.c_str());
}

}  // namespace Corvalen::Kovex
