// libFuzzer target: decoding arbitrary text never reads or writes outside the buffers, and
// whatever decodes encodes back to text that decodes to the same bytes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "bootstrapper/base64/base64.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const char* text = reinterpret_cast<const char*>(data);
    std::vector<uint8_t> bytes(size / 4 * 3 + 1);
    size_t length = size / 4 * 3;
    if (!Bootstrapper::Base64Decode(bytes.data(), &length, text, size))
        return 0;
    std::vector<char> again(Bootstrapper::Base64EncodedSize(length) + 1);
    size_t textLength = again.size() - 1;
    if (!Bootstrapper::Base64Encode(again.data(), &textLength, bytes.data(), length))
        abort();
    std::vector<uint8_t> back(textLength / 4 * 3 + 1);
    size_t backLength = textLength / 4 * 3;
    if (!Bootstrapper::Base64Decode(back.data(), &backLength, again.data(), textLength) ||
        backLength != length || (length > 0 && std::memcmp(back.data(), bytes.data(), length) != 0))
        abort();
    return 0;
}
