/*
 * Builds the file set of an agent bundle in memory as name and content pairs, and writes such a
 * list to disk. AgentEntries takes one plist from AgentInfoPlist and stores it under both folders;
 * its result can go straight to WriteEntries, which turns the backslashes of the names into
 * directory levels. No state is kept between calls.
 */
#include "tools/setup_archive/setup_archive.h"

#include <filesystem>
#include <fstream>

#include "core/hash/md5.h"

namespace SetupArchive {

std::string MD5Text(const std::string& data) {
    uint8_t digest[Corvalen::Hash::kMD5DigestSize];
    Corvalen::Hash::MD5Buffer(digest, data.data(), static_cast<int32_t>(data.size()));
    // The length is passed explicitly because a raw digest may contain zero bytes, which would
    // otherwise end the string early.
    return std::string(reinterpret_cast<const char*>(digest), sizeof digest);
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
    const std::string plist = AgentInfoPlist(executable, build);
    ArchiveEntries entries = {
        {"Agent.app\\Contents\\Info.plist", plist},
        {"Agent.app\\Contents\\MacOS\\" + executable, program},
        {"Agent." + std::to_string(build) + "\\Agent.app\\Contents\\Info.plist", plist},
    };
    // Empty settings leave the entry out instead of adding an empty file.
    if (!settings.empty())
        entries.push_back({"Agent.app\\Contents\\Resources\\agent-sim.json", settings});
    return entries;
}

bool WriteEntries(const ArchiveEntries& entries, const std::string& folder) {
    namespace fs = std::filesystem;
    for (const auto& [name, content] : entries) {
        std::string relative = name;
        for (char& c : relative) {
            if (c == '\\')
                c = '/';
        }
        const fs::path path = fs::path(folder) / relative;
        // A failed directory creation does not throw; it shows when the stream below cannot open
        // and the write returns false. Entries written before that stay on disk.
        std::error_code error;
        fs::create_directories(path.parent_path(), error);
        std::ofstream out(path, std::ios::binary | std::ios::trunc);
        if (!out.write(content.data(), static_cast<std::streamsize>(content.size())))
            return false;
    }
    return true;
}

}  // namespace SetupArchive
