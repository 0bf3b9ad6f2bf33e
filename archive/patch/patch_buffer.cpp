/*
 * Gives byte ranges of a patch, fetching them from a stream only when they are asked for. CopyOut
 * goes through Range and Range through LoadTo, which alone reads the stream and moves `loaded_`
 * forward. What is present is one run from offset 0, so asking for a late range also loads
 * everything before it.
 */
#include "archive/patch/patch_buffer.h"

#include <cstring>
#include <new>

#include "core/memory/memory.h"

namespace Corvalen::Patch {

NullStream* NullStream::Instance() {
    static NullStream instance;
    return &instance;
}

PatchBuffer* PatchBuffer::OverMemory(const void* data, uint64_t size) {
    auto* buffer = new (std::nothrow) PatchBuffer();
    if (buffer == nullptr)
        return nullptr;
    // Nothing is written through this cast: `loaded_` starts at `size_`, so LoadTo returns before
    // it reaches its stream read.
    buffer->data_ = static_cast<uint8_t*>(const_cast<void*>(data));
    buffer->size_ = data != nullptr ? size : 0;
    buffer->loaded_ = buffer->size_;
    buffer->stream_ = NullStream::Instance();
    return buffer;
}

PatchBuffer* PatchBuffer::OverStream(IStream* stream) {
    if (stream == nullptr)
        return nullptr;
    const uint64_t size = stream->GetSize();
    if (size > 0xFFFFFFFFu)
        return nullptr;
    auto* buffer = new (std::nothrow) PatchBuffer();
    if (buffer == nullptr)
        return nullptr;
    buffer->data_ = static_cast<uint8_t*>(
        Memory::Allocate(static_cast<uint32_t>(size > 0 ? size : 1), Memory::kAllocateZeroed));
    if (buffer->data_ == nullptr) {
        delete buffer;
        return nullptr;
    }
    buffer->size_ = size;
    buffer->ownsData_ = true;
    buffer->stream_ = stream;
    return buffer;
}

PatchBuffer::~PatchBuffer() {
    if (ownsData_)
        Memory::Free(data_);
}

bool PatchBuffer::LoadTo(uint64_t end) {
    if (end > size_)
        end = size_;
    if (end <= loaded_)
        return true;
    const bool read = stream_->Read(loaded_, data_ + loaded_, end - loaded_);
    loaded_ = end;
    return read;
}

const uint8_t* PatchBuffer::Range(uint64_t offset, uint64_t length) {
    // Compared by subtraction, because `offset + length` could wrap. With size 6, offset 3 and
    // length 4 are refused as 4 > 6 - 3.
    if (offset > size_ || length > size_ - offset)
        return nullptr;
    if (!LoadTo(offset + length))
        return nullptr;
    return data_ + offset;
}

bool PatchBuffer::CopyOut(uint64_t offset, void* destination, uint64_t length) {
    const uint8_t* bytes = Range(offset, length);
    if (bytes == nullptr)
        return false;
    if (length > 0)
        std::memmove(destination, bytes, length);
    return true;
}

}  // namespace Corvalen::Patch
