// Setup archives for the engine's tests, made with the archive tests' builder: the files given,
// their list file, and the attributes with every file's MD5 (the digests extraction verifies).
//
// Not thread-safe beyond what the builder is; build on the test's thread.
#pragma once

#include <cstdint>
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

// The Info.plist of an agent bundle whose program is `executable`, at version 1.0.0.`build`.
inline std::string AgentInfoPlist(const std::string& executable, int32_t build) {
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\">\n<dict>\n"
           "\t<key>CFBundleExecutable</key>\n\t<string>" +
           executable +
           "</string>\n"
           "\t<key>CFBundleIdentifier</key>\n\t<string>com.ostravel.agent</string>\n"
           "\t<key>CFBundleName</key>\n\t<string>Agent</string>\n"
           "\t<key>CFBundlePackageType</key>\n\t<string>APPL</string>\n"
           "\t<key>CFBundleVersion</key>\n\t<string>1.0.0." +
           std::to_string(build) + "</string>\n</dict>\n</plist>\n";
}

// The entries of an agent as the setup archive carries it: "Agent.app" with `program` as its
// executable `executable` and, when not empty, `settings` as Resources/agent-sim.json; and the
// versioned folder "Agent.<build>" with its own copy of the bundle's Info.plist.
inline ArchiveEntries AgentEntries(int32_t build, const std::string& executable,
                                   const std::string& program, const std::string& settings = "") {
    const std::string plist = AgentInfoPlist(executable, build);
    ArchiveEntries entries = {
        {"Agent.app\\Contents\\Info.plist", plist},
        {"Agent.app\\Contents\\MacOS\\" + executable, program},
        {"Agent." + std::to_string(build) + "\\Agent.app\\Contents\\Info.plist", plist},
    };
    if (!settings.empty())
        entries.push_back({"Agent.app\\Contents\\Resources\\agent-sim.json", settings});
    return entries;
}

}  // namespace Bootstrapper::testing
