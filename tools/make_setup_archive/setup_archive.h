// The setup archive of the local run: the agent stand-in laid out as the engine extracts it
// (Agent.app and its versioned folder), written with the archive builder together with the list
// file and the attributes that carry every file's MD5 (the digests extraction verifies).
// make-setup-archive writes the bundle's archive with it; the engine's tests make theirs the
// same way (bootstrapper/update/setup_archive_test_support.h).
//
// Plain functions over values; the builder they use is not shared, so any thread may call them.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace SetupArchive {

// (archive name, content); names use "\" as the archive keeps them.
using ArchiveEntries = std::vector<std::pair<std::string, std::string>>;

// The MD5 of `data` as its 16 raw bytes.
std::string MD5Text(const std::string& data);

// The bytes of an archive holding `entries`, with `digests[i]` (16 bytes, or "" for none) kept
// as the MD5 of entry i.
std::string BuildSetupArchive(const ArchiveEntries& entries,
                              const std::vector<std::string>& digests);

// The same with every entry's true MD5, or none at all without `withDigests`.
std::string BuildSetupArchive(const ArchiveEntries& entries, bool withDigests = true);

// The Info.plist of an agent bundle whose program is `executable`, at version 1.0.0.`build`.
std::string AgentInfoPlist(const std::string& executable, int32_t build);

// The entries of an agent as the setup archive carries it: "Agent.app" with `program` as its
// executable `executable` and, when not empty, `settings` as Resources/agent-sim.json; and the
// versioned folder "Agent.<build>" with its own copy of the bundle's Info.plist.
ArchiveEntries AgentEntries(int32_t build, const std::string& executable,
                            const std::string& program, const std::string& settings = "");

}  // namespace SetupArchive
