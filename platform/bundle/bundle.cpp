/*
 * Works out where bundles lie by cutting path text at its slashes, and reads a bundle's Info.plist
 * to find its executable. The main bundle comes from the environment seam or else from
 * /proc/self/exe, whose path goes through FindBundleForExecutable, with the plain folder as
 * fallback. GetBundleExecutable goes the other way, from bundle to plist to file. Results are
 * built in locals and stored late, so a caller's value survives a failure in the path lookups.
 */
#include "platform/bundle/bundle.h"

#include <limits.h>
#include <stdlib.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <vector>

namespace Platform::Bundle {
namespace {

// "/a/b" gives "/a", "/b" gives "/" and "b" gives ".", so the result is never empty and can be cut
// again.
std::string FolderOf(const std::string& path) {
    const size_t slash = path.find_last_of('/');
    if (slash == std::string::npos) {
        return ".";
    }
    return slash == 0 ? "/" : path.substr(0, slash);
}

std::string NameOf(const std::string& path) {
    const size_t slash = path.find_last_of('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// The size check must come first: with a text shorter than the suffix, the subtraction would wrap
// and point outside the text.
bool EndsWithNoCase(const std::string& text, const char* suffix) {
    const size_t n = std::char_traits<char>::length(suffix);
    return text.size() >= n && strcasecmp(text.c_str() + text.size() - n, suffix) == 0;
}

}  // namespace

bool GetExecutablePathOfSelf(std::string* out) {
    if (out == nullptr) {
        return false;
    }
    std::vector<char> buffer(PATH_MAX + 1);
    const ssize_t length = readlink("/proc/self/exe", buffer.data(), buffer.size() - 1);
    // readlink cuts a long path silently and adds no terminator. A result that fills the space
    // offered may have been cut, so it is refused; with PATH_MAX at 4096, the longest path
    // accepted is 4095 bytes.
    if (length <= 0 || static_cast<size_t>(length) >= buffer.size() - 1) {
        return false;
    }
    out->assign(buffer.data(), static_cast<size_t>(length));
    return true;
}

bool GetMainBundlePath(std::string* out) {
    if (out == nullptr) {
        return false;
    }
    const char* seam = std::getenv(kMainBundleVariable);
    if (seam != nullptr && seam[0] == '/') {
        std::string path(seam);
        // Stops at one character so that "/" stays "/" instead of becoming empty.
        while (path.size() > 1 && path.back() == '/') {
            path.pop_back();
        }
        *out = path;
        return true;
    }
    std::string executable;
    if (!GetExecutablePathOfSelf(&executable)) {
        return false;
    }
    std::string bundle;
    if (!FindBundleForExecutable(executable, &bundle)) {
        bundle = FolderOf(executable);
    }
    *out = bundle;
    return true;
}

bool FindBundleForExecutable(const std::string& executable, std::string* bundle) {
    // <bundle>/Contents/MacOS/<name>
    const std::string macos = FolderOf(executable);
    // Three cuts climb from the file to the bundle: "/a/X.app/Contents/MacOS/run" gives
    // "/a/X.app/Contents/MacOS", "/a/X.app/Contents", then "/a/X.app".
    const std::string contents = FolderOf(macos);
    const std::string candidate = FolderOf(contents);
    if (NameOf(executable).empty() || strcasecmp(NameOf(macos).c_str(), "MacOS") != 0 ||
        strcasecmp(NameOf(contents).c_str(), "Contents") != 0) {
        return false;
    }
    const std::string name = NameOf(candidate);
    // ".app" is four characters, so a longer name is needed for something to stand before the
    // suffix.
    if (name.size() <= 4 || !EndsWithNoCase(name, ".app")) {
        return false;
    }
    if (bundle != nullptr) {
        *bundle = candidate;
    }
    return true;
}

std::string GetInfoPlistPath(const std::string& bundle) {
    return bundle + "/Contents/Info.plist";
}

std::string GetResourcesPath(const std::string& bundle) {
    return bundle + "/Contents/Resources";
}

std::string GetExecutableFolder(const std::string& bundle) {
    return bundle + "/Contents/MacOS";
}

bool ReadInfoDictionary(const std::string& bundle, Plist::Document* out) {
    if (out == nullptr) {
        return false;
    }
    // Read into a local first, so `out` keeps its value when the file cannot be read or its root
    // is another type.
    Plist::Document document;
    if (!Plist::ReadFile(GetInfoPlistPath(bundle).c_str(), &document) || !document.IsDictionary()) {
        return false;
    }
    *out = std::move(document);
    return true;
}

bool GetInfoString(const std::string& bundle, const char* key, std::string* out) {
    Plist::Document info;
    return ReadInfoDictionary(bundle, &info) && info.GetString(key, out);
}

bool GetBundleExecutable(const std::string& bundle, std::string* out) {
    std::string name;
    if (out == nullptr || !GetInfoString(bundle, "CFBundleExecutable", &name)) {
        return false;
    }
    // Checked before the path is joined, because stat would resolve "folder/../Test" or a climb
    // out of the bundle without complaint.
    if (name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos) {
        return false;
    }
    const std::string path = GetExecutableFolder(bundle) + "/" + name;
    struct stat info;
    // A folder also passes stat, hence the type check; execute permission is not looked at.
    if (stat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) {
        return false;
    }
    *out = path;
    return true;
}

}  // namespace Platform::Bundle
