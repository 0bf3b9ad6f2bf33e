/*
 * Builds an application bundle folder around an executable, and works out the names that belong to
 * a bundle. LayOutBundle creates the folders, then places the program, Info.plist and the optional
 * config, each under a temporary name that is renamed into position. BundleOfExecutable and
 * BundleExecutable go from program to bundle and back, relying on the same Contents/MacOS layout
 * and plist key that LayOutBundle writes. The remaining functions derive file paths and pipe names
 * from the bundle path by text alone, without touching the disk.
 */
#include "tools/agent_sim/sim_bundle.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "core/string/ascii.h"

namespace AgentSim {

namespace fs = std::filesystem;

namespace {

// Always returns false, so a caller can report and leave in one statement. A null `error` drops
// the text.
bool Fail(std::string* error, const std::string& text) {
    if (error) {
        *error = text;
    }
    return false;
}

// Must run before any other call that could change errno.
std::string ErrnoText(const std::string& what) {
    return what + ": " + std::strerror(errno);
}

// The CFBundleExecutable value has to match the file name LayOutBundle uses in Contents/MacOS,
// because BundleExecutable builds its path from it. The name is inserted as it stands, without XML
// escaping.
std::string InfoPlist() {
    return std::string(
               "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
               "<plist version=\"1.0\">\n"
               "<dict>\n"
               "\t<key>CFBundleExecutable</key>\n"
               "\t<string>") +
           kExecutableName +
           "</string>\n"
           "\t<key>CFBundleIdentifier</key>\n"
           "\t<string>com.ostravel.agent-sim</string>\n"
           "\t<key>CFBundleName</key>\n"
           "\t<string>Agent</string>\n"
           "\t<key>CFBundlePackageType</key>\n"
           "\t<string>APPL</string>\n"
           "\t<key>CFBundleShortVersionString</key>\n"
           "\t<string>1.0</string>\n"
           "</dict>\n"
           "</plist>\n";
}

// A fresh name beside `path` (created exclusively), closed; empty on failure.
std::string MakeTemporary(const std::string& path) {
    // mkostemp overwrites the six X characters in place, so `pattern` then holds the real name.
    std::string pattern = path + ".tmp-XXXXXX";
    int fd = mkostemp(pattern.data(), O_CLOEXEC);
    if (fd < 0) {
        return "";
    }
    close(fd);
    return pattern;
}

}  // namespace

// The temporary file sits in the same folder as `path`, so the rename stays within one file system
// and swaps the file in one step: a reader sees the old text or the new, not a part. On failure
// the temporary is removed and an existing file at `path` is left as it was.
bool WriteFileReplacing(const std::string& path, const std::string& text, unsigned mode,
                        std::string* error) {
    std::string pattern = path + ".tmp-XXXXXX";
    int fd = mkostemp(pattern.data(), O_CLOEXEC);
    if (fd < 0) {
        return Fail(error, ErrnoText("cannot create a file beside " + path));
    }
    const char* data = text.data();
    size_t left = text.size();
    bool ok = true;
    // write may take only part of the data, so the loop goes on from where it stopped; an
    // interrupted call is simply repeated.
    while (left > 0 && ok) {
        ssize_t n = write(fd, data, left);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        ok = n > 0;
        if (ok) {
            data += n;
            left -= static_cast<size_t>(n);
        }
    }
    // mkostemp creates the file with mode 0600; fchmod sets the wanted mode regardless of the
    // umask. The data is synced before the rename makes it visible under its final name.
    ok = ok && fchmod(fd, mode) == 0 && fsync(fd) == 0;
    int saved = errno;
    // close comes first in the expression so that the descriptor is released even when an earlier
    // step failed.
    ok = close(fd) == 0 && ok;
    if (!ok || rename(pattern.c_str(), path.c_str()) != 0) {
        if (ok) {
            saved = errno;
        }
        unlink(pattern.c_str());
        // unlink may have changed errno, and ErrnoText reads it next.
        errno = saved;
        return Fail(error, ErrnoText("cannot write " + path));
    }
    return true;
}

// Can be run over an existing bundle, as folders that are already there are no error. *bundlePath
// is set only when every step succeeded; a failure part-way leaves the earlier steps' results on
// disk.
bool LayOutBundle(const std::string& executable, const std::string& folder,
                  const nlohmann::ordered_json& config, std::string* bundlePath,
                  std::string* error) {
    std::error_code code;
    const fs::path bundle = fs::path(folder) / kBundleName;
    const fs::path contents = bundle / "Contents";
    fs::create_directories(contents / "MacOS", code);
    // The second call would reset `code`, so it runs only if the first succeeded and a first error
    // is kept for the message.
    if (!code) {
        fs::create_directories(contents / "Resources", code);
    }
    if (code) {
        return Fail(error, "cannot make " + contents.string() + ": " + code.message());
    }

    const std::string target = (contents / "MacOS" / kExecutableName).string();
    std::string temporary = MakeTemporary(target);
    if (temporary.empty()) {
        return Fail(error, ErrnoText("cannot create a file in " + (contents / "MacOS").string()));
    }
    // link fails if its new name exists, so the placeholder goes and only its unused name is kept.
    unlink(temporary.c_str());
    // A hard link where the file system allows it (quick, and the same program file), else a
    // copy. Never a symbolic link: the program finds its bundle from its own real path.
    if (link(executable.c_str(), temporary.c_str()) != 0) {
        fs::copy_file(executable, temporary, fs::copy_options::overwrite_existing, code);
        if (code) {
            unlink(temporary.c_str());
            return Fail(error, "cannot copy " + executable + ": " + code.message());
        }
        // Only the copy gets its mode set. A hard link shares the inode, so chmod there would
        // alter the original program too.
        chmod(temporary.c_str(), 0755);
    }
    if (rename(temporary.c_str(), target.c_str()) != 0) {
        // The message is built before unlink, which could replace the errno of the failed rename.
        std::string text = ErrnoText("cannot place " + target);
        unlink(temporary.c_str());
        return Fail(error, text);
    }
    if (!WriteFileReplacing((contents / "Info.plist").string(), InfoPlist(), 0644, error)) {
        return false;
    }
    const std::string configPath = BundleConfigPath(bundle.string());
    // A config that is empty or not an object means no config file at all, so one left from an
    // earlier layout is removed. That unlink may find nothing, and its result is not checked.
    if (config.is_object() && !config.empty()) {
        if (!WriteFileReplacing(configPath, config.dump(2) + "\n", 0644, error)) {
            return false;
        }
    } else {
        unlink(configPath.c_str());
    }
    *bundlePath = bundle.string();
    return true;
}

// Linux adds " (deleted)" to the link text once the running file's name has been removed or
// replaced. Cutting it off turns "/opt/a (deleted)" into "/opt/a", the path the program was
// started from, which may now hold another file or none.
bool GetOwnExecutable(std::string* path) {
    std::error_code code;
    fs::path self = fs::read_symlink("/proc/self/exe", code);
    if (code) {
        return false;
    }
    std::string text = self.string();
    const std::string deleted = " (deleted)";
    if (text.size() > deleted.size() &&
        text.compare(text.size() - deleted.size(), deleted.size(), deleted) == 0) {
        text.resize(text.size() - deleted.size());
    }
    *path = text;
    return true;
}

// Looks only at the path text: "/x/Agent.app/Contents/MacOS/run" gives "/x/Agent.app". The two
// inner folder names must match exactly, while the .app ending may be in any case. *bundle is
// untouched on false.
bool BundleOfExecutable(const std::string& executable, std::string* bundle) {
    fs::path path(executable);
    fs::path macos = path.parent_path();
    fs::path contents = macos.parent_path();
    fs::path app = contents.parent_path();
    // The length test turns down a folder called just ".app", which has no name before the ending.
    if (macos.filename() != "MacOS" || contents.filename() != "Contents" ||
        !Corvalen::String::Ascii::EndsWithNoCase(app.filename().string(), ".app") ||
        app.filename().string().size() <= 4) {
        return false;
    }
    *bundle = app.string();
    return true;
}

// Finds the value by plain text search, not by parsing XML, so entities such as &amp; are not
// decoded. It does not check that the resulting file exists.
bool BundleExecutable(const std::string& bundle, std::string* executable) {
    std::ifstream in(fs::path(bundle) / "Contents" / "Info.plist", std::ios::binary);
    if (!in) {
        return false;
    }
    std::ostringstream buffer;
    buffer << in.rdbuf();
    // Only the first 1048576 bytes are searched; a key beyond them counts as absent.
    const std::string text = buffer.str().substr(0, 1 << 20);
    const std::string key = "<key>CFBundleExecutable</key>";
    size_t at = text.find(key);
    if (at == std::string::npos) {
        return false;
    }
    size_t open = text.find("<string>", at + key.size());
    // If the opening tag is missing, `close` becomes npos as well, so the one test below covers
    // both tags.
    size_t close = open == std::string::npos ? open : text.find("</string>", open);
    if (close == std::string::npos) {
        return false;
    }
    // 8 is the length of "<string>". With `open` at 100 and a five-letter name, the closing tag is
    // at 113 and the length is 113 - 100 - 8 = 5.
    std::string name = text.substr(open + 8, close - open - 8);
    // The name must be a single path component, so that the result stays directly inside
    // Contents/MacOS.
    if (name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos ||
        name.find('<') != std::string::npos) {
        return false;
    }
    *executable = (fs::path(bundle) / "Contents" / "MacOS" / name).string();
    return true;
}

std::string BundleConfigPath(const std::string& bundle) {
    return (fs::path(bundle) / "Contents" / "Resources" / kBundleConfigName).string();
}

// "/x/Agent.app" with an empty `folder` gives "/x/Agent.dat"; with "/run" it gives
// "/run/Agent.dat". Only the last extension is replaced, so "My.Tool.app" becomes "My.Tool.dat".
std::string PortFilePath(const std::string& bundle, const std::string& folder) {
    fs::path path(bundle);
    while (path.has_parent_path() && path.filename().empty()) {
        path = path.parent_path();  // a trailing separator
    }
    std::string name = path.filename().string();
    size_t dot = name.rfind('.');
    name = (dot == std::string::npos ? name : name.substr(0, dot)) + ".dat";
    fs::path where = folder.empty() ? path.parent_path() : fs::path(folder);
    return (where / name).string();
}

std::string StateFilePath(const std::string& bundle, const std::string& folder) {
    std::string path = PortFilePath(bundle, folder);
    // Drops the four characters of ".dat", which PortFilePath always appends: "/x/Agent.dat"
    // becomes "/x/Agent.sim-state.json".
    return path.substr(0, path.size() - 4) + ".sim-state.json";
}

// "/x/Agent.app" with port 8080 gives "/x/Agent.app.8080.pipe". The bundle text is used unchanged,
// so another spelling of the same folder, such as one with a trailing slash, yields a different
// name.
std::string FirstPipeName(const std::string& bundle, uint16_t port) {
    return bundle + "." + std::to_string(port) + ".pipe";
}

// Holds no port, so the bundle path alone is enough to form it.
std::string SecondPipeName(const std::string& bundle) {
    return bundle + ".pipe";
}

}  // namespace AgentSim
