// Setup archives for the engine's tests, made with the archive tests' builder: the files given,
// their list file, and the attributes with every file's MD5 (the digests extraction verifies).
//
// Not thread-safe beyond what the builder is; build on the test's thread.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "archive/testing/archive_builder.h"
#include "core/hash/md5.h"

namespace Bootstrapper::testing {

// (archive name, content); names use "\" as the archive keeps them.
using ArchiveEntries = std::vector<std::pair<std::string, std::string>>;

inline std::string MD5Text(const std::string& data) {
    uint8_t digest[16];
    Corvalen::Hash::MD5Buffer(digest, data.data(), static_cast<int32_t>(data.size()));
    return std::string(reinterpret_cast<const char*>(digest), sizeof digest);
}

// The bytes of an archive holding `entries`. Without `withDigests` the attributes keep no MD5
// (all zero) for any file.
inline std::string BuildSetupArchive(const ArchiveEntries& entries, bool withDigests = true) {
    Corvalen::Kovex::testing::ArchiveBuilder builder;
    std::string listFile;
    for (const auto& [name, data] : entries) {
        builder.AddFile(name, data);
        listFile += name + "\r\n";
    }
    builder.AddFile("(listfile)", listFile);

    // Version 100, flag 4 (MD5 column), one digest per block entry: the files, the list file
    // and the attributes themselves (the last two without one).
    const size_t count = entries.size() + 2;
    std::string attributes;
    auto put32 = [&attributes](uint32_t value) {
        for (int i = 0; i < 4; ++i)
            attributes.push_back(static_cast<char>(value >> (8 * i)));
    };
    put32(100);
    put32(4);
    for (size_t i = 0; i < count; ++i) {
        attributes +=
            i < entries.size() && withDigests ? MD5Text(entries[i].second) : std::string(16, '\0');
    }
    builder.AddFile("(attributes)", attributes);
    return builder.Build().bytes;
}

}  // namespace Bootstrapper::testing
