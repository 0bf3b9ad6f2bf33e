// Setup archives for the engine's tests: the agent laid out as the bundle's archive carries it
// (tools/setup_archive/setup_archive.h), built byte by byte with the archive builder, so a test
// can give a file a digest that does not match it.
#pragma once

#include <string>
#include <vector>

#include "archive/builder/archive_builder.h"
#include "tools/setup_archive/setup_archive.h"

namespace Bootstrapper::testing {

using SetupArchive::AgentEntries;
using SetupArchive::AgentInfoPlist;
using SetupArchive::ArchiveEntries;
using SetupArchive::MD5Text;

// The bytes of an archive holding `entries`, with `digests[i]` (16 bytes, or "" for none) kept
// as the MD5 of entry i.
inline std::string BuildSetupArchive(const ArchiveEntries& entries,
                                     const std::vector<std::string>& digests) {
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
        const bool kept = i < digests.size() && digests[i].size() == 16;
        attributes += kept ? digests[i] : std::string(16, '\0');
    }
    builder.AddFile("(attributes)", attributes);
    return builder.Build().bytes;
}

// The same with every entry's true MD5, or none at all without `withDigests`.
inline std::string BuildSetupArchive(const ArchiveEntries& entries, bool withDigests = true) {
    std::vector<std::string> digests;
    for (const auto& entry : entries)
        digests.push_back(withDigests ? MD5Text(entry.second) : std::string());
    return BuildSetupArchive(entries, digests);
}

}  // namespace Bootstrapper::testing
