// Reading manifests: the text reader, local files, downloads with their digest check, and the
// includes with their limits.
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "core/error/error.h"
#include "core/file/file_api.h"
#include "core/file/file_utils.h"
#include "core/file/path_forms.h"
#include "core/format/printf.h"
#include "core/hash/md5.h"
#include "core/hash/tables.h"
#include "core/string/string_basics.h"
#include "core/string/string_util.h"
#include "streaming/manifest/manifest_info.h"
#include "streaming/url/multi_server.h"

namespace Corvalen::Streaming {
namespace {

using Manifests::ServerItem;

// Handed to DownloadFromServers with every try.
constexpr uint32_t kServerWaitMs = 1000;
// The timeout of the first try. It doubles after each try that timed out: 60000, then 120000, then
// 240000.
constexpr int32_t kDownloadTimeoutMs = 60000;
// The pause after the first failed try. It doubles from one try to the next: 100, 200, 400.
constexpr uint32_t kFirstPauseMs = 100;

// The format may use at most one %s, since one string is passed. A null argument prints as an
// empty string.
void PushManifestError(int code, const char* format, const char* argument = nullptr) {
    char message[String::kPrintfCapacity];
    String::Printf(message, format, argument != nullptr ? argument : "");
    Error::Push(code, message, Error::CATEGORY_MANIFEST);
}

// The scheme is matched without regard to case. Every path that does not start with it is read as
// a local file.
bool IsUrl(const char* path) {
    return String::CompareNoCaseN(path, "http://", 7) == 0;
}

bool IsLocalLocation(const char* location) {
    return String::CompareNoCaseN(location, "file://", 7) == 0;
}

// Takes the chain entry back when the manifest has been read.
class ChainEntry {
public:
    // Create this only after EnterManifest has returned true: the destructor removes the last name
    // without checking, so after a refusal it would take out the name of the manifest that is
    // still open. The chain must outlive the entry.
    explicit ChainEntry(std::vector<std::string>* chain) : chain_(chain) {}
    ~ChainEntry() { chain_->pop_back(); }
    // A copy would remove a second name from the chain.
    ChainEntry(const ChainEntry&) = delete;
    ChainEntry& operator=(const ChainEntry&) = delete;

private:
    std::vector<std::string>* chain_;
};

// The 32 characters after the last "-" of the path's file name, or null when it has fewer.
const char* DigestInName(const char* path) {
    const char* name = path != nullptr ? path : "";
    for (const char* at = name; *at != '\0'; ++at) {
        if (*at == '/' || *at == '\\')
            name = at + 1;
    }
    const char* dash = std::strrchr(name, '-');
    if (dash == nullptr || std::strlen(dash + 1) < 32)
        return nullptr;
    return dash + 1;
}

}  // namespace

// Compares the MD5 of the text with the one in the file name. A name without a digest passes with
// a warning unless requireDigest is set; a mismatch returns false and leaves the message to the
// caller.
bool ValidateMD5(const char* path, const char* text, int32_t length, bool requireDigest) {
    const char* digits = DigestInName(path);
    if (digits == nullptr) {
        if (requireDigest) {
            PushManifestError(0, "ValidateMD5 - No MD5 in the name of %s", path);
            return false;
        }
        char message[String::kPrintfCapacity];
        String::Printf(message, "%s - Warning, failed to find MD5 from %s", "ValidateMD5",
                       path != nullptr ? path : "");
        Error::Push(0, message, Error::CATEGORY_MANIFEST);
        return true;
    }
    uint8_t expected[Hash::kMD5DigestSize];
    // Two digits make one byte, the high half first: "3f" gives 3 * 16 + 15 = 63.
    for (int i = 0; i < Hash::kMD5DigestSize; ++i)
        expected[i] = static_cast<uint8_t>(Hash::HexDigitValue(digits[2 * i]) * 16 +
                                           Hash::HexDigitValue(digits[2 * i + 1]));
    uint8_t actual[Hash::kMD5DigestSize];
    Hash::MD5Buffer(actual, text, length);
    return std::memcmp(expected, actual, sizeof actual) == 0;
}

// Parses in the caller's own buffer, which is handed on as writable, whereas ReadFromBuffer works
// on a copy. A length of 0 is accepted.
bool ReadDirectFileFromBuffer(ManifestInfo* info, char* text, int32_t length) {
    if (info == nullptr || text == nullptr || length < 0)
        return false;
    ManifestInfo::ReadContext context;
    return info->ReadText(text, length, context);
}

bool ManifestInfo::ReadFromBuffer(const char* text, int32_t length, bool downloaded) {
    if (text == nullptr || length < 0)
        return false;
    // The parser needs writable text, and the copy also supplies the terminator that the line
    // scanner relies on.
    std::string copy(text, static_cast<size_t>(length));
    ReadContext context;
    context.downloaded = downloaded;
    return ReadText(copy.data(), length, context);
}

// Adds a name to the chain of manifests being read, or refuses it. Names carry their kind: "file:"
// with an absolute path, "partial:" with a server path, or the plain address. The chain holds only
// open manifests, so naming one manifest twice in a row is allowed, while A naming B naming A is
// refused.
bool ManifestInfo::EnterManifest(const std::string& name, ReadContext& context) {
    for (const std::string& open : context.chain) {
        if (open == name) {
            PushManifestError(0, "ManifestInfo::ReadManifest - Manifest includes itself - %s",
                              name.c_str());
            return false;
        }
    }
    // The chain's size is the number of manifests already open, so kMaxIncludeDepth of them may be
    // open at once and the next is refused.
    if (context.chain.size() >= static_cast<size_t>(kMaxIncludeDepth)) {
        PushManifestError(0, "ManifestInfo::ReadManifest - Manifests nested too deep - %s",
                          name.c_str());
        return false;
    }
    context.chain.push_back(name);
    return true;
}

// Parses one manifest into this object, calling itself through the include methods for nested
// ones. A false result does not undo what was read before the failure: items and digests already
// added stay.
bool ManifestInfo::ReadText(char* text, int32_t length, ReadContext& context) {
    std::array<uint8_t, Hash::kMD5DigestSize> digest;
    // The digest is taken before the scanner gets the writable text, so it covers the bytes as
    // they arrived. An outer manifest's digest comes before those of the manifests it names.
    Hash::MD5Buffer(digest.data(), text, length);
    digests_.push_back(digest);

    // The item that the following lines describe. Each ReadText call has its own, so after an
    // included manifest the lines go on describing the item that was open before it.
    Manifests::ManifestItem* current = nullptr;
    char* position = text;
    char* const end = text + length;
    // A zero byte ends the manifest even when more of the length remains.
    while (position < end && *position != '\0') {
        char* key = nullptr;
        char* value = nullptr;
        int32_t consumed = 0;
        // The scanner is given no length, so the text must be terminated at its end.
        if (!Manifests::GetItemTag(position, &key, &value, &consumed)) {
            Error::Push(0, "ManifestInfo::ReadDirectFileFromBuffer - GetItemTag failed",
                        Error::CATEGORY_MANIFEST);
            return false;
        }
        // Advanced before the test for a blank line; otherwise the loop would stay on that line
        // for good.
        position += consumed;
        if (key == nullptr)
            continue;

        if (String::EqualNoCase(key, "version")) {
            version_ = std::atoi(value);
            // Version 1 ends the read at once, and no error is pushed for it.
            if (version_ == 1)
                return false;
        } else if (String::EqualNoCase(key, "manifest")) {
            // Stays false for a local manifest named by downloaded text, so that case also runs
            // into the failure below.
            bool read = false;
            if (IsUrl(value)) {
                read = ReadManifestFromURL(value, context);
            } else if (context.downloaded) {
                // A downloaded manifest names no file of this machine.
                PushManifestError(0,
                                  "ManifestInfo::ReadDirectFileFromBuffer - Local manifest "
                                  "named by a downloaded manifest - %s",
                                  value);
            } else {
                read = ReadDirectFile(value, context);
            }
            if (!read) {
                Error::Push(0, "ManifestInfo::ReadDirectFileFromBuffer - manifest tag failed",
                            Error::CATEGORY_MANIFEST);
                return false;
            }
        } else if (String::EqualNoCase(key, "manifest_partial")) {
            // The value is a path to fetch from the servers in serverList_, so the servers have to
            // be known before this line is reached.
            bool read = EnterManifest(std::string("partial:") + value, context);
            if (read) {
                // The inner scope removes the name before the failure is reported, and only when
                // EnterManifest has added it.
                ChainEntry entered(&context.chain);
                // Only a line standing in downloaded text makes the digest in the name compulsory.
                const bool downloaded = context.downloaded;
                read = ReadIndirectFile(serverList_, value, downloaded, context);
            }
            if (!read) {
                Error::Push(0,
                            "ManifestInfo::ReadDirectFileFromBuffer - manifest_partial tag failed",
                            Error::CATEGORY_MANIFEST);
                return false;
            }
        } else if (current != nullptr && current->SetValue(key, value)) {
            if (context.downloaded && dynamic_cast<ServerItem*>(current) != nullptr &&
                String::EqualNoCase(key, "location") && IsLocalLocation(value)) {
                // A server's files would be copied from this machine's disk.
                PushManifestError(0,
                                  "ManifestInfo::ReadDirectFileFromBuffer - Local server "
                                  "location in a downloaded manifest - %s",
                                  value);
                return false;
            }
        } else {
            // Checked before CreateItem, so no item is made for a refused name. An empty base
            // folder stands for the current directory.
            if (String::EqualNoCase(key, "file") &&
                !File::IsPathInside(baseFolder_.empty() ? "." : baseFolder_.c_str(), value)) {
                PushManifestError(0,
                                  "ManifestInfo::ReadDirectFileFromBuffer - File name leaves "
                                  "the data folder - %s",
                                  value);
                return false;
            }
            // An unknown key leaves no open item. The error is pushed but reading goes on, and
            // later keys go straight to CreateItem until one of them starts an item.
            current = CreateItem(key, value);
            if (current == nullptr) {
                Error::Push(0, "ManifestInfo::ReadDirectFileFromBuffer - Tag Parsing failed",
                            Error::CATEGORY_MANIFEST);
            }
        }
    }
    return true;
}

bool ManifestInfo::ReadManifest(const char* path) {
    if (path == nullptr)
        return false;
    ReadContext context;
    if (IsUrl(path))
        return ReadManifestFromURL(path, context);
    return ReadDirectFile(path, context);
}

bool ManifestInfo::ReadDirectFile(const char* path, ReadContext& context) {
    // The chain compares absolute paths, so a relative and an absolute spelling of one file count
    // as the same manifest.
    char absolute[1024];
    if (!File::GetAbsolutePath(path, absolute, sizeof absolute, false)) {
        Error::Push(0, "Manifests::ReadDirectFile - LoadFile failed", Error::CATEGORY_MANIFEST);
        return false;
    }
    if (!EnterManifest(std::string("file:") + absolute, context))
        return false;
    // From here on every return takes the name off the chain again.
    ChainEntry entered(&context.chain);

    char* text = nullptr;
    int32_t length = 0;
    if (!Manifests::ReadFileWhole(path, &text, &length, File::FILE_MODE_SHARE_READ)) {
        Error::Push(0, "Manifests::ReadDirectFile - LoadFile failed", Error::CATEGORY_MANIFEST);
        return false;
    }
    // The result is kept so that the buffer is freed on success and on failure alike.
    const bool read = ReadText(text, length, context);
    Manifests::FreeFileWhole(text);
    if (!read) {
        Error::Push(0, "Manifests::ReadDirectFile - ReadDirectFileFromBuffer failed",
                    Error::CATEGORY_MANIFEST);
    }
    return read;
}

bool ManifestInfo::ReadManifestFromURL(const char* url, ReadContext& context) {
    if (!EnterManifest(url, context))
        return false;
    ChainEntry entered(&context.chain);
    // The outermost manifest's address comes from the caller, who vouches for it; a manifest
    // named by downloaded text must carry its digest.
    const bool requireDigest = context.downloaded;
    // The split address must live until the call returns, because the download works on its server
    // list.
    URL::ServerListURL split(url);
    return ReadIndirectFile(split.servers(), split.path().c_str(), requireDigest, context);
}

// Downloads a manifest from one of the servers, checks it and parses it. A try counts only when
// the transfer succeeded and ValidateMD5 accepted the body; up to kMaxDownloadTries are made.
bool ManifestInfo::ReadIndirectFile(URL::ServerList* list, const char* path, bool requireDigest,
                                    ReadContext& context) {
    if (download_.IsCancelled())
        return false;
    if (requireDigest && DigestInName(path) == nullptr) {
        // Nothing a server sends could pass: no try is made.
        PushManifestError(0, "ValidateMD5 - No MD5 in the name of %s", path);
        return false;
    }
    // One download object serves every include of this manifest, so the state left by an earlier
    // one is cleared first.
    download_.Reset();
    download_.SetTimeout(kDownloadTimeoutMs);
    uint32_t pause = kFirstPauseMs;
    bool validated = false;
    for (int attempt = 1; attempt <= kMaxDownloadTries && !validated; ++attempt) {
        if (download_.IsCancelled()) {
            Error::Push(0, "FileManifest::ReadIndirectFile - DownloadURL canceled",
                        Error::CATEGORY_MANIFEST);
            return false;
        }
        // A true result does not yet mean the file arrived: cancellation, the result code and the
        // digest are still checked below. A false one goes straight on to the pause and the next
        // try.
        if (Transport::DownloadFromServers(list, path, &download_, kServerWaitMs)) {
            if (download_.IsCancelled()) {
                Error::Push(0, "FileManifest::ReadIndirectFile - DownloadURL canceled",
                            Error::CATEGORY_MANIFEST);
                return false;
            }
            char message[String::kPrintfCapacity];
            if (download_.Result() != URL::DOWNLOAD_OK) {
                String::Printf(message, "%s - HTTP Download failed for %s. Error Code: %d",
                               "ReadIndirectFile", path, download_.Result());
                Error::Push(download_.Result(), message, Error::CATEGORY_URL);
            } else if (ValidateMD5(path, download_.Body().data(),
                                   static_cast<int32_t>(download_.Body().size()), requireDigest)) {
                validated = true;
                break;
            } else {
                String::Printf(message, "%s - MD5 validation failed for %s", "ReadIndirectFile",
                               path);
                Error::Push(0, message, Error::CATEGORY_MANIFEST);
            }
        }
        // Reached only after a failed try, since a validated body leaves the loop by the break.
        // Text that failed its check is dropped here.
        download_.ClearBody();
        if (download_.Result() == URL::DOWNLOAD_TIMED_OUT)
            download_.SetTimeout(download_.Timeout() * 2);
        // No pause after the last try: nothing follows it.
        if (attempt < kMaxDownloadTries && download_.WaitForCancel(pause))
            continue;  // cancelled: the next round reports it
        // Skipped when the wait was cancelled, as the loop then goes straight to its cancellation
        // check.
        pause *= 2;
    }
    if (!validated) {
        // A digest mismatch after a complete transfer leaves the result at DOWNLOAD_OK, so it is
        // reported by the second branch.
        if (download_.Result() != URL::DOWNLOAD_OK) {
            PushManifestError(download_.Result(),
                              "FileManifest::ReadIndirectFile - DownloadURL failed - %s", path);
        } else {
            Error::Push(0, "FileManifest::ReadIndirectFile - DownloadURL failed with no error",
                        Error::CATEGORY_MANIFEST);
        }
        return false;
    }
    // Copied because a manifest named inside this text downloads through the same object and
    // replaces its body while this one is still being parsed.
    std::string text = download_.Body();
    const bool wasDownloaded = context.downloaded;
    // Set only while this text is parsed. Restoring it lets a local manifest name local files
    // again after a line that named an address.
    context.downloaded = true;
    const bool read = ReadText(text.data(), static_cast<int32_t>(text.size()), context);
    context.downloaded = wasDownloaded;
    return read;
}

namespace Manifests {

// On success the caller owns the buffer and must release it with FreeFileWhole. When the file
// cannot be opened, the buffer is null and the length 0.
bool ReadFileWhole(const char* path, char** buffer, int32_t* length, uint32_t extraMode) {
    *buffer = nullptr;
    *length = 0;
    File::StreamRecord* stream = nullptr;
    if (!File::Open(path, extraMode | File::FILE_MODE_OPEN_READ, &stream))
        return false;
    File::FileInfo info{};
    bool read = File::GetFileInfo(stream, &info);
    // One zeroed byte gives a terminated empty text, and the length stays 0.
    if (read && info.size == 0) {
        // An empty file is an empty text (the whole-file read refuses it).
        *buffer = static_cast<char*>(std::calloc(1, 1));
        read = *buffer != nullptr;
    } else if (read) {
        read = File::ReadWholeFile(stream, buffer, length);
    }
    File::Close(stream);
    return read;
}

// Uses free to match the calloc for an empty file. A null buffer is accepted.
void FreeFileWhole(char* buffer) {
    std::free(buffer);
}

}  // namespace Manifests
}  // namespace Corvalen::Streaming
