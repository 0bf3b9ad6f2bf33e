// The bytes of one patch, loaded on demand: over memory (everything present, not owned) or over
// a stream (a block of the stream's size that the buffer owns, filled as far as it is asked).
//
// Ranges are checked against the total size: a range that passes it is refused, never read.
// A stream read that fails makes the load fail; the range counts as loaded all the same (its
// bytes stay zero), so a later load does not read it again.
//
// Threads: one user at a time.
#pragma once

#include <cstdint>

namespace Corvalen::Patch {

// Where a patch's bytes come from.
class IStream {
public:
    virtual ~IStream() = default;
    virtual uint64_t GetSize() = 0;
    virtual bool Read(uint64_t offset, void* destination, uint64_t length) = 0;
};

// Size 0 and reads that fail: the stream of every buffer over memory.
class NullStream final : public IStream {
public:
    uint64_t GetSize() override { return 0; }
    bool Read(uint64_t, void*, uint64_t) override { return false; }
    static NullStream* Instance();
};

class PatchBuffer {
public:
    // Over `size` bytes at `data` (not owned; they must outlive the buffer). Null only when
    // memory is short.
    static PatchBuffer* OverMemory(const void* data, uint64_t size);
    // Over `stream` (not owned), with a zero-filled block of its size; null when the size
    // passes 4 GiB or memory is short.
    static PatchBuffer* OverStream(IStream* stream);
    ~PatchBuffer();
    PatchBuffer(const PatchBuffer&) = delete;
    PatchBuffer& operator=(const PatchBuffer&) = delete;

    uint64_t size() const { return size_; }
    uint64_t loaded() const { return loaded_; }

    // Makes [0, end) present (end is cut to the size); false when a stream read failed.
    bool LoadTo(uint64_t end);
    bool LoadAll() { return LoadTo(size_); }
    // The bytes of [offset, offset + length) after loading them; null when the range passes
    // the size or the load failed.
    const uint8_t* Range(uint64_t offset, uint64_t length);
    // Copies a range out (after loading it); false when it passes the size or the load failed.
    bool CopyOut(uint64_t offset, void* destination, uint64_t length);

private:
    PatchBuffer() = default;

    uint64_t loaded_ = 0;
    uint8_t* data_ = nullptr;
    uint64_t size_ = 0;
    bool ownsData_ = false;
    IStream* stream_ = nullptr;  // not owned
};

}  // namespace Corvalen::Patch
