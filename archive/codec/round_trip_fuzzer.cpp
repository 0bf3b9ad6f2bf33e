// Compress then Decompress gives back the input, for every method list. The first byte picks
// the methods (one bit each) and whether to work in place; the second the zlib level; the rest
// (at most 64 KiB) is the data.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "archive/codec/zcomp.h"
#include "core/error/error.h"

namespace {

constexpr uint8_t kMethods[] = {
    System_ZComp::kMethodZlib,   System_ZComp::kMethodBzip2,      System_ZComp::kMethodLzma,
    System_ZComp::kMethodSparse, System_ZComp::kMethodSparseZlib, System_ZComp::kMethodSparseBzip2,
    System_ZComp::kMethodDcl,
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 2 || size - 2 > 65536)
        return 0;
    const uint8_t choice = data[0];
    const uint8_t level = data[1];
    const std::vector<uint8_t> input(data + 2, data + size);
    const auto n = static_cast<uint32_t>(input.size());

    std::vector<System_ZComp::CompressionMethod> methods;
    for (size_t i = 0; i < sizeof kMethods; ++i) {
        if (choice & (1u << i))
            methods.push_back({kMethods[i], level});
    }
    const bool inPlace = (choice & 0x80) != 0;

    std::vector<uint8_t> stored(input);
    std::vector<uint8_t> separate(inPlace ? 0 : n);
    uint8_t* destination = inPlace ? stored.data() : separate.data();
    uint32_t length = n;
    uint8_t flag = 0;
    if (!System_ZComp::Compress(destination, &length, &flag, stored.data(), n,
                                static_cast<uint32_t>(methods.size()), methods.data()) ||
        length > n || flag > 1) {
        std::abort();
    }
    if (n > 0) {
        std::vector<uint8_t> output(n);
        uint8_t* target = output.data();
        const uint8_t* unit = destination;
        if (inPlace) {
            std::memcpy(output.data(), destination, length);
            unit = output.data();
        }
        uint32_t restored = n;
        if (!System_ZComp::Decompress(target, &restored, unit, length) || restored != n ||
            std::memcmp(output.data(), input.data(), n) != 0) {
            std::abort();
        }
    }
    Corvalen::Error::SetErrorChain(nullptr);
    return 0;
}
