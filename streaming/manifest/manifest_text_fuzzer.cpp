// Manifest text from outside: reading must fail cleanly or succeed, and what it read must write
// back as text that reads to the same text again.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "core/error/error.h"
#include "streaming/inode/inode.h"
#include "streaming/manifest/manifest_info.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const bool quiet = [] {
        Corvalen::Error::SetChainEnabled(0);
        return true;
    }();
    (void)quiet;
    if (size > 1 << 20)
        return 0;
    Corvalen::Inode::Clear();
    Corvalen::Streaming::ManifestInfo first;
    // Taken as downloaded text with downloads cancelled: includes fail at once, without files
    // of this machine or the network.
    first.CancelDownload();
    if (!first.ReadFromBuffer(reinterpret_cast<const char*>(data), static_cast<int32_t>(size),
                              true)) {
        return 0;
    }
    std::string written;
    if (!Corvalen::Streaming::Manifests::FormatManifest(&first, &written))
        return 0;
    Corvalen::Streaming::ManifestInfo second;
    second.CancelDownload();
    if (!second.ReadFromBuffer(written.data(), static_cast<int32_t>(written.size()), true))
        std::abort();
    std::string again;
    if (!Corvalen::Streaming::Manifests::FormatManifest(&second, &again) || again != written)
        std::abort();
    return 0;
}
