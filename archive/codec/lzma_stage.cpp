#include "archive/codec/lzma_stage.h"

#include <lzma.h>

#include <cstddef>

#include "archive/codec/codec_arena.h"

namespace System_ZComp {
namespace {

constexpr uint32_t kMaxDictionarySize = 1u << 26;
constexpr uint32_t kLiteralContextBits = 3;
constexpr uint32_t kLiteralPositionBits = 0;
constexpr uint32_t kPositionBits = 2;
constexpr uint32_t kFastBytes = 64;
constexpr uint8_t kMaxPropertiesByte = (4 * 5 + 4) * 9 + 8;  // pb 4, lp 4, lc 8

void* ArenaLzmaAlloc(void* opaque, size_t count, size_t size) {
    if (size != 0 && count > SIZE_MAX / size)
        return nullptr;
    return ArenaAlloc(static_cast<ZCompArena*>(opaque), count * size);
}

void ArenaLzmaFree(void* opaque, void* pointer) {
    ArenaFree(static_cast<ZCompArena*>(opaque), pointer);
}

// liblzma takes its allocator per stream, so each call carries the calling thread's arena.
struct ArenaAllocator {
    lzma_allocator allocator;
    ArenaAllocator() {
        ZCompArena* arena = GetThreadArena();
        ResetArena(arena);
        allocator = {&ArenaLzmaAlloc, &ArenaLzmaFree, arena};
    }
};

void PutLittleEndian(uint8_t* out, uint64_t value, int bytes) {
    for (int i = 0; i < bytes; ++i)
        out[i] = static_cast<uint8_t>(value >> (8 * i));
}

uint32_t GetLittleEndian32(const uint8_t* in) {
    return static_cast<uint32_t>(in[0]) | static_cast<uint32_t>(in[1]) << 8 |
           static_cast<uint32_t>(in[2]) << 16 | static_cast<uint32_t>(in[3]) << 24;
}

}  // namespace

uint32_t LzmaDictionarySize(uint32_t inputLength) {
    uint32_t size = 1;
    while (size <= inputLength && size < kMaxDictionarySize)
        size <<= 1;
    return size;
}

int LzmaCompressBuffer(const uint8_t* source, uint32_t sourceLength, uint8_t* destination,
                       uint32_t capacity, uint32_t* outLength) {
    if (capacity < kLzmaHeaderSize)
        return LZMA_COMPRESS_NO_ROOM;
    const uint32_t dictionary = LzmaDictionarySize(sourceLength);

    lzma_options_lzma options;
    if (lzma_lzma_preset(&options, LZMA_PRESET_DEFAULT))
        return LZMA_COMPRESS_FAILED;
    // liblzma's encoder wants at least 4 KiB. Smaller inputs need no more than the dictionary the
    // header announces, since no match can reach back further than the input's start.
    options.dict_size = dictionary < LZMA_DICT_SIZE_MIN ? LZMA_DICT_SIZE_MIN : dictionary;
    options.lc = kLiteralContextBits;
    options.lp = kLiteralPositionBits;
    options.pb = kPositionBits;
    options.mode = LZMA_MODE_NORMAL;
    options.nice_len = kFastBytes;
    options.mf = LZMA_MF_BT4;
    options.depth = 0;
    options.ext_flags = 0;  // no end marker: the size is stored beside the stream
    options.ext_size_low = 0;
    options.ext_size_high = 0;
    const lzma_filter filters[] = {{LZMA_FILTER_LZMA1EXT, &options}, {LZMA_VLI_UNKNOWN, nullptr}};

    ArenaAllocator arena;
    lzma_stream stream = LZMA_STREAM_INIT;
    stream.allocator = &arena.allocator;
    if (lzma_raw_encoder(&stream, filters) != LZMA_OK) {
        lzma_end(&stream);
        return LZMA_COMPRESS_FAILED;
    }
    stream.next_in = source;
    stream.avail_in = sourceLength;
    stream.next_out = destination + kLzmaHeaderSize;
    stream.avail_out = capacity - kLzmaHeaderSize;
    lzma_ret result = LZMA_OK;
    while (result == LZMA_OK && stream.avail_out > 0)
        result = lzma_code(&stream, LZMA_FINISH);
    const uint64_t produced = stream.total_out;
    lzma_end(&stream);
    if (result != LZMA_STREAM_END)
        return result == LZMA_OK || result == LZMA_BUF_ERROR ? LZMA_COMPRESS_NO_ROOM
                                                             : LZMA_COMPRESS_FAILED;

    destination[0] = 0;
    destination[1] =
        static_cast<uint8_t>((kPositionBits * 5 + kLiteralPositionBits) * 9 + kLiteralContextBits);
    PutLittleEndian(destination + 2, dictionary, 4);
    PutLittleEndian(destination + 6, sourceLength, 8);
    const uint64_t total = kLzmaHeaderSize + produced;
    *outLength = total > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(total);
    return LZMA_COMPRESS_OK;
}

void LzmaCompress(uint8_t* output, uint32_t* length, const uint8_t* input, uint32_t inputLength,
                  uint8_t /*level*/) {
    uint32_t produced = 0;
    if (LzmaCompressBuffer(input, inputLength, output, *length, &produced) == LZMA_COMPRESS_OK)
        *length = produced;
    else
        *length = inputLength;
}

bool LzmaDecompress(uint8_t* output, uint32_t* length, const uint8_t* input, uint32_t inputLength) {
    if (inputLength < kLzmaHeaderSize || input[0] != 0 || input[1] > kMaxPropertiesByte)
        return false;
    const uint32_t capacity = *length;
    const uint8_t properties = input[1];

    lzma_options_lzma options;
    if (lzma_lzma_preset(&options, LZMA_PRESET_DEFAULT))
        return false;
    options.lc = properties % 9;
    options.lp = (properties / 9) % 5;
    options.pb = properties / 45;
    // No match reaches further back than the output's start, so a dictionary larger than the
    // capacity is never needed; a hostile size must not make liblzma allocate it.
    uint32_t dictionary = GetLittleEndian32(input + 2);
    if (dictionary > capacity)
        dictionary = capacity;
    options.dict_size = dictionary < LZMA_DICT_SIZE_MIN ? LZMA_DICT_SIZE_MIN : dictionary;
    const lzma_filter filters[] = {{LZMA_FILTER_LZMA1, &options}, {LZMA_VLI_UNKNOWN, nullptr}};

    ArenaAllocator arena;
    lzma_stream stream = LZMA_STREAM_INIT;
    stream.allocator = &arena.allocator;
    if (lzma_raw_decoder(&stream, filters) != LZMA_OK) {
        lzma_end(&stream);
        return false;
    }
    stream.next_in = input + kLzmaHeaderSize;
    stream.avail_in = inputLength - kLzmaHeaderSize;
    stream.next_out = output;
    stream.avail_out = capacity;
    // The raw decoder reads the stream as one of unknown size: it ends at an end marker, and a
    // stream without one ends where the capacity does.
    lzma_ret result = LZMA_OK;
    while (result == LZMA_OK && stream.avail_out > 0)
        result = lzma_code(&stream, LZMA_FINISH);
    const uint64_t produced = stream.total_out;
    const bool full = stream.avail_out == 0;
    lzma_end(&stream);
    if (result != LZMA_STREAM_END && !(full && (result == LZMA_OK || result == LZMA_BUF_ERROR)))
        return false;
    *length = static_cast<uint32_t>(produced);
    return true;
}

}  // namespace System_ZComp
