// Whole-file reads and writes and file status checks for tests. Binary: no newline translation.
// Failures give neutral values ("" / false / 0), which the test's own expectations then catch.
#pragma once

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>
#include <system_error>

namespace ostv::testing {

// The file's bytes; "" when it cannot be read.
inline std::string ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Replaces the file's contents with `contents`; whether every byte was written.
inline bool WriteFile(const std::string& path, std::string_view contents) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(contents.data(), static_cast<std::streamsize>(contents.size()));
    return static_cast<bool>(out);
}

// Makes the folder `path` and every missing folder above it; whether it stands afterwards.
inline bool MakeFolders(const std::string& path) {
    std::error_code ignored;
    std::filesystem::create_directories(path, ignored);
    return std::filesystem::is_directory(path, ignored);
}

// WriteFile, after making the missing folders above `path`.
inline bool WriteFileMakingFolders(const std::string& path, std::string_view contents) {
    const std::string folder = std::filesystem::path(path).parent_path().string();
    return (folder.empty() || MakeFolders(folder)) && WriteFile(path, contents);
}

// Whether anything (a dangling symbolic link included) stands at `path`.
inline bool Exists(const std::string& path) {
    struct stat st;
    return ::lstat(path.c_str(), &st) == 0;
}

// The permission bits (07777) of what stands at `path`, not following a link; 0 when nothing.
inline mode_t Permissions(const std::string& path) {
    struct stat st;
    return ::lstat(path.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
}

}  // namespace ostv::testing
