// DeltaLayer (bit 0x400, above the base-offset layer and below the attributes layer): makes a
// delta file read as its patched content. A delta file's stored bytes are a 28-byte header
// {u16 28, 0, 0, u32 0x80000000, u32 patch size, MD5 of the patch} and a patch
// (archive/patch/patch.h) that turns a base file of the same name, found in the same or a
// lower-priority archive by the patch's source MD5, into the file. The base may be a delta file
// itself: a chain of patches over one base.
//
// Reading: the first read opens the base (ZFileOpenFileEx with the source MD5, searching the
// chain of archives) and walks the chain, switching every delta file of it to this layer; a
// chain that cannot be completed clears the record's chain-complete byte (which stops repair)
// and fails the read. Then every level's patch is read and checked against its MD5, the base
// against the lowest level's source MD5 (a mismatch is repaired once through TryRepairFile and
// read again), the levels are applied from the base upwards (each output checked against its
// level's target MD5) and the result is served: a read of the whole file patches straight into
// the caller's buffer and keeps nothing, any other read patches once into a buffer kept until
// close. In an archive opened with flag 0x2000 nothing is patched: the file reads as its patch
// and its size is the patch size.
//
// Writing delta files comes with archive writing: until then a write through this layer fails.
//
// Ownership: the record owns its DeltaData (deltaState) from open to close; the DeltaData owns
// the source handle and the applied buffer.
// Threads: the caller's record, one user at a time; the append position and the reservation
// change only under the archive's space lock.
#pragma once

#include <cstdint>

#include "archive/io/io_layer.h"

namespace System_Kovex {

inline constexpr uint32_t kDeltaHeaderSize = 28;
inline constexpr uint32_t kDeltaHeaderMarker = 0x80000000u;

struct DeltaData {
    uint32_t deltaSize = 0;  // the patch bytes behind the header
    uint64_t targetSize = 0;
    uint8_t* applied = nullptr;  // the patched content, for partial reads (malloc)
    uint32_t appliedSize = 0;
    IOFileRecord* owner = nullptr;
    HZFILERecord* source = nullptr;  // the file the patch applies to, once opened
    int64_t position = -1;           // the archive position of the delta header
    uint8_t sourceMD5[16] = {};
    uint8_t targetMD5[16] = {};
    uint8_t patchMD5[16] = {};
};

const IOLayer& GetDeltaLayerTemplate();

// The record of the file a delta file's patch applies to (its source handle's), or null.
IOFileRecord* GetDeltaSourceRecord(const IOFileRecord* record);

// The source and target MD5s of a delta file's patch; false when the file has no delta state.
bool GetDeltaDigests(HZFILERecord* file, uint8_t* sourceMD5, uint8_t* targetMD5);

// Called after every successful patch with (patched bytes, target size, the file's record (a
// reference is held for the call), target MD5); its answer is not used. None by default.
using PatchedDataCallback = bool (*)(const uint8_t* data, uint64_t size, IOFileRecord* record,
                                     const uint8_t* targetMD5);
void SetPatchedDataCallback(PatchedDataCallback callback);

// The process-wide patch applier (patch, patch size, target, target length, source, source
// length); Corvalen::Patch::ApplyMemoryPatch unless set otherwise. Null restores it.
using PatchApplier = bool (*)(const void* patch, uint32_t patchSize, void* target,
                              uint32_t targetLength, const void* source, uint32_t sourceLength);
void SetPatchApplier(PatchApplier applier);

}  // namespace System_Kovex
