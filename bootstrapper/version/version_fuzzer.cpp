// libFuzzer target: version texts from outside (a bundle's Info.plist, the agent's replies) and
// versioned folder names found beside the agent. The input is cut at its first newline: the
// text before it is read as a version, the text after it as a folder name.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "bootstrapper/version/version_quad.h"
#include "bootstrapper/version/versioned_app_scanner.h"

namespace {

void Check(bool condition) {
    if (!condition)
        std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using Bootstrapper::VersionQuad;
    const std::string input(reinterpret_cast<const char*>(data), size);
    const size_t newline = input.find('\n');
    const std::string version = input.substr(0, newline);
    const std::string folder = newline == std::string::npos ? "" : input.substr(newline + 1);

    int32_t parts[4] = {-1, -1, -1, -1};
    const int scanned = Bootstrapper::ScanVersionParts(version.c_str(), parts);
    Check(scanned >= 0 && scanned <= 4);
    const VersionQuad quad = VersionQuad::Parse(version);
    if (quad.IsValid()) {
        // A valid version is the four numbers the scan found, and reads back from its text.
        Check(scanned == 4);
        for (int i = 0; i < 4; ++i)
            Check(quad[i] == parts[i]);
        Check(VersionQuad::Parse(quad.ToString()) == quad);
    } else {
        Check(quad == VersionQuad::kInvalid);
    }
    Check(quad.Compare(VersionQuad::kInvalid) == -VersionQuad::kInvalid.Compare(quad));

    bool counts = false;
    Bootstrapper::ClassifyVersionedFolder("Agent", folder.c_str(), Bootstrapper::VERSIONED_KIND_ALL,
                                          &counts);
    Bootstrapper::ClassifyVersionedFolder("Agent", folder.c_str(), 0, &counts);
    const int32_t build = Bootstrapper::GetVersionedBuildNumber("Agent", folder.c_str());
    Check(build >= -1);
    return 0;
}
