#include "bootstrapper/locator/locator_paths.h"

#include <cstdint>
#include <utility>
#include <vector>

#include "core/file/file_api.h"
#include "core/string/path.h"

namespace Bootstrapper::locator {

std::string Join(const std::string& folder, const std::string& name) {
    char path[kPathCapacity];
    Corvalen::File::CombinePath(path, kPathCapacity, folder.c_str(), name.c_str());
    return path;
}

std::string JoinBelow(const std::string& folder, const std::string& name) {
    return folder.empty() ? std::string() : Join(folder, name);
}

std::string AsciiLower(std::string text) {
    for (char& c : text) {
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    }
    return text;
}

bool EqualsIgnoringCase(const std::string& a, const std::string& b) {
    return a.size() == b.size() && AsciiLower(a) == AsciiLower(b);
}

void Split(const std::string& path, std::string& folder, std::string& name) {
    std::vector<char> folderPart(path.size() + 1), namePart(path.size() + 1);
    Corvalen::File::SplitPath(path.c_str(), folderPart.data(),
                              static_cast<int32_t>(path.size() + 1), namePart.data(),
                              static_cast<int32_t>(path.size() + 1));
    folder = folderPart.data();
    name = namePart.data();
}

std::string TrimTrailingBlanks(std::string text) {
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\\'))
        text.pop_back();
    return text;
}

bool IsRegularFile(const std::string& path) {
    return !path.empty() && Corvalen::File::IsRegularFile(path.c_str());
}

bool IsFolder(const std::string& path) {
    return !path.empty() && Corvalen::File::IsDirectory(path.c_str());
}

bool ReadSmallFile(const std::string& path, size_t limit, std::string& out) {
    if (!IsRegularFile(path))
        return false;
    Corvalen::File::StreamRecord* stream = nullptr;
    if (!Corvalen::File::Open(path.c_str(), Corvalen::File::FILE_MODE_OPEN_READ, &stream))
        return false;
    Corvalen::File::FileInfo info{};
    bool read = Corvalen::File::GetFileInfo(stream, &info) && info.size >= 0 &&
                static_cast<uint64_t>(info.size) <= limit;
    std::string bytes;
    if (read && info.size > 0) {
        bytes.assign(static_cast<size_t>(info.size), '\0');
        read = Corvalen::File::ReadExact(stream, bytes.data(), static_cast<int32_t>(info.size));
    }
    Corvalen::File::Close(stream);
    if (!read)
        return false;
    out = std::move(bytes);
    return true;
}

}  // namespace Bootstrapper::locator
