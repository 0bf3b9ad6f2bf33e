/*
 * Delivers a file's stored bytes from its archive, deciphering them when the entry is enciphered
 * but not compressed. ReadData picks the path: ReadRaw checks the range and hands it to the base
 * handler, while ReadDeciphered works unit by unit and fetches its bytes through ReadRaw as well.
 * Failures push an error where they are found and another in ReadData, which may then let the
 * file's error handler supply the result. The key and unit size are worked out once, in the
 * constructor.
 */
#include "archive/io/kovex_read_handler.h"

#include <algorithm>
#include <cstring>

#include "archive/api/archive_errors.h"
#include "archive/format/name_hash.h"
#include "archive/io/error_handler.h"
#include "archive/open/archive_context.h"
#include "archive/open/archive_open.h"
#include "core/file/file_types.h"
#include "core/util/inline_byte_buffer.h"

namespace System_Kovex {
namespace {

using Corvalen::Kovex::ArchiveContext;
using Corvalen::Kovex::PushArchiveError;

// Used when a record has no archive to take the sector size from.
constexpr uint32_t kDefaultUnitSize = 4096;

// Returns a pointer into `name`, so it lives no longer than that string. A name ending in a
// separator gives an empty base name.
const char* BaseName(const char* name) {
    const char* base = name;
    for (const char* p = name; *p != '\0'; ++p) {
        if (*p == '/' || *p == '\\')
            base = p + 1;
    }
    return base;
}

}  // namespace

uint32_t DeriveSectorKey(const char* name, int64_t position, int64_t fileSize, uint32_t flags) {
    uint32_t key = Corvalen::Kovex::HashName(BaseName(name != nullptr ? name : ""),
                                             Corvalen::Kovex::kHashFileKey);
    // The sum wraps at 32 bits, and the addition comes before the XOR: key 0x10, position 0x20 and
    // size 0x3 give 0x33.
    if (flags & Corvalen::Kovex::kBlockKeyAdjusted)
        key = (key + static_cast<uint32_t>(position)) ^ static_cast<uint32_t>(fileSize);
    return key;
}

bool IsArchiveFileStreamed(const IOFileRecord* record) {
    if (record == nullptr || record->archive == nullptr)
        return false;
    const Corvalen::File::StreamRecord* stream = ZFileGetBaseFile(record->archive->stream);
    return stream != nullptr && stream->extension != nullptr;
}

// The key is computed from the entry as it is now; a later change of its position, size or flags
// does not reach key_ by itself.
KovexReadHandler::KovexReadHandler(IOFileRecord* owner, IOFileRecord* lower)
    : IOHandler(owner, lower),
      key_(DeriveSectorKey(owner->name, owner->blockEntry.position, owner->blockEntry.fileSize,
                           owner->blockEntry.flags)),
      enciphered_((owner->blockEntry.flags & Corvalen::Kovex::kBlockEncryptionMask) != 0),
      unitSize_(owner->archive != nullptr && owner->archive->sectorSize > 0
                    ? owner->archive->sectorSize
                    : kDefaultUnitSize) {}

bool KovexReadHandler::ReadRaw(void* buffer, int64_t offset, uint32_t count) {
    // An empty read succeeds before any check, whatever the offset.
    if (count == 0)
        return true;
    const int64_t start = basePosition_ + offset;
    const ArchiveContext* archive = owner_->archive;
    // The stored bytes of a file lie inside its archive (the user data, entry index -2, in its
    // area before the header); whatever a table claims, nothing outside is read.
    int64_t low = 0;
    int64_t high = archive != nullptr ? static_cast<int64_t>(archive->header.archiveSize) : 0;
    // While the archive changes, what was appended lies inside it too.
    if (archive != nullptr && archive->appendPosition > high)
        high = archive->appendPosition;
    // Positions count from the archive header, so user data in front of it has negative ones: data
    // at 512, header at 1024 and size 100 give the range -512 to -412.
    if (archive != nullptr && owner_->entryIndex == -2) {
        low = archive->userDataOffset - archive->headerOffset;
        high = low + archive->userDataSize;
    }
    // The archive's bounds apply only when the record below is the archive's own file; a negative
    // offset fails in any case. Comparing count with high - start, after start is known not to
    // pass high, avoids a sum that could overflow.
    if (offset < 0 ||
        (archive != nullptr && archive->stream != nullptr && RecordOf(archive->stream) == lower_ &&
         (start < low || start > high || int64_t{count} > high - start))) {
        PushArchiveError(
            ZFILE_ERROR_FILE_IO_ERROR,
            "%s - stored bytes at %lld (%u bytes) lie outside the archive (%llu bytes)", "ReadRaw",
            static_cast<long long>(start), count,
            static_cast<unsigned long long>(archive != nullptr ? archive->header.archiveSize : 0));
        return false;
    }
    uint32_t done = count;
    return IOHandler::ReadData(buffer, offset, &done);
}

bool KovexReadHandler::ReadDeciphered(uint8_t* buffer, int64_t offset, uint32_t count) {
    const uint64_t unit = unitSize_;
    const uint64_t stored =
        static_cast<uint64_t>(std::max<int64_t>(0, owner_->blockEntry.storedSize));
    // A negative offset makes this value meaningless, but the next test rejects it before it is
    // used.
    const uint64_t end = static_cast<uint64_t>(offset) + count;
    if (offset < 0 || end > stored) {
        PushArchiveError(ZFILE_ERROR_INVALID_PARAMETER,
                         "%s - range %lld + %u passes the stored size %llu", "ReadData",
                         static_cast<long long>(offset), count,
                         static_cast<unsigned long long>(stored));
        return false;
    }
    uint64_t position = static_cast<uint64_t>(offset);
    uint8_t* out = buffer;
    Corvalen::Util::InlineByteBuffer<4096> scratch;
    // With units of 4096 and 10000 stored bytes, reading 5000 bytes at 5000 first deciphers unit 1
    // in scratch and copies its last 3192 bytes. The 1808 bytes of unit 2 then go straight to the
    // caller.
    while (position < end) {
        const uint64_t index = position / unit;
        const uint64_t unitStart = index * unit;
        const uint64_t unitEnd = std::min(unitStart + unit, stored);
        if (position == unitStart && end >= unitEnd) {
            // Whole units go straight into the caller's buffer; the file's short last unit
            // counts as whole when the range reaches it.
            uint64_t wholeEnd = position + (end - position) / unit * unit;
            // Division rounds a short last unit down to nothing; without this the position would
            // not advance and the loop would not end.
            if (end == stored)
                wholeEnd = end;
            const auto length = static_cast<uint32_t>(wholeEnd - position);
            if (!ReadRaw(out, static_cast<int64_t>(position), length))
                return false;
            // Each unit is deciphered on its own, since the key grows by one per unit.
            for (uint64_t at = 0; at < length; at += unit) {
                const auto key = static_cast<uint32_t>(key_ + index + at / unit);
                Corvalen::Kovex::DecryptTable(out + at, std::min<uint64_t>(unit, length - at), key);
            }
            out += length;
            position = wholeEnd;
            continue;
        }
        // Part of a unit: decipher it from its start up to the whole word that holds the
        // range's last byte.
        const uint64_t stop = std::min(end, unitEnd);
        // Deciphering works on whole words, so a range ending 13 bytes into the unit reads 16. The
        // cap keeps the read inside the unit, whose own trailing bytes are plain.
        const uint64_t readEnd = std::min(unitEnd, unitStart + (stop - unitStart + 3) / 4 * 4);
        const auto length = static_cast<uint32_t>(readEnd - unitStart);
        if (!scratch.Resize(length) ||
            !ReadRaw(scratch.data(), static_cast<int64_t>(unitStart), length))
            return false;
        Corvalen::Kovex::DecryptTable(scratch.data(), length, static_cast<uint32_t>(key_ + index));
        std::memcpy(out, scratch.data() + (position - unitStart), stop - position);
        out += stop - position;
        position = stop;
    }
    return true;
}

bool KovexReadHandler::ReadData(void* buffer, int64_t offset, uint32_t* count) {
    const bool decipher =
        enciphered_ && (owner_->blockEntry.flags & Corvalen::Kovex::kBlockCompressionMask) == 0;
    const bool ok = decipher ? ReadDeciphered(static_cast<uint8_t*>(buffer), offset, *count)
                             : ReadRaw(buffer, offset, *count);
    if (ok)
        return true;
    PushArchiveError(ZFILE_ERROR_FILE_IO_ERROR, "%s - PerformRead error %lld %d", "ReadData",
                     static_cast<long long>(offset), static_cast<int>(*count));
    if (owner_->archive == nullptr || IsArchiveFileStreamed(owner_))
        return false;
    // Both readers take the count by value, so *count is still the number asked for. The handler's
    // answer becomes the result of the read.
    return owner_->errorHandler != nullptr &&
           owner_->errorHandler->HandleNonStreamableFileError(owner_, buffer, offset,
                                                              static_cast<int32_t>(*count));
}

bool KovexReadHandler::WriteData(const void*, int64_t, uint32_t) {
    return false;
}

// With 10000 stored bytes, 4096 asked at 9000 become 1000, and at 12000 they become 0. The result
// never exceeds count, so the narrowing loses nothing.
uint32_t KovexReadHandler::ClampCount(uint32_t count, IOFileRecord* owner, int64_t offset) {
    const int64_t left = std::max<int64_t>(0, owner->blockEntry.storedSize - offset);
    return static_cast<uint32_t>(std::min<int64_t>(count, left));
}

}  // namespace System_Kovex
