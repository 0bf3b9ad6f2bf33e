// A byte buffer that keeps up to N bytes inside itself and larger contents in a heap block, so
// that small transfers need no allocation. Not copyable; one owner, one thread at a time.
//
// Resize keeps the first min(old, new) bytes; the bytes past them are undefined. Contents of N
// bytes or fewer are always inline: shrinking to N or less moves them back and frees the heap
// block. Above N the block is exactly the size asked: a resize to the current size keeps it, any
// other size moves the contents into a new block.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

namespace Corvalen::Util {

template <size_t N>
class InlineByteBuffer {
public:
    InlineByteBuffer() = default;
    ~InlineByteBuffer() {
        if (data_ != inline_)
            std::free(data_);
    }
    InlineByteBuffer(const InlineByteBuffer&) = delete;
    InlineByteBuffer& operator=(const InlineByteBuffer&) = delete;

    // False (and the buffer unchanged) when a heap block cannot be had. data() is valid
    // afterwards.
    bool Resize(size_t size) {
        const size_t kept = size_ < size ? size_ : size;
        if (size > N) {
            if (size == size_)
                return true;
            auto* block = static_cast<uint8_t*>(std::malloc(size));
            if (block == nullptr)
                return false;
            if (kept > 0)
                std::memcpy(block, data_, kept);
            if (data_ != inline_)
                std::free(data_);
            data_ = block;
        } else if (data_ != inline_) {
            if (kept > 0)
                std::memcpy(inline_, data_, kept);
            std::free(data_);
            data_ = inline_;
        }
        size_ = size;
        return true;
    }
    uint8_t* data() { return data_; }
    const uint8_t* data() const { return data_; }
    size_t size() const { return static_cast<size_t>(size_); }
    // Whether the contents are in the inline storage.
    bool IsInline() const { return data_ == inline_; }

private:
    uint64_t size_ = 0;
    uint8_t* data_ = inline_;  // inline_ or an owned malloc block
    uint8_t inline_[N] = {};
};

}  // namespace Corvalen::Util
