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

bool ZlibDecompress(uint8_t* output, uint32_t* length, const uint8_t* input, uint32_t inputLength) {
    z_stream stream{};
    UseArena(stream);
    stream.next_in = const_cast<Bytef*>(input);
    stream.avail_in = inputLength;
    if (inflateInit(&stream) != Z_OK)
        return false;
    stream.next_out = output;
    stream.avail_out = *length;
    const int result = inflate(&stream, Z_FINISH);
    const uLong produced = stream.total_out;
    if (inflateEnd(&stream) != Z_OK || result != Z_STREAM_END)
        return false;
    *length = static_cast<uint32_t>(produced);
    return true;
}

}  // namespace System_ZComp
