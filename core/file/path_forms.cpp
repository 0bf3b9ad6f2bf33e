/*
 * Works on paths and names as text: separators, file name parts, wildcards, and whether a path
 * stays within a folder. The two folder checks share AppendComponents, which splits a path and
 * resolves "." and ".." without looking at the disk, so symbolic links are not followed.
 * IsPathInside compares the resulting components, while ResolveInside refuses a name that climbs
 * out and otherwise joins it to the folder.
 */
#include "core/file/path_forms.h"

#include <cctype>
#include <cerrno>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "core/error/error.h"
#include "core/file/file_api.h"
#include "core/format/printf.h"
#include "core/string/string_basics.h"

namespace Corvalen::String {

// On entry *n is the number of characters to look at; on return it is what remains, counted from
// the match. Looking for '/' in "a/b" with 3 returns the second character and sets *n to 2.
// Without a match it is the unused part of the limit: "ab" with 5 leaves 3.
const char* FindCharN(const char* text, char character, int32_t* n) {
    if (text == nullptr || n == nullptr || character == '\0')
        return nullptr;
    const int32_t limit = *n > 0 ? *n : 0;
    int32_t looked = 0;
    for (; looked < limit && text[looked] != '\0'; ++looked) {
        if (text[looked] == character) {
            *n = limit - looked;
            return text + looked;
        }
    }
    *n = limit - looked;
    return nullptr;
}

}  // namespace Corvalen::String

namespace Corvalen::File {
namespace {

bool IsSeparator(char c) {
    return c == '/' || c == '\\';
}

int Fold(char c) {
    // The cast matters because tolower is undefined for negative values other than EOF, which a
    // signed char can hold.
    return std::tolower(static_cast<unsigned char>(c));
}

// One pattern element at `p`: sets *literal and *any, and answers the element's length.
size_t PatternElement(const char* pattern, size_t p, char* literal, bool* any) {
    *any = false;
    if (pattern[p] == '?') {
        *any = true;
        return 1;
    }
    // A backslash makes the next character literal, so an escaped "*" matches a star. One at the
    // very end of the pattern stands for itself.
    if (pattern[p] == '\\' && pattern[p + 1] != '\0') {
        *literal = pattern[p + 1];
        return 2;
    }
    *literal = pattern[p];
    return 1;
}

// Splits on both separator kinds, dropping empty and "." components.
void AppendComponents(std::string_view text, std::vector<std::string_view>* out,
                      bool* climbedAbove) {
    // The parts are views into `text`, which must therefore outlive `out`.
    size_t start = 0;
    while (start <= text.size()) {
        size_t end = start;
        while (end < text.size() && !IsSeparator(text[end]))
            ++end;
        const std::string_view part = text.substr(start, end - start);
        if (part == "..") {
            if (out->empty()) {
                if (climbedAbove != nullptr)
                    *climbedAbove = true;
            } else {
                out->pop_back();
            }
        } else if (!part.empty() && part != ".") {
            out->push_back(part);
        }
        start = end + 1;
    }
}

bool Refuse(int code, const char* format, const char* name) {
    // A code above ERROR_OS_BASE carries an errno value, which is stored separately as well.
    if (code > Error::ERROR_OS_BASE)
        Error::SetSavedOsError(code - Error::ERROR_OS_BASE);
    Error::SetLastError(code);
    char message[String::kPrintfCapacity];
    String::Printf(message, format, name);
    Error::Push(code, message, Error::CATEGORY_FILE);
    return false;
}

}  // namespace

void RemoveTrailingSeparator(char* path) {
    if (path == nullptr || path[0] == '\0')
        return;
    const size_t length = std::strlen(path);
    // Takes off one separator only: "a//" becomes "a/", and "/" becomes empty.
    if (IsSeparator(path[length - 1]))
        path[length - 1] = '\0';
}

char* NormalizeSeparators(const char* source, char* destination, int32_t capacity) {
    if (destination == nullptr || capacity < 1)
        return destination;
    int32_t i = 0;
    if (source != nullptr) {
        // Leaves room for the terminator and cuts longer text without notice: capacity 4 turns
        // "a/bc" into "a/b".
        for (; i < capacity - 1 && source[i] != '\0'; ++i)
            destination[i] = source[i] == '\\' ? '/' : source[i];
    }
    destination[i] = '\0';
    return destination;
}

const char* GetFileNamePart(const char* path) {
    if (path == nullptr)
        return String::Empty;
    const char* part = path;
    for (const char* c = path; *c != '\0'; ++c) {
        // A path that ends in a separator yields an empty name, pointing at the terminator.
        if (IsSeparator(*c))
            part = c + 1;
    }
    return part;
}

bool WildcardMatch(const char* name, const char* pattern) {
    if (name == nullptr)
        name = "";
    if (pattern == nullptr)
        pattern = "";
    // Greedy matching with one back-track point: the last "*" seen and the name position it
    // was tried from. Gives the same answers as trying every split, in O(name x pattern).
    size_t n = 0;
    size_t p = 0;
    bool haveStar = false;
    size_t starPattern = 0;
    size_t starName = 0;
    while (name[n] != '\0') {
        if (pattern[p] == '*') {
            while (pattern[p] == '*')
                ++p;
            if (pattern[p] == '\0')
                return true;
            haveStar = true;
            starPattern = p;
            starName = n;
            continue;
        }
        if (pattern[p] != '\0') {
            char literal = 0;
            bool any = false;
            const size_t length = PatternElement(pattern, p, &literal, &any);
            if (any || Fold(literal) == Fold(name[n])) {
                p += length;
                ++n;
                continue;
            }
        }
        if (!haveStar)
            return false;
        // Lets the star take one more character and tries again. For "abbc" against "*bc" the
        // tries start at 0, 1 and 2, and the last one matches.
        n = ++starName;
        p = starPattern;
    }
    // The name is used up, so only stars, which can match nothing, may be left in the pattern.
    while (pattern[p] == '*')
        ++p;
    return pattern[p] == '\0';
}

bool IsPathInside(const char* folder, const char* path) {
    if (folder == nullptr || path == nullptr || folder[0] == '\0' || path[0] == '\0')
        return false;
    std::string base;
    if (!IsSeparator(folder[0])) {
        char cwd[4096];
        if (!GetWorkingDirectory(cwd, sizeof cwd))
            return false;
        base = cwd;
        base += '/';
    }
    base += folder;
    std::vector<std::string_view> folderParts;
    AppendComponents(base, &folderParts, nullptr);
    std::vector<std::string_view> pathParts;
    // A relative path is taken from the folder, not from the working directory. With folder
    // "/a/b", "c" becomes "/a/b/c" and is inside, while "../c" becomes "/a/c" and is not.
    if (!IsSeparator(path[0]))
        pathParts = folderParts;
    AppendComponents(path, &pathParts, nullptr);
    // The folder itself does not count as inside.
    if (pathParts.size() <= folderParts.size())
        return false;
    for (size_t i = 0; i < folderParts.size(); ++i) {
        // Whole components are compared, with case, so "/ab/c" is not inside "/a".
        if (pathParts[i] != folderParts[i])
            return false;
    }
    return true;
}

bool ResolveInside(const char* folder, const char* relativeName, char* out, int32_t capacity) {
    if (out == nullptr || capacity < 1) {
        Error::SetLastError(Error::ERROR_INVALID);
        return false;
    }
    // Done before the other checks, so that a failure leaves an empty string in `out`.
    out[0] = '\0';
    if (folder == nullptr || relativeName == nullptr) {
        Error::SetLastError(Error::ERROR_INVALID);
        return false;
    }
    constexpr const char* kLeaves = "ResolveInside - Name leaves its folder - %s";
    if (relativeName[0] == '\0' || IsSeparator(relativeName[0]))
        return Refuse(Error::ERROR_INVALID, kLeaves, relativeName);
    std::vector<std::string_view> parts;
    bool climbedAbove = false;
    AppendComponents(relativeName, &parts, &climbedAbove);
    // The flag is needed besides the parts: "a/../../b" ends with the part "b" although it left
    // the folder on the way. No parts at all, as from "a/..", would name the folder itself.
    if (climbedAbove || parts.empty())
        return Refuse(Error::ERROR_INVALID, kLeaves, relativeName);

    std::string joined = folder;
    // An empty folder gets no separator, which would turn the result into an absolute path.
    if (!joined.empty() && !IsSeparator(joined.back()))
        joined += '/';
    for (size_t i = 0; i < parts.size(); ++i) {
        if (i != 0)
            joined += '/';
        joined.append(parts[i]);
    }
    // One byte is kept for the terminator, so capacity 8 takes at most 7 characters.
    if (joined.size() > static_cast<size_t>(capacity) - 1) {
        return Refuse(Error::ERROR_OS_BASE + ENAMETOOLONG, "ResolveInside - Path too long - %s",
                      relativeName);
    }
    std::memcpy(out, joined.c_str(), joined.size() + 1);
    return true;
}

}  // namespace Corvalen::File
