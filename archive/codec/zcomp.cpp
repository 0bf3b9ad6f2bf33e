#include "archive/codec/zcomp.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "archive/codec/bzip2_stage.h"
#include "archive/codec/dcl_decoder.h"
#include "archive/codec/lzma_stage.h"
#include "archive/codec/sparse_codec.h"
#include "archive/codec/zlib_stage.h"
#include "core/error/error.h"

namespace System_ZComp {
namespace {

constexpr int kErrorInvalidParameter = 87;  // the archive engine's invalid-parameter code

// Scratch memory of one call, from the heap and not cleared: every byte of it is written before
// it is read. (A buffer inside the frame was cleared whole, 16 KiB, on every call, used or not,
// and that cost a small unit more than its decoding.)
class Scratch {
public:
    Scratch() = default;
    ~Scratch() { std::free(bytes_); }
    Scratch(const Scratch&) = delete;
    Scratch& operator=(const Scratch&) = delete;

    // Once a call.
    bool Allocate(size_t size) {
        bytes_ = static_cast<uint8_t*>(std::malloc(size));
        return bytes_ != nullptr;
    }
    uint8_t* data() { return bytes_; }

private:
    uint8_t* bytes_ = nullptr;
};

struct Codec {
    uint8_t method;
    CompressFunction compress;
    DecompressFunction decompress;
};

// Combinations name two entries of this table, sparse first.
constexpr Codec kCodecs[] = {
    {kMethodSparse, &SparseCompress, &SparseDecompress},
    {kMethodZlib, &ZlibCompress, &ZlibDecompress},
    {kMethodDcl, &DclCompress, &DclDecompress},
    {kMethodBzip2, &Bzip2Compress, &Bzip2Decompress},
    {kMethodLzma, &LzmaCompress, &LzmaDecompress},
};
constexpr const Codec& kSparse = kCodecs[0];
constexpr const Codec& kZlib = kCodecs[1];
constexpr const Codec& kBzip2 = kCodecs[3];

// The codecs a method applies when compressing, in order; `second` is null for one codec.
struct Stages {
    const Codec* first = nullptr;
    const Codec* second = nullptr;
};

bool Resolve(uint8_t method, Stages* stages) {
    switch (method) {
        case kMethodSparseZlib:
            *stages = {&kSparse, &kZlib};
            return true;
        case kMethodSparseBzip2:
            *stages = {&kSparse, &kBzip2};
            return true;
        default:
            for (const Codec& codec : kCodecs) {
                if (codec.method == method) {
                    *stages = {&codec, nullptr};
                    return true;
                }
            }
            return false;
    }
}

bool Overlaps(const void* a, size_t aLength, const void* b, size_t bLength) {
    const auto aStart = reinterpret_cast<uintptr_t>(a);
    const auto bStart = reinterpret_cast<uintptr_t>(b);
    return aLength > 0 && bLength > 0 && aStart < bStart + bLength && bStart < aStart + aLength;
}

void MoveBytes(uint8_t* to, const uint8_t* from, size_t count) {
    if (to != from && count > 0)
        std::memmove(to, from, count);
}

bool KeepsNoChecksum(uint8_t method) {
    return method == kMethodZlib || method == kMethodBzip2 || method == kMethodLzma;
}

}  // namespace

bool Compress(void* destination, uint32_t* destinationLength, uint8_t* flag, const void* source,
              uint32_t sourceLength, uint32_t methodCount, const CompressionMethod* methods) {
    auto* const out = static_cast<uint8_t*>(destination);
    const auto* const in = static_cast<const uint8_t*>(source);
    *flag = 0;
    if (methodCount == 0) {
        MoveBytes(out, in, sourceLength);
        *destinationLength = sourceLength;
        *flag = 1;
        return true;
    }

    // Every method byte is checked before anything runs, so a bad list leaves the destination
    // untouched.
    bool combined = false;
    for (uint32_t i = 0; i < methodCount; ++i) {
        Stages stages;
        if (!Resolve(methods[i].method, &stages)) {
            Corvalen::Error::Push(methods[i].method,
                                  "System_ZComp::Compress - Unrecognized Compression Type",
                                  Corvalen::Error::CATEGORY_ARCHIVE);
            return false;
        }
        combined = combined || stages.second != nullptr;
    }

    const size_t n = sourceLength;
    // The destination is written up to the source length whatever the caller's size says.
    const size_t destinationSize = *destinationLength > n ? *destinationLength : n;
    const bool overlap = Overlaps(out, destinationSize, in, n);
    const bool several = methodCount > 1;

    // Scratch regions of n bytes: the first stage's output of a combination, a second
    // candidate when several methods compete (the destination is the first), and one more
    // candidate when the destination overlaps the source and must wait until the end.
    Scratch scratch;
    uint8_t* intermediate = nullptr;
    uint8_t* candidates[2] = {nullptr, nullptr};
    const size_t candidateCount = (several ? 1 : 0) + (overlap ? 1 : 0);
    const size_t regions = candidateCount + (combined ? 1 : 0);
    if (regions > 0 && n > 0) {
        if (!scratch.Allocate(regions * n))
            return false;
        uint8_t* region = scratch.data();
        if (combined) {
            intermediate = region;
            region += n;
        }
        for (size_t i = 0; i < candidateCount; ++i)
            candidates[i] = region + i * n;
    }

    const uint8_t* best = in;
    uint32_t bestLength = sourceLength;
    uint8_t bestMethod = 0;
    for (uint32_t i = 0; i < methodCount && n > 0; ++i) {
        const CompressionMethod entry = methods[i];
        Stages stages;
        Resolve(entry.method, &stages);

        uint8_t* target = nullptr;
        if (!overlap && best != out) {
            target = out;
        } else {
            for (uint8_t* candidate : candidates) {
                if (candidate != nullptr && candidate != best) {
                    target = candidate;
                    break;
                }
            }
        }

        // Each stage must save at least two bytes over its own input.
        const uint8_t* stageInput = in;
        uint32_t stageInputLength = sourceLength;
        const Codec* last = stages.first;
        if (stages.second != nullptr) {
            uint32_t produced = sourceLength - 1;
            stages.first->compress(intermediate, &produced, in, sourceLength, entry.level);
            if (produced >= sourceLength - 1)
                continue;
            stageInput = intermediate;
            stageInputLength = produced;
            last = stages.second;
        }
        if (stageInputLength == 0)
            continue;
        const uint32_t capacity = stageInputLength - 1;
        uint32_t produced = capacity;
        last->compress(target + 1, &produced, stageInput, stageInputLength, entry.level);
        if (produced >= capacity || produced >= bestLength)
            continue;
        target[0] = entry.method;
        best = target;
        bestLength = produced + 1;
        bestMethod = entry.method;
    }

    MoveBytes(out, best, bestLength);
    *destinationLength = bestLength;
    *flag = bestMethod != 0 && KeepsNoChecksum(bestMethod) ? 0 : 1;
    return true;
}

bool Decompress(void* destination, uint32_t* length, const void* source, uint32_t sourceLength) {
    auto* const out = static_cast<uint8_t*>(destination);
    const auto* const in = static_cast<const uint8_t*>(source);
    const uint32_t expected = *length;
    if (sourceLength == 0 || expected < sourceLength) {
        char message[128];
        std::snprintf(message, sizeof message, "%s - size error %u %u %u", "Decompress", expected,
                      sourceLength, sourceLength > 0 ? in[0] : 0u);
        Corvalen::Error::Push(kErrorInvalidParameter, message, Corvalen::Error::CATEGORY_ARCHIVE);
        return false;
    }
    if (expected == sourceLength) {
        MoveBytes(out, in, sourceLength);
        return true;
    }

    const uint8_t method = in[0];
    Stages stages;
    if (!Resolve(method, &stages)) {
        Corvalen::Error::Push(method, "System_ZComp::Decompress - Unrecognized Compression Type",
                              Corvalen::Error::CATEGORY_ARCHIVE);
        return false;
    }
    // Decoding undoes the stages in reverse order.
    const Codec* first = stages.second != nullptr ? stages.second : stages.first;
    const Codec* second = stages.second != nullptr ? stages.first : nullptr;

    const uint8_t* data = in + 1;
    const uint32_t dataLength = sourceLength - 1;
    const bool overlap = Overlaps(out, expected, data, dataLength);

    // No codec decodes in place: a stage whose output would meet its input writes to the
    // scratch buffer instead.
    Scratch scratch;
    if ((second != nullptr || overlap) && !scratch.Allocate(expected))
        return false;
    uint8_t* firstOutput = second != nullptr || overlap ? scratch.data() : out;
    uint32_t produced = expected;
    if (!first->decompress(firstOutput, &produced, data, dataLength))
        return false;
    if (second != nullptr) {
        const uint32_t intermediateLength = produced;
        produced = expected;
        if (!second->decompress(out, &produced, firstOutput, intermediateLength))
            return false;
    } else {
        MoveBytes(out, firstOutput, produced);
    }
    *length = produced;
    return true;
}

}  // namespace System_ZComp
