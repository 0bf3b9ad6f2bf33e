// Writing the HET and BET tables (see table_writing.h).
#include <cstdio>
#include <vector>

#include "archive/codec/zcomp.h"
#include "archive/format/het_bet.h"
#include "archive/format/name_hash.h"
#include "archive/write/archive_space.h"
#include "archive/write/table_writing.h"
#include "core/hash/md5.h"

namespace Corvalen::Kovex {
namespace {

// What differs between the two tables. The member pointers name the header fields to fill, so one
// routine can serve both.
struct ExtendedTableKind {
    uint32_t signature;
    uint32_t key;
    const char* saveFailure;
    const char* writeFailure;
    uint64_t ArchiveHeader::*position;
    uint64_t ArchiveHeader::*storedSize;
    uint8_t (ArchiveHeader::*md5)[16];
};

// Builds frame and body in one buffer, then compresses, encrypts, places, writes and hashes it, in
// that order. A failed save or write does not end the work early: the header fields are still
// filled, and the failure shows in the result.
bool WriteExtendedTable(ArchiveContext* context, const ExtendedTableKind& kind, uint64_t bodySize,
                        bool (*save)(ArchiveContext*, uint8_t*, uint64_t)) {
    if (bodySize > 0x7FFFFFFFull)
        return false;
    bool result = true;
    std::vector<uint8_t> bytes(kExtendedTableFrameSize + static_cast<size_t>(bodySize), 0);
    // The frame records the body size before compression; the header field set below gets the size
    // actually stored, frame included.
    WriteExtendedTableFrame({kind.signature, 1, static_cast<uint32_t>(bodySize)}, bytes.data());
    uint8_t* body = bytes.data() + kExtendedTableFrameSize;
    if (!save(context, body, bodySize)) {
        std::fputs(kind.saveFailure, stderr);
        result = false;
    }
    auto stored = static_cast<uint32_t>(bodySize);
    // Compression works in place and comes before encryption, since encrypted bytes hardly shrink.
    // Without success `stored` keeps the full body size.
    if (context->compressTables && stored > 0) {
        uint8_t flag = 0;
        const System_ZComp::CompressionMethod zlib{System_ZComp::kMethodZlib, 0};
        uint32_t length = stored;
        if (System_ZComp::Compress(body, &length, &flag, body, stored, 1, &zlib))
            stored = length;
    }
    // Encryption starts behind the frame, which stays readable without the key.
    EncryptTable(body, stored, kind.key);
    const uint32_t total = static_cast<uint32_t>(kExtendedTableFrameSize) + stored;
    const uint32_t chunk = context->header.rawChunkSize;
    // Tables are always appended, never put into a free room. The size is passed without digests,
    // so room for them is added: with chunk 4096, a total of 5000 takes 5032 bytes, and the two
    // digests go to position + 5000.
    const int64_t position = AllocateArchiveSpace(context, total, false, false);
    ArchiveHeader& h = context->header;
    h.*kind.position = static_cast<uint64_t>(position);
    h.*kind.storedSize = total;
    if (!WriteFileAt(context->stream, bytes.data(), position, total)) {
        std::fputs(kind.writeFailure, stderr);
        result = false;
    }
    // The hash covers the bytes as stored, frame and encrypted body, so it has to come after both
    // steps above.
    Hash::MD5Buffer(h.*kind.md5, bytes.data(), static_cast<int32_t>(total));
    if (result && chunk > 0)
        result = WriteChunkMD5s(context->stream, bytes.data(), position + total, total, chunk);
    return result;
}

// Gives the HET writer the signature that WriteExtendedTable calls through its `save` pointer;
// SaveBet does the same for BET.
bool SaveHet(ArchiveContext* context, uint8_t* out, uint64_t size) {
    return SaveHashEntryTableToBuffer(HetOf(context), out, size);
}

bool SaveBet(ArchiveContext* context, uint8_t* out, uint64_t size) {
    return SaveBlockTableToBuffer(BetOf(context), out, size);
}

}  // namespace

// An archive without a HET table gives false just as a failed write does, but prints no message,
// so a caller that must tell them apart has to check for the table first.
bool WriteHetTable(ArchiveContext* context) {
    const HetTable* het = HetOf(context);
    if (het == nullptr)
        return false;
    static const ExtendedTableKind kHet{
        kHetSignature,
        kHashTableKey,
        "*** WriteArchiveChanges: SaveHashEntryTableToBuffer failed.\n",
        "*** WriteArchiveChangesNew: writing hash table failed\n",
        &ArchiveHeader::hetPosition,
        &ArchiveHeader::hetTableSize,
        &ArchiveHeader::hetTableMD5};
    return WriteExtendedTable(context, kHet, HetBodySize(het), &SaveHet);
}

bool WriteBetTable(ArchiveContext* context) {
    const BetTable* bet = BetOf(context);
    if (bet == nullptr)
        return false;
    static const ExtendedTableKind kBet{kBetSignature,
                                        kBlockTableKey,
                                        "*** WriteArchiveChanges: SaveBlockTableToBuffer failed.\n",
                                        "*** WriteArchiveChangesNew: writing block table failed\n",
                                        &ArchiveHeader::betPosition,
                                        &ArchiveHeader::betTableSize,
                                        &ArchiveHeader::betTableMD5};
    return WriteExtendedTable(context, kBet, BetBodySize(bet), &SaveBet);
}

}  // namespace Corvalen::Kovex
