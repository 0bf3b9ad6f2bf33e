// A byte buffer that keeps up to N bytes inside itself and larger contents on the heap, so that
// small transfers need no allocation. Not copyable; one owner, one thread at a time.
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
    ~InlineByteBuffer() { std::free(heap_); }
    InlineByteBuffer(const InlineByteBuffer&) = delete;
    InlineByteBuffer& operator=(const InlineByteBuffer&) = delete;

    // Makes the buffer hold `size` bytes, keeping the first min(old, new) bytes. False (and the
    // buffer unchanged) when the memory cannot be had. data() is valid afterwards.
    bool Resize(size_t size) {
        if (size > N && size > heapCapacity_) {
            void* grown = std::malloc(size);
            if (grown == nullptr)
                return false;
            std::memcpy(grown, data(), size_ < size ? size_ : size);
            std::free(heap_);
            heap_ = static_cast<uint8_t*>(grown);
            heapCapacity_ = size;
        }
        size_ = size;
        return true;
    }
    uint8_t* data() { return heap_ != nullptr ? heap_ : inline_; }
    size_t size() const { return size_; }

private:
    uint8_t inline_[N] = {};
    uint8_t* heap_ = nullptr;  // owned (malloc) once a size above N was asked
    size_t heapCapacity_ = 0;
    size_t size_ = 0;
};

}  // namespace Corvalen::Util
