/*
 * Appends a strong signature to an archive, or replaces one of the same size. Run reads the
 * arguments and the key file, then has the archive engine compute the digest and the offset where
 * the archive ends. The signature block is made in memory and checked against the key before the
 * file is opened for writing. It goes in at that offset through a plain file descriptor, after the
 * engine's handle is closed, and the archive is then reopened to verify the result. Failures give
 * 1 and usage errors 2.
 */
#include "tools/zqv_sign/zqv_sign.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <map>
#include <ostream>

#include "archive/api/archive_handles.h"
#include "archive/open/archive_open.h"
#include "archive/signature/signature.h"
#include "core/file/file_utils.h"
#include "core/hash/tables.h"

namespace ZqvSign {
namespace {

constexpr size_t kKeyFileLimit = 64 * 1024;
constexpr const char* kUsage = "usage: zqv_sign --key <key file> [--text <extra text>] <archive>\n";

// Returns the exit code, so a caller can report the mistake and leave in one statement.
int Usage(std::ostream& err, const std::string& what) {
    err << "zqv_sign: " << what << "\n" << kUsage;
    return 2;
}

// The numbers as bytes parsed from hex. Signing uses all three; the final verification needs only
// the modulus and the public exponent.
struct Key {
    std::vector<uint8_t> modulus;
    std::vector<uint8_t> privateExponent;
    std::vector<uint8_t> publicExponent;
};

// The key file's three numbers; `why` says what was wrong (never a value).
bool ReadKey(const std::string& path, Key* key, std::string* why) {
    std::string text;
    if (Corvalen::File::ReadSmallFile(path.c_str(), kKeyFileLimit, &text) !=
        Corvalen::File::SmallFileResult::kRead) {
        *why = "cannot read the key file " + path;
        return false;
    }
    // A name given twice keeps its last value, and names that are not looked up below are ignored.
    std::map<std::string, std::string> values;
    size_t at = 0;
    while (at < text.size()) {
        size_t end = text.find('\n', at);
        // The last line may lack a line end; `at` then moves past the size and ends the loop.
        if (end == std::string::npos)
            end = text.size();
        std::string line = text.substr(at, end - at);
        at = end + 1;
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        // Splits at the first "=" and trims nothing: "modulus = AB" is filed under "modulus " with
        // its space, so the modulus counts as missing.
        const size_t equals = line.find('=');
        if (line.empty() || line[0] == '#' || equals == std::string::npos)
            continue;
        values[line.substr(0, equals)] = line.substr(equals + 1);
    }
    const struct {
        const char* name;
        std::vector<uint8_t>* into;
    } fields[] = {{"modulus", &key->modulus},
                  {"private_exponent", &key->privateExponent},
                  {"public_exponent", &key->publicExponent}};
    for (const auto& field : fields) {
        const auto found = values.find(field.name);
        if (found == values.end() || !Corvalen::Hash::ParseHexBytes(found->second, field.into)) {
            *why = std::string("the key file has no valid ") + field.name;
            return false;
        }
    }
    return true;
}

}  // namespace

int Run(const std::vector<std::string>& arguments, std::ostream& out, std::ostream& err) {
    std::string keyPath;
    std::string text;
    std::string archivePath;
    for (size_t i = 0; i < arguments.size(); ++i) {
        const std::string& argument = arguments[i];
        // An option that comes last has no value, so it falls through and is reported as an
        // unexpected argument. A value may itself begin with "-", but an archive path may not.
        if ((argument == "--key" || argument == "--text") && i + 1 < arguments.size()) {
            (argument == "--key" ? keyPath : text) = arguments[++i];
        } else if (argument == "--help") {
            out << kUsage;
            return 0;
        } else if (!argument.empty() && argument[0] != '-' && archivePath.empty()) {
            archivePath = argument;
        } else {
            return Usage(err, "unexpected argument " + argument);
        }
    }
    if (keyPath.empty() || archivePath.empty())
        return Usage(err, keyPath.empty() ? "no key file" : "no archive");

    Key key;
    std::string why;
    if (!ReadKey(keyPath, &key, &why)) {
        err << "zqv_sign: " << why << "\n";
        return 1;
    }

    HZARCHIVE archive = 0;
    if (!ZFileOpenArchive(archivePath.c_str(), 0, 0, &archive) || archive == 0) {
        err << "zqv_sign: " << archivePath << " does not open as an archive\n";
        return 1;
    }
    uint8_t digest[Corvalen::Hash::kSHA1DigestSize];
    int64_t end = 0;
    const bool hashed =
        Corvalen::Kovex::ComputeArchiveSignatureDigest(archive, text.c_str(), digest, &end);
    // Closed on both outcomes, and before the file is written below; the digest and `end` are all
    // that is still needed.
    ZFileCloseArchive(archive);
    if (!hashed) {
        err << "zqv_sign: cannot read " << archivePath << "\n";
        return 1;
    }

    std::vector<uint8_t> block;
    if (!Corvalen::Kovex::MakeStrongSignature(
            digest, key.modulus.data(), static_cast<uint32_t>(key.modulus.size()),
            key.privateExponent.data(), key.privateExponent.size(), key.publicExponent.data(),
            key.publicExponent.size(), &block)) {
        err << "zqv_sign: the key's halves do not match: the signature does not check\n";
        return 1;
    }

    const int fd = ::open(archivePath.c_str(), O_RDWR);
    struct stat info {};
    if (fd < 0 || ::fstat(fd, &info) != 0) {
        // Reached also when the open worked and only fstat failed, so the descriptor may need
        // closing.
        if (fd >= 0)
            ::close(fd);
        err << "zqv_sign: cannot open " << archivePath << " for writing\n";
        return 1;
    }
    const auto size = static_cast<int64_t>(info.st_size);
    // The file may end exactly at the archive's end, or carry one block of the new signature's
    // size that starts with the magic. With an end of 10000 and a block of, say, 260 bytes, only
    // sizes 10000 and 10260 pass. A signature of another length is refused, because overwriting it
    // would not leave exactly one block.
    bool replaceable = size == end;
    if (size == end + static_cast<int64_t>(block.size())) {
        char magic[4] = {};
        // A failed pread returns -1, which becomes a huge unsigned value beside sizeof, so it
        // counts as no match.
        replaceable = ::pread(fd, magic, sizeof magic, end) == sizeof magic &&
                      std::memcmp(magic, "NGIS", 4) == 0;
    }
    if (!replaceable) {
        ::close(fd);
        err << "zqv_sign: " << archivePath
            << " has bytes after the archive's end that are not a signature; left unchanged\n";
        return 1;
    }
    // A short write is a failure too; it is not continued.
    const bool written =
        ::pwrite(fd, block.data(), block.size(), end) == static_cast<ssize_t>(block.size());
    // Kept apart from the write's result so the descriptor is closed either way. Some file systems
    // report a write error only at close.
    const bool closed = ::close(fd) == 0;
    if (!written || !closed) {
        err << "zqv_sign: cannot write the signature into " << archivePath << "\n";
        return 1;
    }

    int32_t code = 0;
    // A fresh open makes the engine read the file as it now stands, signature included.
    bool verified = ZFileOpenArchive(archivePath.c_str(), 0, 0, &archive) && archive != 0;
    if (verified) {
        // The extra text was part of the digest, so the same text has to be given here for the
        // signature to match.
        verified = ZFileAuthenticateArchiveEx(archive, &code, key.modulus.data(),
                                              key.modulus.size(), key.publicExponent.data(),
                                              key.publicExponent.size(), text.c_str());
        ZFileCloseArchive(archive);
    }
    if (!verified) {
        err << "zqv_sign: the signed archive does not verify\n";
        return 1;
    }
    out << "signed " << archivePath << "\n";
    return 0;
}

}  // namespace ZqvSign
