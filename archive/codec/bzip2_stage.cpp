/*
 * Wraps bzip2's one-shot buffer calls as a codec stage, where compression reports failure through
 * the length and decompression through its return value.
 */
#include "archive/codec/bzip2_stage.h"

#include <bzlib.h>

namespace System_ZComp {
namespace {

constexpr int kBlockSize = 9;  // 900 kB blocks
constexpr int kQuiet = 0;
constexpr int kDefaultWorkFactor = 0;
constexpr int kFastDecoder = 0;  // not the small-memory mode

}  // namespace

void Bzip2Compress(uint8_t* output, uint32_t* length, const uint8_t* input, uint32_t inputLength,
                   uint8_t /*level*/) {
    // bzlib wants an unsigned int that holds the capacity going in and the byte count coming out,
    // so a local stands between it and the caller's length.
    unsigned int produced = *length;
    const int result =
        BZ2_bzBuffToBuffCompress(reinterpret_cast<char*>(output), &produced,
                                 const_cast<char*>(reinterpret_cast<const char*>(input)),
                                 inputLength, kBlockSize, kQuiet, kDefaultWorkFactor);
    *length = result == BZ_OK ? produced : inputLength;
}

bool Bzip2Decompress(uint8_t* output, uint32_t* length, const uint8_t* input,
                     uint32_t inputLength) {
    unsigned int produced = *length;
    const int result = BZ2_bzBuffToBuffDecompress(
        reinterpret_cast<char*>(output), &produced,
        const_cast<char*>(reinterpret_cast<const char*>(input)), inputLength, kFastDecoder, kQuiet);
    // On failure the caller's length keeps the capacity it came with.
    if (result != BZ_OK)
        return false;
    *length = produced;
    return true;
}

}  // namespace System_ZComp
