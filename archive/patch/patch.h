// The patch library: reads a patch, checks a source against it and turns the source into the
// target.
//
// Two formats:
// - New style: chunks, each a four-character code and a u32 size counting the whole chunk.
//   Chunks before "PTCH" and between the known ones are skipped by their size (0 ends the
//   search). "PTCH" (always 16 bytes): source size, target size. "MD5_" (40 bytes): the MD5s of
//   source and target. "XFRM": the transform code ("COPY", "BSD0", "BSDP", "COUP") and its
//   payload, the rest of the chunk.
// - Legacy: a 24-byte header {u16 header size 24, u8 version 4, u8 transform flag (1 "COPY",
//   2 "BSDP", 4 "BSD0", 16 "CPOG", 32 "COUP"), u32 CRC-32 of the source, u32 source size, u32
//   target size, 8 bytes not read} and the payload behind it.
// A patch counts as legacy only when no "PTCH" chunk is found.
//
// Every chunk the reader takes ("PTCH", "MD5_", the "XFRM" head and its whole payload) must lie
// inside the patch; a patch that claims more is refused when it is read.
//
// Ownership: ReadPatch takes the buffer and deletes it on failure; a patch deletes its buffer.
// Threads: a patch is used by one thread at a time; the free functions are thread-safe.
#pragma once

#include <cstdint>
#include <string>

#include "archive/patch/patch_buffer.h"

namespace Corvalen::Patch {

class Patch {
public:
    explicit Patch(PatchBuffer* buffer) : buffer_(buffer) {}
    virtual ~Patch();
    Patch(const Patch&) = delete;
    Patch& operator=(const Patch&) = delete;

    virtual uint64_t GetSourceSize() const = 0;
    virtual uint64_t GetTargetSize() const = 0;
    virtual uint32_t GetTransformType() const = 0;
    virtual const char* GetTypeName() const = 0;
    // The payload and its size; null when it cannot be loaded.
    virtual const uint8_t* GetPayload(uint64_t* size) = 0;
    virtual uint64_t GetPayloadOffset() const = 0;
    // Writes the target of `source` into `target` (targetLength bytes of room).
    virtual bool Apply(const uint8_t* source, uint32_t sourceLength, uint8_t* target,
                       uint32_t targetLength) = 0;
    // Whether `data` is the source this patch was made for; else `error` (may be null) says why.
    virtual bool Verify(const uint8_t* data, uint32_t length, std::string* error) = 0;

    PatchBuffer* buffer() const { return buffer_; }

protected:
    PatchBuffer* buffer_;  // owned
};

class V2Patch final : public Patch {
public:
    // Offsets of the three chunks inside the buffer (checked by the reader).
    V2Patch(PatchBuffer* buffer, uint64_t ptch, uint64_t md5, uint64_t xfrm, uint32_t xfrmSize);

    uint64_t GetSourceSize() const override { return sourceSize_; }
    uint64_t GetTargetSize() const override { return targetSize_; }
    uint32_t GetTransformType() const override { return type_; }
    const char* GetTypeName() const override { return "v2patch"; }
    const uint8_t* GetPayload(uint64_t* size) override;
    uint64_t GetPayloadOffset() const override { return xfrm_ + 12; }
    bool Apply(const uint8_t* source, uint32_t sourceLength, uint8_t* target,
               uint32_t targetLength) override;
    // The MD5 of the data against the "MD5_" chunk's source digest.
    bool Verify(const uint8_t* data, uint32_t length, std::string* error) override;

    const uint8_t* sourceMD5() const { return digests_; }
    const uint8_t* targetMD5() const { return digests_ + 16; }

private:
    uint64_t xfrm_;
    uint32_t xfrmSize_;
    uint32_t sourceSize_;
    uint32_t targetSize_;
    uint32_t type_;
    uint8_t digests_[32];
};

class LegacyPatch final : public Patch {
public:
    // `header`: the patch's first 24 bytes (checked by the reader).
    LegacyPatch(PatchBuffer* buffer, const uint8_t* header);

    uint64_t GetSourceSize() const override { return sourceSize_; }
    uint64_t GetTargetSize() const override { return targetSize_; }
    uint32_t GetTransformType() const override { return type_; }
    const char* GetTypeName() const override { return "legacy"; }
    const uint8_t* GetPayload(uint64_t* size) override;
    uint64_t GetPayloadOffset() const override { return 24; }
    // Refused for a target room below the target size, a source of another size, or a source
    // whose CRC-32 differs from the header's; then by the transform.
    bool Apply(const uint8_t* source, uint32_t sourceLength, uint8_t* target,
               uint32_t targetLength) override;
    bool Verify(const uint8_t* data, uint32_t length, std::string* error) override;

    uint32_t sourceCrc() const { return crc_; }

private:
    uint32_t type_;
    uint32_t crc_;
    uint64_t sourceSize_;
    uint64_t targetSize_;
};

// The transform code of a legacy header's flag; 0 for a flag no transform has.
uint32_t LegacyTransformOfFlag(uint8_t flag);

// Reads the patch in `buffer` (taking it over). Null on failure, with the reason in `error`
// (may be null).
Patch* ReadPatch(PatchBuffer* buffer, std::string* error);
// The same over `size` bytes in memory, which must outlive the patch; the reason is dropped.
Patch* ReadMemoryPatch(const void* data, uint64_t size);

// Reads the patch at `patch`, applies it to the source into the target and deletes it. This is
// the applier of the archive engine's delta layer, which checks digests itself.
bool ApplyMemoryPatch(const void* patch, uint32_t patchSize, void* target, uint32_t targetLength,
                      const void* source, uint32_t sourceLength);

}  // namespace Corvalen::Patch
