// The setup archive of the local run: the agent stand-in laid out as the engine extracts it
// (Agent.app and its versioned folder). setup-archive-layout writes these files into a folder,
// which the build packs into the bundle's archive with zqv (the real writer, which keeps every
// file's MD5 for extraction to verify); the engine's tests make their archives from the same
// entries (bootstrapper/update/setup_archive_test_support.h).
//
// Plain functions over values; any thread may call them.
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

// The Info.plist of an agent bundle whose program is `executable`, at version 1.0.0.`build`.
std::string AgentInfoPlist(const std::string& executable, int32_t build);

// The entries of an agent as the setup archive carries it: "Agent.app" with `program` as its
// executable `executable` and, when not empty, `settings` as Resources/agent-sim.json; and the
// versioned folder "Agent.<build>" with its own copy of the bundle's Info.plist.
ArchiveEntries AgentEntries(int32_t build, const std::string& executable,
                            const std::string& program, const std::string& settings = "");

// Writes every entry below `folder` (the names' "\" taken as "/"); false when a file cannot be
// written.
bool WriteEntries(const ArchiveEntries& entries, const std::string& folder);

}  // namespace SetupArchive
