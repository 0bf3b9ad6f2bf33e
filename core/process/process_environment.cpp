/*
 * Resolves bundle and folder paths into caller buffers, makes uniquely named temporary items and
 * assembles the argument list from two sources. The hand-off has two ends that must agree on one
 * file name: WriteHandOffFile builds it from this process's id, ReadLaunchArguments from the
 * parent's, and GetCommandLine appends what the latter finds. The random generator and the
 * argument dictionary are shared by the whole process, each with its own lock, and are never
 * destroyed.
 */
#include "core/process/process_environment.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdlib.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string_view>

#include "core/format/printf.h"
#include "core/process/process_launch.h"
#include "core/string/path.h"
#include "core/string/string_util.h"
#include "core/time/time.h"
#include "platform/bundle/bundle.h"
#include "platform/folders/folders.h"

namespace Corvalen::Process {
namespace {

// Also the least buffer size the folder getters accept and the size CreateUniqueTempFile and
// GetUserLibraryFolder assume without being told, so raising it would overrun callers that pass
// 1024 bytes.
constexpr int32_t kPathBuffer = 1024;

// Copies `text` into the caller's buffer when it fits whole; false (buffer untouched) otherwise.
bool CopyWhole(const std::string& text, char* buffer, int32_t length) {
    // Equality fails too, because the terminator needs a byte: a length of 1024 takes at most 1023
    // characters.
    if (text.size() >= static_cast<size_t>(length)) {
        return false;
    }
    std::memcpy(buffer, text.c_str(), text.size() + 1);
    return true;
}

// The lookup fills a local string first, so neither a failed lookup nor a path that is too long
// touches the caller's buffer.
bool LookUpFolder(Platform::Folders::Folder folder, char* buffer, int32_t length) {
    std::string path;
    return Platform::Folders::FindFolder(folder, true, &path) && CopyWhole(path, buffer, length);
}

// Random bytes from the system; false only when it has none to give.
bool SystemRandom(void* out, size_t size) {
    char* bytes = static_cast<char*>(out);
    while (size > 0) {
        // getrandom may deliver fewer bytes than asked or be interrupted by a signal, so the loop
        // continues from where the last call stopped.
        const ssize_t got = getrandom(bytes, size, 0);
        if (got < 0 && errno == EINTR) {
            continue;
        }
        if (got <= 0) {
            return false;
        }
        bytes += got;
        size -= static_cast<size_t>(got);
    }
    return true;
}

struct RandomSource {
    std::mutex lock;
    bool seeded = false;  // under lock
    uint32_t state = 0;   // under lock
};

// The local static is initialised once even when threads race here. As the object is never
// deleted, draws made during static destruction at exit still find a live lock.
RandomSource& Random() {
    static RandomSource* source = new RandomSource();  // used until the process ends
    return *source;
}

// Makes every missing folder of `path` (mode 0700); true when it is a folder at the end.
bool MakeFolders(const std::string& path) {
    struct stat info;
    if (stat(path.c_str(), &info) == 0) {
        return S_ISDIR(info.st_mode);
    }
    // Each slash ends one parent: "/a/b/c" makes "/a", "/a/b" and then the whole path. The search
    // starts at 1 so that the root slash does not yield an empty part.
    for (size_t slash = path.find('/', 1);; slash = path.find('/', slash + 1)) {
        const std::string part = slash == std::string::npos ? path : path.substr(0, slash);
        // EEXIST is accepted because a parent may exist already or another process may have just
        // made it.
        if (!part.empty() && mkdir(part.c_str(), 0700) != 0 && errno != EEXIST) {
            return false;
        }
        if (slash == std::string::npos) {
            break;
        }
    }
    // EEXIST does not tell a folder from a plain file, so the end result is checked again.
    return stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

}  // namespace

namespace internal {

// Unsigned arithmetic wraps modulo 2^32, which the generator relies on. From state 0 the steps are
// 0x00003039 and 0xD3DC167E, so the draw is 0x0000D3DC and the new state 0xD3DC167E. The high
// halves are used because the low bits of such a generator repeat after short periods.
uint32_t NextRandom(uint32_t* state) {
    const uint32_t first = *state * 1103515245u + 12345u;
    const uint32_t second = first * 1103515245u + 12345u;
    *state = second;
    return (first & 0xFFFF0000u) | (second >> 16);
}

uint32_t DrawRandom() {
    RandomSource& source = Random();
    // Held over both seeding and stepping, so two threads can neither seed twice nor draw from the
    // same state.
    std::lock_guard<std::mutex> guard(source.lock);
    if (!source.seeded) {
        // Seeded from the system's random source, never from a clock alone: processes started
        // in the same millisecond must not draw the same names.
        uint32_t seed = 0;
        if (!SystemRandom(&seed, sizeof seed)) {
            // Fallback when the system gives no random bytes: the process id separates processes
            // that read the same clock value, and a stack address adds some variation.
            seed = static_cast<uint32_t>(Time::GetNanoseconds()) ^
                   (static_cast<uint32_t>(getpid()) << 16) ^
                   static_cast<uint32_t>(reinterpret_cast<uintptr_t>(&seed));
        }
        source.state = seed;
        source.seeded = true;
    }
    return NextRandom(&source.state);
}

// Setting seeded as well keeps the next draw from replacing the given state with a system seed.
void SeedRandomForTesting(uint32_t seed) {
    RandomSource& source = Random();
    std::lock_guard<std::mutex> guard(source.lock);
    source.state = seed;
    source.seeded = true;
}

}  // namespace internal

// Writer and reader of the hand-off file both go through this mapping, so a change here moves both
// names together.
ProcessSerialNumber SerialNumberOfProcess(int32_t pid) {
    ProcessSerialNumber number;
    number.highLongOfPSN = 0;
    number.lowLongOfPSN = static_cast<uint32_t>(pid);
    return number;
}

ProcessSerialNumber GetCurrentSerialNumber() {
    return SerialNumberOfProcess(getpid());
}

bool GetMainBundlePath(char* buffer, int32_t length) {
    if (buffer == nullptr || length < 1) {
        return false;
    }
    std::string path;
    if (!Platform::Bundle::GetMainBundlePath(&path) || path.empty()) {
        return false;
    }
    String::Copy(buffer, path.c_str(), static_cast<uint32_t>(length));
    return true;
}

bool GetTemporaryItemsFolder(char* buffer, int32_t length) {
    // The length is checked before the lookup, so a buffer that is too small does not cause the
    // folder to be created.
    if (buffer == nullptr || length < kPathBuffer) {
        return false;
    }
    return LookUpFolder(Platform::Folders::Folder::kTemporaryItems, buffer, length);
}

bool CreateUniqueTempDirectory(const char* prefix, char* buffer, int32_t length) {
    if (buffer == nullptr || length < 1) {
        return false;
    }
    char temporary[kPathBuffer];
    if (!GetTemporaryItemsFolder(temporary, kPathBuffer)) {
        return false;
    }
    char folder[kPathBuffer];
    File::CombinePath(folder, kPathBuffer, temporary, "Corvalen");
    const char* namePrefix = prefix != nullptr ? prefix : "Temp";
    std::string made;
    // A failed attempt leaves `made` empty, which keeps the loop going; each round draws a new
    // number, so a name that is taken is not tried again on purpose.
    for (int attempt = 0; attempt < 3 && made.empty(); ++attempt) {
        char name[kPathBuffer];
        String::SNPrintf(name, kPathBuffer, "%s_%08X", namePrefix, internal::DrawRandom());
        if (std::strlen(folder) + 1 + std::strlen(name) >= static_cast<size_t>(kPathBuffer)) {
            continue;  // a cut name would not be the drawn one
        }
        char path[kPathBuffer];
        File::CombinePath(path, kPathBuffer, folder, name);
        const std::string candidate(path);
        // Only the parents go through MakeFolders, which accepts folders that exist. The last part
        // gets its own mkdir below, where an existing folder has to count as a failure.
        const size_t slash = candidate.find_last_of('/');
        if (slash == std::string::npos || !MakeFolders(candidate.substr(0, slash))) {
            continue;
        }
        // Exclusive: a folder that exists already (by chance or planted) is never taken.
        if (mkdir(candidate.c_str(), 0700) == 0) {
            made = candidate;
        }
    }
    if (made.empty()) {
        return false;
    }
    String::Copy(buffer, made.c_str(), static_cast<uint32_t>(length));
    return true;
}

bool CreateUniqueTempFile(const char* directory, const char* prefix, char* outPath) {
    if (directory == nullptr || prefix == nullptr || outPath == nullptr) {
        return false;
    }
    std::string path(directory);
    if (path.empty() || (path.back() != '/' && path.back() != '\\')) {
        path += '/';
    }
    path += prefix;
    // Marks where the eight placeholder characters begin, so each attempt overwrites them in place
    // and the path length checked below stays valid.
    const size_t stem = path.size();
    path += "XXXXXXXX";
    if (path.size() >= static_cast<size_t>(kPathBuffer)) {
        return false;
    }
    static const char kLetters[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
    for (int attempt = 0; attempt < 100; ++attempt) {
        unsigned char random[8];
        if (!SystemRandom(random, sizeof random)) {
            return false;
        }
        for (size_t i = 0; i < sizeof random; ++i) {
            // The array size counts the terminating NUL, hence the minus one: the index runs from
            // 0 to 61 and never picks the NUL.
            path[stem + i] = kLetters[random[i] % (sizeof kLetters - 1)];
        }
        // O_EXCL makes the check for an existing name and the creation one step, so two processes
        // cannot both get the same file.
        const int fd =
            open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
        if (fd >= 0) {
            close(fd);
            std::memcpy(outPath, path.c_str(), path.size() + 1);
            return true;
        }
        // Only a name collision is worth another draw; a missing folder or denied permission would
        // fail for the next name too.
        if (errno != EEXIST) {
            return false;
        }
    }
    return false;
}

bool GetSharedUserDataFolder(char* buffer, int32_t length) {
    if (buffer == nullptr || length < kPathBuffer) {
        return false;
    }
    return LookUpFolder(Platform::Folders::Folder::kSharedUserData, buffer, length);
}

bool GetUserLibraryFolder(char* buffer) {
    if (buffer == nullptr) {
        return false;
    }
    return LookUpFolder(Platform::Folders::Folder::kUserLibrary, buffer, kPathBuffer);
}

bool GetCommandLine(CommandLine* commandLine) {
    if (commandLine == nullptr) {
        return false;
    }
    commandLine->argv.clear();
    commandLine->buffer.clear();
    std::ifstream file("/proc/self/cmdline", std::ios::binary);
    if (!file) {
        return false;
    }
    const std::string raw((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());

    // Offsets rather than pointers, since growing the buffer can move its memory. The raw bytes
    // "/a", "-psn_0_1" and "x", each with a NUL, give the offsets 0 and 3.
    std::vector<size_t> starts;
    auto add = [&](const char* text, size_t size) {
        starts.push_back(commandLine->buffer.size());
        commandLine->buffer.insert(commandLine->buffer.end(), text, text + size);
        commandLine->buffer.push_back('\0');
    };
    // The system's arguments, each ended by a NUL; "-psn_..." is the launcher's own addition.
    for (size_t start = 0; start < raw.size();) {
        size_t end = raw.find('\0', start);
        if (end == std::string::npos) {
            end = raw.size();
        }
        const std::string_view argument(raw.data() + start, end - start);
        // An empty argument from the system is kept, unlike an empty handed-over piece, so the
        // positions of the program's own arguments hold.
        if (!argument.starts_with("-psn_")) {
            add(argument.data(), argument.size());
        }
        start = end + 1;
    }
    if (!HasOpenApplication()) {
        std::string handedOver;
        // The result is ignored on purpose: without a hand-off the text stays empty and the list
        // simply holds the system's arguments.
        ReadLaunchArguments(&handedOver);
        for (size_t start = 0; start < handedOver.size();) {
            size_t end = handedOver.find('\n', start);
            if (end == std::string::npos) {
                end = handedOver.size();
            }
            // Skips empty pieces, so "-a\n\n-b\n" adds just "-a" and "-b".
            if (end > start) {
                add(handedOver.data() + start, end - start);
            }
            start = end + 1;
        }
    }
    // Pointers only now that the buffer no longer grows.
    commandLine->argv.reserve(starts.size());
    for (size_t start : starts) {
        commandLine->argv.push_back(commandLine->buffer.data() + start);
    }
    return true;
}

bool ReadLaunchArguments(std::string* result) {
    if (result == nullptr) {
        return false;
    }
    result->clear();
    std::string path;
    // The parent's id names the file, so the hand-off is found only while the launcher is still
    // this process's direct parent.
    if (!GetHandOffFilePath(SerialNumberOfProcess(getppid()), &path)) {
        return false;
    }
    Platform::Plist::Document arguments;
    if (!Platform::Plist::ReadFile(path.c_str(), &arguments,
                                   Platform::Plist::Trust::kPrivateToUser) ||
        !arguments.IsDictionary()) {
        return false;
    }
    std::string bundle;
    if (!Platform::Bundle::GetMainBundlePath(&bundle)) {
        return false;
    }
    // The path as reported is tried first; links are resolved only when that key is absent, which
    // covers a bundle started through a symbolic link.
    if (arguments.GetString(bundle.c_str(), result)) {
        return true;
    }
    std::string real;
    return ResolvePath(bundle, &real) && arguments.GetString(real.c_str(), result);
}

bool GetHandOffFilePath(const ProcessSerialNumber& serialNumber, std::string* result) {
    std::string folder;
    if (result == nullptr ||
        !Platform::Folders::FindFolder(Platform::Folders::Folder::kUserTemporary, false, &folder)) {
        return false;
    }
    char name[128];
    // Process id 4660 gives "com.ostravel.core.arguments-0000000000001234.plist": two words of
    // eight hexadecimal digits with no gap.
    String::SNPrintf(name, sizeof name, "%s.core.arguments-%08X%08X.plist", kHandOffFilePrefix,
                     serialNumber.highLongOfPSN, serialNumber.lowLongOfPSN);
    *result = (folder == "/" ? std::string() : folder) + "/" + name;
    return true;
}

Platform::Plist::Document* GetArgumentDictionary() {
    // The lock is recursive because callers already hold it to use the returned pointer, and this
    // function takes it again.
    std::lock_guard<std::recursive_mutex> guard(ArgumentDictionaryLock());
    static Platform::Plist::Document* dictionary =
        new Platform::Plist::Document(Platform::Plist::Document::NewDictionary());
    return dictionary;
}

std::recursive_mutex& ArgumentDictionaryLock() {
    static std::recursive_mutex* lock = new std::recursive_mutex();
    return *lock;
}

// Takes no lock itself, so a caller passing the shared dictionary must hold
// ArgumentDictionaryLock() until this returns.
bool WriteHandOffFile(const Platform::Plist::Document& dictionary) {
    std::string path;
    return GetHandOffFilePath(GetCurrentSerialNumber(), &path) &&
           Platform::Plist::WriteFile(path.c_str(), dictionary, 0600);
}

bool ResolvePath(const std::string& path, std::string* result) {
    if (result == nullptr || path.empty()) {
        return false;
    }
    // With a null buffer realpath allocates the result, which is freed after the copy. It fails
    // when a part of the path does not exist, and the result is then left unchanged.
    char* real = realpath(path.c_str(), nullptr);
    if (real == nullptr) {
        return false;
    }
    *result = real;
    std::free(real);
    return true;
}

}  // namespace Corvalen::Process
