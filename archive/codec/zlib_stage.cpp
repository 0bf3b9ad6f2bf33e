#include "archive/codec/zlib_stage.h"

#include <zlib.h>

#include <cstddef>

#include "archive/codec/codec_arena.h"

namespace System_ZComp {
namespace {

voidpf ArenaZAlloc(voidpf opaque, uInt items, uInt size) {
    const size_t bytes = static_cast<size_t>(items) * size;  // both are 32-bit: no overflow
    return ArenaAlloc(static_cast<ZCompArena*>(opaque), bytes);
}

void ArenaZFree(voidpf opaque, voidpf address) {
    ArenaFree(static_cast<ZCompArena*>(opaque), address);
}

void UseArena(z_stream& stream) {
    ZCompArena* arena = GetThreadArena();
    ResetArena(arena);
    stream.zalloc = &ArenaZAlloc;
    stream.zfree = &ArenaZFree;
    stream.opaque = arena;
}

int ZlibLevel(uint8_t level) {
    switch (level) {
        case 1:
            return 9;
        case 2:
            return 1;
        default:
            return Z_DEFAULT_COMPRESSION;
    }
}

}  // namespace

int ZlibWindowBits(uint32_t inputLength) {
    int bits = 8;
    while (bits < 15 && inputLength > (1u << bits))
        ++bits;
    return bits;
}

void ZlibCompress(uint8_t* output, uint32_t* length, const uint8_t* input, uint32_t inputLength,
                  uint8_t level) {
    z_stream stream{};
    UseArena(stream);
    if (deflateInit2(&stream, ZlibLevel(level), Z_DEFLATED, ZlibWindowBits(inputLength), 8,
                     Z_DEFAULT_STRATEGY) != Z_OK) {
        return;
    }
    stream.next_in = const_cast<Bytef*>(input);
    stream.avail_in = inputLength;
    stream.next_out = output;
    stream.avail_out = *length;
    const int result = deflate(&stream, Z_FINISH);
    const uLong produced = stream.total_out;
    if (deflateEnd(&stream) == Z_OK && result == Z_STREAM_END)
        *length = static_cast<uint32_t>(produced);
}

namespace {

// One inflate state per thread, made at the thread's first unit and reset for every later one:
// a sector file is thousands of small streams, and setting the state up again for each costs
// more than decoding a small one. Its memory is the heap's (the arena is reset by every stage).
class ThreadInflater {
public:
    ThreadInflater() { ready_ = inflateInit(&stream_) == Z_OK; }
    ~ThreadInflater() {
        if (ready_)
            inflateEnd(&stream_);
    }
    ThreadInflater(const ThreadInflater&) = delete;
    ThreadInflater& operator=(const ThreadInflater&) = delete;

    z_stream* Reset() {
        if (!ready_ || inflateReset(&stream_) != Z_OK)
            return nullptr;
        return &stream_;
    }

private:
    z_stream stream_{};
    bool ready_ = false;
};

}  // namespace

bool ZlibDecompress(uint8_t* output, uint32_t* length, const uint8_t* input, uint32_t inputLength) {
    thread_local ThreadInflater inflater;
    z_stream* stream = inflater.Reset();
    if (stream == nullptr)
        return false;
    stream->next_in = const_cast<Bytef*>(input);
    stream->avail_in = inputLength;
    stream->next_out = output;
    stream->avail_out = *length;
    const int result = inflate(stream, Z_FINISH);
    if (result != Z_STREAM_END)
        return false;
    *length = static_cast<uint32_t>(stream->total_out);
    return true;
}

}  // namespace System_ZComp
