// Header and table repair on demand: a version-3 header whose MD5 fails, a strict open that finds
// no header, and a table section whose MD5 fails are fetched again from the archive's storage
// (repair_on_demand.h) and read once more. The storage is asked to fetch a range at most once a
// call; the three attempts re-read what was fetched.
//
// The offsets the open and the table loader pass count from the archive file's record base (the
// header for tables); the storage is handed the offsets in the file itself.
#include <cstring>

#include "archive/api/archive_errors.h"
#include "archive/api/library_state.h"
#include "archive/format/archive_tables.h"
#include "archive/format/layout.h"
#include "archive/repair/repair_on_demand.h"
#include "archive/repair/repair_storage.h"
#include "core/format/printf.h"
#include "core/hash/md5.h"
#include "core/hash/tables.h"

namespace Corvalen::Kovex {
namespace {

using System_Kovex::IOFileRecord;

constexpr uint32_t kV3HeaderSize = 208;
constexpr uint32_t kMinimumHeaderWindow = 32;
constexpr int kReadAttempts = 3;

// All `length` bytes at `offset`, or false.
bool ReadAt(HZFILE stream, void* buffer, int64_t offset, uint32_t length) {
    uint32_t got = 0;
    return ReadFileAt(stream, buffer, offset, length, &got) && got == length;
}

// The file offset of `offset` counted from the record's base.
uint64_t InFile(HZFILE stream, int64_t offset) {
    const IOFileRecord* record = System_Kovex::RecordOf(stream);
    return static_cast<uint64_t>(offset + (record != nullptr ? record->baseOffset : 0));
}

}  // namespace

bool HandleZQVHeaderV3Error(HZFILE stream, uint8_t* window, uint32_t headerPlace,
                            int64_t windowOffset, uint32_t windowLength) {
    if (IsRepairDisabled())
        return false;
    char description[String::kPrintfCapacity];
    DescribeFile(stream, description);
    LogRepair("Detected Kovex v3 header error: file = %s, offset = %lld, length = %d\n",
              description, static_cast<long long>(windowOffset), static_cast<int>(windowLength));
    if (windowLength < kV3HeaderSize ||
        !RepairChunkIfWritable(stream, InFile(stream, windowOffset), windowLength))
        return false;
    for (int attempt = 0; attempt < kReadAttempts; ++attempt) {
        const bool read = ReadAt(stream, window, windowOffset, windowLength);
        if (read && headerPlace + kV3HeaderSize <= windowLength) {
            const uint8_t* header = window + headerPlace;
            if (LoadLE16(header + 12) < 2 || LoadLE32(header + 4) < kV3HeaderSize)
                continue;
            if (HeaderMD5Matches(header)) {
                LogRepair(
                    "Successfully re-read and verify the bad zqv header: file = %s, offset = "
                    "%lld, length = %d\n",
                    description, static_cast<long long>(windowOffset),
                    static_cast<int>(windowLength));
                return true;
            }
        }
        PushArchiveError(ZFILE_ERROR_FILE_INVALID,
                         "%s - Failed to re-read and verify the bad zqv header: file = %s, offset "
                         "= %lld, length = %d",
                         "HandleZQVHeaderV3Error", description,
                         static_cast<long long>(windowOffset), static_cast<int>(windowLength));
        LogRepair(
            "Failed to re-read and verify the bad zqv header: file = %s, offset = %lld, length = "
            "%d\n",
            description, static_cast<long long>(windowOffset), static_cast<int>(windowLength));
    }
    return false;
}

bool HandleZQVHeaderError(HZFILE stream, int64_t windowOffset, uint32_t windowLength) {
    if (IsRepairDisabled())
        return false;
    char description[String::kPrintfCapacity];
    DescribeFile(stream, description);
    LogRepair("Detected Kovex header error: file = %s, offset = %lld, length = %d\n", description,
              static_cast<long long>(windowOffset), static_cast<int>(windowLength));
    return windowLength >= kMinimumHeaderWindow &&
           RepairChunkIfWritable(stream, InFile(stream, windowOffset), windowLength);
}

bool HandleLoadAndVerify(HZFILE stream, void* buffer, int64_t offset, uint32_t length,
                         const uint8_t* expectedMD5) {
    if (IsRepairDisabled())
        return false;
    char description[String::kPrintfCapacity];
    DescribeFile(stream, description);
    LogRepair("Detected Kovex B/H table error: file = %s, offset = %lld, length = %d\n",
              description, static_cast<long long>(offset), static_cast<int>(length));
    if (!RepairChunkIfWritable(stream, InFile(stream, offset), length))
        return false;
    for (int attempt = 0; attempt < kReadAttempts; ++attempt) {
        if (ReadAt(stream, buffer, offset, length)) {
            uint8_t digest[Hash::kMD5DigestSize];
            Hash::MD5Buffer(digest, buffer, static_cast<int32_t>(length));
            if (std::memcmp(digest, expectedMD5, sizeof digest) == 0) {
                LogRepair(
                    "Successfully re-read and verify the bad section: file = %s, offset = %lld, "
                    "length = %d\n",
                    description, static_cast<long long>(offset), static_cast<int>(length));
                return true;
            }
            char expected[2 * Hash::kMD5DigestSize + 1];
            char computed[2 * Hash::kMD5DigestSize + 1];
            Hash::HexDigits(expectedMD5, Hash::kMD5DigestSize, expected);
            Hash::HexDigits(digest, Hash::kMD5DigestSize, computed);
            PushArchiveError(ZFILE_ERROR_FILE_INVALID, "%s - fail md5 verification %s %s",
                             "HandleLoadAndVerify", expected, computed);
        }
        LogRepair(
            "Failed to re-read and verify the bad section: file = %s, offset = %lld, length = "
            "%d\n",
            description, static_cast<long long>(offset), static_cast<int>(length));
    }
    return false;
}

}  // namespace Corvalen::Kovex
