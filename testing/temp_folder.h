// A private temporary folder for one test, removed with everything in it when the object goes.
//
// Not thread-safe: one owner, normally the test body or its fixture. Creation failure is not
// fatal by itself: ok() is false and path() is empty, so a test that needs the folder asserts
// ok() (or finds that writes below "" fail) instead of writing into the working directory.
#pragma once

#include <stdlib.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

namespace ostv::testing {

// The system's temporary folder: TMPDIR when it is an absolute path, "/tmp" otherwise. Read
// when called, so a folder made while a test overrides TMPDIR lands there.
inline std::string SystemTempRoot() {
    const char* base = ::getenv("TMPDIR");
    return base != nullptr && base[0] == '/' ? std::string(base) : std::string("/tmp");
}

class TempFolder {
public:
    // Makes "<root>/<prefix>-XXXXXX" (mode 0700). The default root is "/tmp" rather than TMPDIR
    // so that tests which change TMPDIR, or need short paths (socket names), are not moved. The
    // path kept is the real one (no symbolic links), so it compares equal to what the code under
    // test resolves.
    explicit TempFolder(const std::string& prefix = "ostv-test", const std::string& root = "/tmp") {
        std::string pattern = root + "/" + prefix + "-XXXXXX";
        if (char* made = ::mkdtemp(pattern.data())) {
            char* real = ::realpath(made, nullptr);
            path_ = real != nullptr ? real : made;
            ::free(real);
        }
    }
    ~TempFolder() {
        if (path_.empty())
            return;
        std::error_code ignored;
        // A test may leave the folder itself read-only: that must not stop the clean-up.
        std::filesystem::permissions(path_, std::filesystem::perms::owner_all,
                                     std::filesystem::perm_options::add, ignored);
        std::filesystem::remove_all(path_, ignored);
    }
    TempFolder(const TempFolder&) = delete;
    TempFolder& operator=(const TempFolder&) = delete;

    bool ok() const { return !path_.empty(); }
    const std::string& path() const { return path_; }
    // `name` (a relative path) inside the folder.
    std::string File(const std::string& name) const { return path_ + "/" + name; }
    std::string operator/(const std::string& name) const { return File(name); }

    // The names of the folder's immediate entries, sorted. Throws std::filesystem::filesystem_error
    // when the folder cannot be read, which fails the test that asked.
    std::vector<std::string> Names() const {
        std::vector<std::string> names;
        for (const auto& entry : std::filesystem::directory_iterator(path_))
            names.push_back(entry.path().filename().string());
        std::sort(names.begin(), names.end());
        return names;
    }

private:
    std::string path_;
};

}  // namespace ostv::testing
