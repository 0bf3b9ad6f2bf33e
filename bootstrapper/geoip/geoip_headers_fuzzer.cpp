// libFuzzer target: any header bytes, in one call or split in two, never read outside the data,
// and whatever region comes out is one the lookup accepts.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "bootstrapper/geoip/geoip_headers.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::vector<char> bytes(data, data + size);
    const size_t split = size > 0 ? data[0] % (size + 1) : 0;
    qva::GeoIpHeaderTarget target;
    qva::GeoIpHeaderCallback(bytes.data(), 1, split, &target);
    qva::GeoIpHeaderCallback(bytes.data() + split, 1, size - split, &target);
    if (!target.region.empty() && !qva::GeoIpIsAcceptableRegion(target.region))
        abort();
    return 0;
}
