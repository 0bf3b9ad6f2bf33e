// libFuzzer target: proxy texts as libproxy answers them (from a script served by whoever runs
// the network) and as proxy variables hold them.
#include <cstddef>
#include <cstdint>
#include <string>

#include "analytics/http/proxy.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    qva::analytics::ProxyEntry entry;
    if (qva::analytics::ParseProxyText(text, entry)) {
        using Type = qva::analytics::ProxyEntry::Type;
        const bool named = entry.type == Type::kNone ||
                           (entry.type == Type::kAutoConfigurationUrl ? !entry.scriptUrl.empty()
                                                                      : !entry.host.empty());
        if (!named || entry.port < -1 || entry.port > 65535)
            __builtin_trap();
    }
    return 0;
}
