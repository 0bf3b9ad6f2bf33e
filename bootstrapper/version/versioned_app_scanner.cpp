/*
 * Finds the highest-numbered versioned copy of an application in the folder that holds it.
 * FindVersionedAppFolder splits the path, stores the name in the scanner and passes the scanner to
 * the directory listing as user data. For each entry the callback checks the kind, then that the
 * application is inside, then the build number, and updates the result when all of them pass. The
 * scanner carries the name, mask and best result from entry to entry and into a second pass.
 */
#include "bootstrapper/version/versioned_app_scanner.h"

// Must come before the include: it maps the generic pcre2_ names to the 8-bit library, which takes
// char strings.
#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include <cctype>
#include <cstring>
#include <limits>
#include <memory>

#include "core/file/file_api.h"
#include "core/string/ascii.h"

namespace Bootstrapper {
namespace {

constexpr size_t kMaxPathLength = 1023;

bool IsSeparator(char c) {
    return c == '/' || c == '\\';
}

// The name as a literal inside a pattern: every ASCII character that is not a letter or a digit
// is escaped, so a name such as "My.App" or "A+B" matches only itself.
std::string EscapeForPattern(const std::string& text) {
    std::string escaped;
    escaped.reserve(text.size() * 2);
    for (char c : text) {
        // Made unsigned because isalnum is undefined for negative values other than EOF. Bytes
        // from 0x80 up, such as those of UTF-8 text, are copied without an escape.
        const unsigned char u = static_cast<unsigned char>(c);
        if (u < 0x80 && !std::isalnum(u))
            escaped += '\\';
        escaped += c;
    }
    return escaped;
}

struct CodeDeleter {
    void operator()(pcre2_code* code) const { pcre2_code_free(code); }
};
struct MatchDataDeleter {
    void operator()(pcre2_match_data* data) const { pcre2_match_data_free(data); }
};

// Per-entry step of the listing; always asks for more entries.
bool OnVersionedFolderEntry(Corvalen::File::DirEntry* entry) {
    auto* scanner = static_cast<VersionedAppScanner*>(entry->userData);
    if (entry->isDirectory == 0)
        return true;
    bool counts = false;
    // The name is tested first, so the file system is asked only about folders of an admitted
    // kind.
    ClassifyVersionedFolder(scanner->name, entry->name, scanner->kindMask, &counts);
    if (!counts)
        return true;
    std::string candidate;
    if (!IsVersionedAppFolder(scanner->name, *entry, &candidate))
        return true;
    const int32_t build = GetVersionedBuildNumber(scanner->name, entry->name);
    // Builds start at -1, so even build 0 is taken, and the strict comparison keeps the first of
    // equal builds. A name such as "Agent.x.y.30" passes the prefix test but has build -1 and is
    // dropped here.
    if (build >= 0 && candidate.size() <= kMaxVersionedAppPathLength &&
        build > scanner->result.build) {
        scanner->result.build = build;
        scanner->result.path = candidate;
    }
    return true;
}

}  // namespace

VersionedKind ClassifyVersionedFolder(const std::string& name, const char* folderName,
                                      int32_t kindMask, bool* counts) {
    VersionedKind kind = VERSIONED_KIND_NONE;
    if (folderName != nullptr) {
        // The longer prefixes go first: "Agent.beta.40" also starts with "Agent." and would
        // otherwise count as retail.
        if (Corvalen::String::Ascii::StartsWithNoCase(folderName, name + ".beta."))
            kind = VERSIONED_KIND_BETA;
        else if (Corvalen::String::Ascii::StartsWithNoCase(folderName, name + ".ptr."))
            kind = VERSIONED_KIND_PTR;
        else if (Corvalen::String::Ascii::StartsWithNoCase(folderName, name + "."))
            kind = VERSIONED_KIND_RETAIL;
    }
    if (counts != nullptr) {
        const int32_t mask = kindMask == 0 ? VERSIONED_KIND_RETAIL : kindMask;
        *counts = (kind & mask) != 0;
    }
    return kind;
}

int32_t GetVersionedBuildNumber(const std::string& name, const char* folderName) {
    if (folderName == nullptr)
        return -1;
    // In "Agent.beta.40" the optional group takes "beta." and the capture "40"; in "Agent.12" no
    // second dot follows, so the group is skipped and the capture is "12".
    const std::string pattern = "^" + EscapeForPattern(name) + "\\.(?:\\w+\\.)?(\\d*)$";
    int error = 0;
    PCRE2_SIZE errorOffset = 0;
    std::unique_ptr<pcre2_code, CodeDeleter> code(
        pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern.c_str()), pattern.size(), PCRE2_CASELESS,
                      &error, &errorOffset, nullptr));
    if (!code)
        return -1;
    std::unique_ptr<pcre2_match_data, MatchDataDeleter> match(
        pcre2_match_data_create_from_pattern(code.get(), nullptr));
    if (!match)
        return -1;
    const int rc = pcre2_match(code.get(), reinterpret_cast<PCRE2_SPTR>(folderName),
                               std::strlen(folderName), 0, 0, match.get(), nullptr);
    // A match returns one more than the highest group set. The digit group takes part in every
    // match, even when empty, so less than 2 means no match or an error.
    if (rc < 2)
        return -1;
    const PCRE2_SIZE* ovector = pcre2_get_ovector_pointer(match.get());
    int64_t value = 0;
    // Entries 2 and 3 bound the digit group; when they are equal the loop does not run and the
    // build is 0.
    for (PCRE2_SIZE i = ovector[2]; i < ovector[3]; ++i) {
        value = value * 10 + (folderName[i] - '0');
        if (value > std::numeric_limits<int32_t>::max())
            return -1;
    }
    return static_cast<int32_t>(value);
}

bool IsVersionedAppFolder(const std::string& name, const Corvalen::File::DirEntry& entry,
                          std::string* path) {
    std::string candidate = entry.directory != nullptr ? entry.directory : "";
    if (!candidate.empty() && !IsSeparator(candidate.back()))
        candidate += '/';
    candidate += entry.name != nullptr ? entry.name : "";
    candidate += '/';
    candidate += name;
    candidate += ".app";
    const bool fits = candidate.size() <= kMaxPathLength;
    // Set before the disk is asked, so the caller gets the path on a false answer too.
    if (path != nullptr)
        *path = candidate;
    return fits && Corvalen::File::IsDirectory(candidate.c_str());
}

void FindVersionedAppFolder(VersionedAppScanner* scanner, const char* appPath) {
    if (scanner == nullptr || appPath == nullptr || appPath[0] == '\0')
        return;
    const std::string path = appPath;
    if (path.size() > kMaxPathLength)
        return;

    const size_t split = path.find_last_of("/\\");
    std::string folder;
    std::string fileName;
    if (split == std::string::npos) {
        // No folder part: the application is looked for where relative paths lead.
        folder = "./";
        fileName = path;
    } else {
        // The separator stays with the folder, so "/Agent.app" splits into "/" and "Agent.app".
        folder = path.substr(0, split + 1);
        fileName = path.substr(split + 1);
    }
    // Only the last extension goes: "My.Agent.app" gives "My.Agent".
    const size_t dot = fileName.find_last_of('.');
    scanner->name = dot == std::string::npos ? fileName : fileName.substr(0, dot);

    Corvalen::File::ProcessDirFast(folder.c_str(), scanner, &OnVersionedFolderEntry, 0);
    // The first pass left the build below 0, so the wider pass has no earlier find to compete
    // with.
    if (scanner->result.build < 0) {
        scanner->kindMask = VERSIONED_KIND_ALL;
        Corvalen::File::ProcessDirFast(folder.c_str(), scanner, &OnVersionedFolderEntry, 0);
    }
}

}  // namespace Bootstrapper
