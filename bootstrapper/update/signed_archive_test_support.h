// Downloadable agent archives for the engine's tests and benchmarks: an archive signed with the
// test key, the manifest that lists it for streaming from the download servers' stand-in, and
// the settings that make the program trust the test key.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "archive/signature/signature.h"
#include "archive/signature/test_key.h"
#include "core/hash/sha1.h"
#include "core/hash/tables.h"

namespace Bootstrapper::testing {

// `archive` (a built archive: its bytes are the archive, from offset 0) followed by its strong
// signature, made with the test key's private half; empty when it cannot be made.
inline std::string SignedWithTestKey(const std::string& archive) {
    using namespace Corvalen::Kovex::testing;
    uint8_t digest[20];
    Corvalen::Hash::SHA1Buffer(digest, archive.data(), static_cast<int32_t>(archive.size()));
    std::vector<uint8_t> block;
    if (!Corvalen::Kovex::MakeStrongSignature(digest, kTestKeyModulus, 256, kTestKeyPrivateExponent,
                                              256, kTestKeyPublicExponent, 4, &block)) {
        return std::string();
    }
    return archive + std::string(block.begin(), block.end());
}

// The manifest of one file, "SetupOSX.zqv" of `size` bytes, served in the split layout (blocks
// of 16384 bytes with their digests, parts of 131072) below "files/" at `location`, and listed
// as `listedAs` below the data folder.
inline std::string SplitArchiveManifest(const std::string& location, const std::string& listedAs,
                                        int64_t size) {
    return "transport=split\r\n\tmd5size=16384\r\n\tsplitsize=131072\r\n"
           "server=s1\r\n\tlocation=" +
           location +
           "\r\n\tmaxretry=2\r\n"
           "serverpath=files\r\n\tpath=files/\r\n"
           "file=" +
           listedAs + "\r\n\tname=SetupOSX.zqv\r\n\tpath=files\r\n\tsize=" + std::to_string(size) +
           "\r\n\ttransportitem=split\r\n";
}

// The settings members (JSON, without braces) naming the test key as the archive signature key.
inline std::string TestKeySettings() {
    using namespace Corvalen::Kovex::testing;
    auto hex = [](const uint8_t* bytes, size_t length) {
        std::string text(2 * length + 1, '\0');
        Corvalen::Hash::HexDigits(bytes, length, text.data());
        text.pop_back();
        return text;
    };
    return "\"ArchiveSignatureModulus\": \"" + hex(kTestKeyModulus, sizeof kTestKeyModulus) +
           "\", \"ArchiveSignatureExponent\": \"" +
           hex(kTestKeyPublicExponent, sizeof kTestKeyPublicExponent) + "\"";
}

}  // namespace Bootstrapper::testing
