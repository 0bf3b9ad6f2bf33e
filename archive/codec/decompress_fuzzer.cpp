// Decompress of arbitrary stored units. The first two bytes hold the expected size (15 bits, at
// most 32767) and, in the top bit, whether the unit starts inside the destination; the rest is
// the unit. The destination is exactly the expected size, so ASan reports any write past it.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "archive/codec/zcomp.h"
#include "core/error/error.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 2)
        return 0;
    const uint32_t expected = (static_cast<uint32_t>(data[0]) << 8 | data[1]) & 0x7FFF;
    const bool inPlace = (data[0] & 0x80) != 0;
    const std::vector<uint8_t> unit(data + 2, data + size);
    std::vector<uint8_t> output(expected);
    const uint8_t* source = unit.data();
    if (inPlace && unit.size() <= expected) {
        if (!unit.empty())
            std::memcpy(output.data(), unit.data(), unit.size());
        source = output.data();
    }
    uint32_t length = expected;
    if (System_ZComp::Decompress(output.data(), &length, source,
                                 static_cast<uint32_t>(unit.size())) &&
        length > expected) {
        std::abort();
    }
    Corvalen::Error::SetErrorChain(nullptr);
    return 0;
}
