/*
 * Builds the bytes of a setup archive in memory. AgentEntries lays out an agent as pairs of name
 * and content, and BuildSetupArchive feeds such pairs to the archive builder, followed by a list
 * file and an attributes file. The overload with a flag works out the digests and hands over to
 * the one that takes them. Digests are matched to entries by position alone, so both lists must
 * keep the same order.
 */
#include "tools/make_setup_archive/setup_archive.h"

#include "archive/builder/archive_builder.h"
#include "core/hash/md5.h"

namespace SetupArchive {

std::string MD5Text(const std::string& data) {
    uint8_t digest[Corvalen::Hash::kMD5DigestSize];
    Corvalen::Hash::MD5Buffer(digest, data.data(), static_cast<int32_t>(data.size()));
    // The length is passed explicitly because a raw digest may contain zero bytes.
    return std::string(reinterpret_cast<const char*>(digest), sizeof digest);
}

std::string BuildSetupArchive(const ArchiveEntries& entries,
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
    // Appends the value in little-endian order, lowest byte first: 100 becomes 64 00 00 00 in hex.
    auto put32 = [&attributes](uint32_t value) {
        for (int i = 0; i < 4; ++i)
            attributes.push_back(static_cast<char>(value >> (8 * i)));
    };
    put32(100);
    put32(4);
    // Four entries give a count of 6, so the attributes take 8 + 6 * 16 = 104 bytes.
    for (size_t i = 0; i < count; ++i) {
        // A digest that is missing or not 16 bytes long is replaced by 16 zero bytes, so the
        // digests after it stay at their entries' positions.
        const bool kept = i < digests.size() && digests[i].size() == 16;
        attributes += kept ? digests[i] : std::string(16, '\0');
    }
    builder.AddFile("(attributes)", attributes);
    return builder.Build().bytes;
}

std::string BuildSetupArchive(const ArchiveEntries& entries, bool withDigests) {
    std::vector<std::string> digests;
    // An empty string stands for "no digest"; the other overload fills its place with zeros.
    for (const auto& entry : entries)
        digests.push_back(withDigests ? MD5Text(entry.second) : std::string());
    return BuildSetupArchive(entries, digests);
}

std::string AgentInfoPlist(const std::string& executable, int32_t build) {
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

ArchiveEntries AgentEntries(int32_t build, const std::string& executable,
                            const std::string& program, const std::string& settings) {
    // The plist names the same `executable` that the program is stored under below, so the two
    // can't drift apart.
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

}  // namespace SetupArchive
