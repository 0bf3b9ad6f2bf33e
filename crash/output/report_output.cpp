/*
 * Creates report files, writes to them and starts the program that takes them over.
 * CreateReportFile hands its caller an open descriptor, which WriteInspectorBlock and
 * WriteAllBytes then fill; the caller has to close it. Failures come back as false or -1, and
 * interrupted writes are retried. Names and paths are built in fixed stack buffers.
 */
#include "crash/output/report_output.h"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cstring>

#include "core/format/printf.h"
#include "core/string/string_util.h"

extern char** environ;

namespace Crash {
namespace {

void Copy(char* destination, size_t size, const char* source) {
    Corvalen::String::Copy(destination, source, static_cast<uint32_t>(size));
}

// "name.txt" with " <n>" before the extension for n above 1.
void NumberedName(const char* name, int number, char* out, size_t size) {
    if (number <= 1) {
        Copy(out, size, name);
        return;
    }
    // Only the last dot counts: "a.b.txt" with number 3 has the stem "a.b" and becomes "a.b
    // 3.txt". A name without a dot gets the number at its end.
    const char* dot = std::strrchr(name, '.');
    const size_t stem = dot != nullptr ? static_cast<size_t>(dot - name) : std::strlen(name);
    char head[1024];
    // The size includes the terminator, so stem + 1 copies just the stem, capped at the buffer.
    Copy(head, stem + 1 < sizeof head ? stem + 1 : sizeof head, name);
    Corvalen::String::SNPrintf(out, static_cast<uint32_t>(size), "%s %d%s", head, number,
                               dot != nullptr ? dot : "");
}

}  // namespace

bool WriteAllBytes(int descriptor, const void* bytes, size_t length) {
    const auto* at = static_cast<const char*>(bytes);
    while (length > 0) {
        const ssize_t wrote = write(descriptor, at, length);
        if (wrote < 0 && errno == EINTR)
            continue;
        // A write of 0 bytes counts as a failure too; retrying it could loop forever.
        if (wrote <= 0)
            return false;
        at += wrote;
        length -= static_cast<size_t>(wrote);
    }
    return true;
}

bool WriteInspectorBlock(int descriptor, const char* key, const char* value) {
    if (descriptor < 0 || key == nullptr)
        return false;
    if (value == nullptr)
        value = "";
    const size_t keyLength = std::strlen(key);
    // iov_base is not const, hence the casts; writev only reads from these buffers.
    iovec parts[] = {
        {const_cast<char*>("<"), 1},         {const_cast<char*>(key), keyLength},
        {const_cast<char*>(":>\r\n"), 4},    {const_cast<char*>(value), std::strlen(value)},
        {const_cast<char*>("\r\n<:"), 4},    {const_cast<char*>(key), keyLength},
        {const_cast<char*>(">\r\n\r\n"), 5},
    };
    ssize_t wrote;
    do {
        wrote = writev(descriptor, parts, sizeof parts / sizeof parts[0]);
    } while (wrote < 0 && errno == EINTR);
    if (wrote < 0)
        return false;
    // A short write (a full disk, a signal): the rest goes piece by piece.
    size_t skip = static_cast<size_t>(wrote);
    // Finds where the write stopped. With key "Ab" and value "xyz" the parts are 1, 2, 4, 3, 4, 2
    // and 5 bytes long; after 5 written bytes the first two are skipped, the third goes on from
    // its byte 2 and the others are written whole. After a complete write every part is skipped.
    for (const iovec& part : parts) {
        if (skip >= part.iov_len) {
            skip -= part.iov_len;
            continue;
        }
        if (!WriteAllBytes(descriptor, static_cast<const char*>(part.iov_base) + skip,
                           part.iov_len - skip))
            return false;
        skip = 0;
    }
    return true;
}

int CreateReportFile(const char* folder, const char* name, char* created, size_t createdSize) {
    if (folder == nullptr || name == nullptr || name[0] == '\0')
        return -1;
    const int directory = open(folder, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (directory < 0)
        return -1;
    int descriptor = -1;
    for (int number = 1; number <= kMaxReportNameTries && descriptor < 0; ++number) {
        char candidate[1024];
        NumberedName(name, number, candidate, sizeof candidate);
        // Opening relative to the directory descriptor keeps all tries in the same folder, even if
        // its path is renamed meanwhile. O_EXCL makes a taken name fail with EEXIST.
        descriptor = openat(directory, candidate,
                            O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
        if (descriptor >= 0) {
            if (created != nullptr && createdSize > 0)
                Copy(created, createdSize, candidate);
        } else if (errno != EEXIST) {
            // Only a taken name is worth another number; other errors, such as missing permission,
            // end the search.
            break;
        }
    }
    close(directory);
    return descriptor;
}

bool SpawnWithDefaultSignals(const char* path, char* const* arguments) {
    if (path == nullptr || path[0] == '\0' || arguments == nullptr)
        return false;
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    sigset_t none;
    sigemptyset(&none);
    sigset_t all;
    sigfillset(&all);
    // A new program inherits the signal mask and ignored signals, so both are reset. The two sets
    // take effect only through the flags set below.
    posix_spawnattr_setsigmask(&attributes, &none);
    posix_spawnattr_setsigdefault(&attributes, &all);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    pid_t child = 0;
    const int result = posix_spawn(&child, path, nullptr, &attributes, arguments, environ);
    posix_spawnattr_destroy(&attributes);
    // posix_spawn returns an error number instead of setting errno. The child is not waited for.
    return result == 0;
}

}  // namespace Crash
