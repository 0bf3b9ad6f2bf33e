// The manifest object: everything read from the streaming manifests of a process (files,
// servers with their time slots, server paths, transfer layouts, parameters), how manifests are
// loaded, and the queries of the streaming layer and the storage's HTTP source.
//
// Loading: a manifest is read from a local file or, for a path starting with "http://" (any
// case), downloaded: the URL up to its last "/" is the server and the rest the path, fetched
// through the multi-server download with up to 10 tries (pauses of 100 ms doubling, the
// callback's time-out doubled after a time-out) and checked against the digest its file name
// carries ("<anything>-<32 hex digits>[.ext]"). Its "manifest" and "manifest_partial" keys read
// further manifests into the same object (Load and the README describe what is refused).
// FinishLoad then resolves file paths and transports and builds the servers' schedules.
//
// Server choice: a file's URL is the location of a server chosen at random among its valid
// servers (all servers when it names none), each weighted by its usage at the current UTC time of
// day (0 excludes it), followed by the file's path and remote name.
//
// Threads: loading and clearing happen while nothing else uses the object (streaming is off);
// the queries may then run on any thread, unlocked, as the streaming layer needs them. The
// download callback's cancel flag (CancelDownload) may be set from any thread at any time.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "streaming/manifest/manifest_items.h"
#include "streaming/url/http_callback.h"
#include "streaming/url/server_list.h"

namespace Corvalen::Streaming {

// Picks a random number below n (rand() % n); one instance serves the manifest object.
class ManifestRandomNumberGenerator {
public:
    virtual ~ManifestRandomNumberGenerator();
    virtual int32_t Next(int32_t n);
};

// One file of a listing.
struct ManifestFileRecord {
    std::string localPath;
    std::string remotePath;
    int32_t flags = 0;
    int64_t size = 0;
};

class ManifestInfo {
public:
    // Most manifests one load may nest: the outermost and what it includes, directly or not.
    static constexpr int kMaxIncludeDepth = 8;
    static constexpr int kMaxDownloadTries = 10;

    ManifestInfo();
    ~ManifestInfo();
    ManifestInfo(const ManifestInfo&) = delete;
    ManifestInfo& operator=(const ManifestInfo&) = delete;

    // Empties the six collections, the digests and the download callback (time-out back to
    // 60000 ms) and sets the version to 0; the server list, the base folder and the from-copy
    // flag stay.
    void Clear();

    // --- loading ---

    // A null path succeeds at once. A non-null base folder replaces the object's. Reads the
    // manifest (ReadManifest), then FinishLoad; both must succeed; from a copy, the from-copy
    // flag is then set. A failed load leaves what was read before the failure.
    bool Load(const char* path, const char* baseFolder, bool fromCopy);
    // Downloaded for "http://" (any case), else read from the file.
    bool ReadManifest(const char* path);
    // Reads manifest text held in memory (copied first): as a local file is read, or with
    // `downloaded` as text that came from a server (see the README for what that refuses).
    bool ReadFromBuffer(const char* text, int32_t length, bool downloaded = false);
    bool FinishLoad();

    // --- files, by inode number ---

    Manifests::FileItem* FindFile(int32_t inode);
    // The server chosen for an enabled file followed by its path and remote name; "" for a
    // missing or disabled file.
    std::string GetFileURL(int32_t inode);
    // The max retry of the first server whose location begins the URL (letter case ignored; an
    // empty location begins every URL); 10 when the file is missing or disabled, there is no
    // server, or none matches.
    int32_t GetRetryCount(const std::string& url, int32_t inode);
    // Every server that begins the URL and may be deactivated becomes inactive.
    void DeactivateServersForURL(const std::string& url, int32_t inode);
    // Whether the file has an active server (among its valid ones, or any when it names none)
    // whose location does not begin the URL: what a failed fetch may fall back on.
    bool HasOtherActiveServer(const std::string& url, int32_t inode);
    const Manifests::TransportItem* GetFileTransport(int32_t inode);
    const Manifests::TransportItem* FindTransport(const std::string& name);
    // The first file whose item name equals `name` without regard to case; null when it is
    // disabled.
    Manifests::FileItem* FindFileByName(const std::string& name);
    Manifests::FileItem* GetDisabledFileItem(int32_t inode);
    void SetFileEnabled(int32_t inode, bool enabled);
    // A file is enabled exactly when each of its tags is in the list (a file without tags is).
    void ApplyTagFilter(const std::vector<std::string>& tags);
    // Stores a copy under the inode; a transport or server path named like the item becomes its
    // transport name or path.
    void AddFileItem(int32_t inode, const Manifests::FileItem& item);
    void RemoveFileItem(int32_t inode);
    void SetFileTransportName(const char* fileName, const std::string& transportName);
    void SetFilePath(const char* fileName, const std::string& path);

    // --- editing ---

    void SetParameter(const std::string& name, const std::string& value);
    void SetParameterInt(const std::string& name, int32_t value);
    std::string GetParameter(const std::string& name) const;
    void SetServerPath(const std::string& name, const std::string& path);
    void AddTransportItem(const std::string& name, const Manifests::TransportItem& item);
    void AddServerItem(const std::string& name, const Manifests::ServerItem& item);
    void AddServersFromItems();

    // --- server choice ---

    // Among the named servers (all when `names` is empty; unknown names skipped; at most five
    // candidates with a positive usage now), one chosen at random by usage; its selections grow
    // by one. "" when no candidate has a positive usage.
    std::string SelectServer(const std::vector<std::string>& names);
    std::string SelectServerAt(const std::vector<std::string>& names, Time::Timestamp timeOfDay);

    // --- listings (enabled files only) ---

    // Files with a size other than 0, in inode order; stops (false) when the callback answers
    // false. Each reported file's remote path is refreshed first.
    bool EnumerateFiles(const std::function<bool(const ManifestFileRecord&)>& callback);
    std::vector<ManifestFileRecord> ListFiles();
    // Local paths of files with a size above 0.
    std::vector<std::string> ListLocalPaths();
    // Names of files with a size above 0 directly in the folder (compared without case).
    std::vector<std::string> ListFolderFiles(const char* folder);
    // Relative folders (with their trailing separator) below the folder that hold files, each
    // once, in the order found.
    std::vector<std::string> ListSubfolders(const char* folder);

    // --- reports ---

    // "b,<rate>" then ",<name>,<selections>,<active>" for every server chosen at least once.
    std::string GetServerUsage(uint32_t rate) const;
    // The digests of every manifest text read, 32 upper-case hexadecimal digits each, joined by
    // ";". Built once; later reads do not change it until Clear.
    const std::string& GetDigestText();
    // Sets the download callback's cancel flag: a manifest download stops before its next try.
    System_Streaming::HttpCallback* CancelDownload();

    // --- state ---

    int32_t version() const { return version_; }
    bool fromCopy() const { return fromCopy_; }
    const std::string& baseFolder() const { return baseFolder_; }
    URL::ServerList* serverList() const { return serverList_; }  // not owned by caller
    System_Streaming::HttpCallback* downloadCallback() { return &download_; }

    std::map<std::string, Manifests::ServerItem>& servers() { return servers_; }
    std::map<std::string, Manifests::TimeslotItem>& timeslots() { return timeslots_; }
    std::map<std::string, Manifests::ServerPathItem>& serverPaths() { return serverPaths_; }
    std::map<std::string, Manifests::ParameterItem>& parameters() { return parameters_; }
    std::map<std::string, Manifests::TransportItem>& transports() { return transports_; }
    std::map<int32_t, Manifests::FileItem>& files() { return files_; }
    const std::vector<std::array<uint8_t, 16>>& digests() const { return digests_; }

    // The item factory of the reader: the item of that kind and name, created when missing and
    // in every case set to its class's defaults; null for another kind, and for a file whose
    // name leaves the base folder (an absolute name, or one that climbs out with "..").
    Manifests::ManifestItem* CreateItem(const char* kind, const char* name);

private:
    // What the reader knows of the text it reads.
    struct ReadContext {
        bool downloaded = false;         // it came from a server (or from a manifest that did)
        std::vector<std::string> chain;  // the manifests being read, outermost first
    };

    friend bool ReadDirectFileFromBuffer(ManifestInfo* info, char* text, int32_t length);

    bool ReadManifestIn(const char* path, ReadContext& context);
    bool ReadDirectFile(const char* path, ReadContext& context);
    bool ReadManifestFromURL(const char* url, ReadContext& context);
    bool ReadIndirectFile(URL::ServerList* list, const char* path, bool requireDigest,
                          ReadContext& context);
    bool ReadText(char* text, int32_t length, ReadContext& context);
    // Enters `name` into the chain; false (with the error pushed) for a manifest that is being
    // read already or one nested too deep.
    bool EnterManifest(const std::string& name, ReadContext& context);

    int32_t version_ = 0;
    std::map<std::string, Manifests::ServerItem> servers_;
    std::map<std::string, Manifests::TimeslotItem> timeslots_;
    std::map<std::string, Manifests::ServerPathItem> serverPaths_;
    std::map<std::string, Manifests::ParameterItem> parameters_;
    std::map<std::string, Manifests::TransportItem> transports_;
    std::map<int32_t, Manifests::FileItem> files_;
    std::vector<std::array<uint8_t, 16>> digests_;
    std::string digestText_;
    bool fromCopy_ = false;
    URL::ServerList* serverList_;  // one reference held
    std::string baseFolder_;
    std::unique_ptr<ManifestRandomNumberGenerator> random_;
    System_Streaming::HttpCallback download_;
};

// Reads manifest text into the object as a local manifest is read. The text (`length` bytes,
// followed by a NUL) is changed in place while it is read.
bool ReadDirectFileFromBuffer(ManifestInfo* info, char* text, int32_t length);

// Checks the text against the digest in the path's file name: the 32 hexadecimal digits after
// the name's last "-" (an extension after them is ignored). A name without them is accepted
// with a warning pushed, unless `requireDigest`: then it fails.
bool ValidateMD5(const char* path, const char* text, int32_t length, bool requireDigest);

namespace Manifests {

// The reader's item factory (ManifestInfo::CreateItem).
ManifestItem* CreateItem(ManifestInfo* info, const char* kind, const char* name);

// The manifest text of the object: "version=<n>", then the transports, servers and server paths
// (each in ascending name order) and the files (ascending inode). Time slots, parameters, valid
// servers, time slot ids, retry limits and the can-deactivate values are not written. False
// when an item does not fit its 1024-byte buffer (nothing is cut).
bool FormatManifest(ManifestInfo* info, std::string* text);
// Writes FormatManifest's text to the path (created or truncated). False when the text cannot
// be made or a write fails.
bool WriteManifest(ManifestInfo* info, const char* path);

// Reads the file whole (mode bits plus must-exist and read); the buffer is freed with
// FreeFileWhole.
bool ReadFileWhole(const char* path, char** buffer, int32_t* length, uint32_t extraMode);
void FreeFileWhole(char* buffer);

}  // namespace Manifests
}  // namespace Corvalen::Streaming
