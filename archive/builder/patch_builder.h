// Builds patches and delta files byte by byte, for the tests, the fuzz seeds and the benchmark:
// differences in the 32-bit "BSDIFF40" layout, the 7-bit run-length packing, new-style patches
// from their chunks, legacy patches from their header fields, and the 28-byte delta header an
// archive stores in front of a patch.
//
//     const std::string patch = MakeV2Patch(source, target, kTransformBsd0);
//     ArchiveFile file{.name = "a.bin", .data = MakeDeltaFile(patch), ...};
//
// Nothing here checks what it is given: malformed patches are made by passing malformed parts.
// Stateless; any thread.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "archive/patch/patch_transforms.h"

namespace Corvalen::Kovex::testing {

// One step of a difference: x bytes added to the source at the old position, y extra bytes,
// then the old position moves by x + z.
struct DiffStep {
    int32_t x;
    int32_t y;
    int32_t z;
};

// A 32-bit sign-magnitude value in 4 bytes (and, for the 8-byte header fields, 4 more).
std::string SignMagnitude32(int64_t value);
// A difference from its parts; the target size field is `targetSize`.
std::string MakeBsDiff(const std::vector<DiffStep>& steps, const std::string& diffBlock,
                       const std::string& extraBlock, uint32_t targetSize);
// A difference that turns `source` into `target`: one step over their common length (the
// difference bytes target - source) and the rest of the target as extra bytes.
std::string DiffOf(const std::string& source, const std::string& target);
// `data` packed: its size (plus `adjustment`) as u32, then zero runs and literal runs.
std::string PackRuns(const std::string& data, uint32_t adjustment = 0);

std::string Md5Of(const std::string& data);
uint32_t Crc32Of(const std::string& data);

// One new-style chunk: the code, the u32 size (8 + body, or `sizeField` when not negative) and
// the body.
std::string Chunk(const char (&code)[5], const std::string& body, int64_t sizeField = -1);
std::string PtchChunk(uint32_t sourceSize, uint32_t targetSize);
std::string Md5Chunk(const std::string& sourceMD5, const std::string& targetMD5);
std::string XfrmChunk(uint32_t transform, const std::string& payload);
// "PTCH", "MD5_" and "XFRM" for turning `source` into `target`: with kTransformCopy an empty
// payload, with kTransformBsdp DiffOf, with kTransformBsd0 DiffOf packed.
std::string MakeV2Patch(const std::string& source, const std::string& target, uint32_t transform);

// A legacy patch: the 24-byte header with these fields and the payload behind it.
std::string MakeLegacyPatch(uint8_t flag, uint32_t sourceCrc, uint32_t sourceSize,
                            uint32_t targetSize, const std::string& payload,
                            uint16_t headerSize = 24, uint8_t version = 4);
// The legacy patch turning `source` into `target` with flag 1 (the target itself), 2 (DiffOf)
// or 4 (DiffOf packed with the legacy adjustment of 24).
std::string MakeLegacyPatch(const std::string& source, const std::string& target, uint8_t flag);

// The delta header {28, 0, 0, 0x80000000, size, MD5} and the patch behind it.
std::string MakeDeltaFile(const std::string& patch);
inline constexpr uint32_t kDeltaHeaderBytes = 28;

}  // namespace Corvalen::Kovex::testing
