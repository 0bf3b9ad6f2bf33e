/*
 * Holds the manifest's items in maps, resolves the names that link them once a load is done, and
 * answers the queries built on them. Items are filled in through CreateItem; FinishLoad then turns
 * path names, transport names and time slot ids into resolved values, which the later queries rely
 * on. GetFileURL draws a server through SelectServer, which counts each pick in the server item,
 * and GetServerUsage reports those counts. DeactivateServersForURL clears the active flag that
 * HasOtherActiveServer reads. Because the items live in std::map, a pointer to one stays valid
 * until that item is erased or its map is cleared.
 */
#include "streaming/manifest/manifest_info.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <mutex>

#include "core/error/error.h"
#include "core/file/file_api.h"
#include "core/file/path_forms.h"
#include "core/hash/tables.h"
#include "core/string/path.h"
#include "core/string/string_basics.h"
#include "core/string/string_util.h"
#include "core/time/time.h"
#include "streaming/inode/inode.h"

namespace Corvalen::Streaming {
namespace {

using Manifests::FileItem;
using Manifests::ServerItem;
using Manifests::TransportItem;

constexpr int32_t kDefaultRetryCount = 10;
constexpr size_t kMaxCandidates = 5;
constexpr int32_t kPathCapacity = 1024;
// Five candidates at this cap total 5 * 16,777,216 = 83,886,080, which fits the int32_t that
// SelectServerAt passes to Next.
constexpr int32_t kMaxUsage = 1 << 24;

// Whether `location` begins `url`, letter case ignored; an empty location begins every URL.
bool BeginsUrl(const std::string& location, const std::string& url) {
    return location.empty() || String::CompareNoCaseN(url.c_str(), location.c_str(),
                                                      static_cast<int32_t>(location.size())) == 0;
}

std::string ForwardSlashes(std::string path) {
    std::replace(path.begin(), path.end(), '\\', '/');
    return path;
}

// The folder made absolute, with a trailing separator of its own kind, "\" turned into "/".
std::string FolderForListing(const char* folder) {
    char absolute[kPathCapacity];
    // The empty string returned here tells ListFolderFiles and ListSubfolders to list nothing.
    if (folder == nullptr || !File::GetAbsolutePath(folder, absolute, kPathCapacity, false))
        return std::string();
    std::string text = absolute;
    char separator = '/';
    for (const char c : text) {
        if (c == '/' || c == '\\') {
            separator = c;
            break;
        }
    }
    if (!text.empty() && (text.back() == '/' || text.back() == '\\'))
        text.back() = separator;
    else
        text += separator;
    // CreateItem stores local paths with forward slashes, so the folder must use them too or no
    // comparison would match: "C:\data" ends up as "C:/data/".
    return ForwardSlashes(text);
}

}  // namespace

ManifestRandomNumberGenerator::~ManifestRandomNumberGenerator() = default;

int32_t ManifestRandomNumberGenerator::Next(int32_t n) {
    // The result lies in 0 to n - 1; the test keeps a zero n from dividing by zero.
    return n > 0 ? std::rand() % n : 0;
}

ManifestInfo::ManifestInfo()
    : serverList_(new URL::ServerList()), random_(new ManifestRandomNumberGenerator()) {
    // This is the reference the destructor gives back.
    serverList_->AddRef();
    static std::once_flag seeded;
    // srand acts on the whole process, so seeding once keeps a second object from restarting the
    // sequence.
    std::call_once(seeded, [] { std::srand(static_cast<unsigned>(std::time(nullptr))); });
}

ManifestInfo::~ManifestInfo() {
    serverList_->Release();
}

// Files hold raw pointers into the transports map, so both maps have to be emptied together. The
// cached digest text goes too, since GetDigestText would otherwise keep returning the old one.
void ManifestInfo::Clear() {
    servers_.clear();
    timeslots_.clear();
    serverPaths_.clear();
    parameters_.clear();
    transports_.clear();
    files_.clear();
    digests_.clear();
    digestText_.clear();
    download_.Reset();
    version_ = 0;
}

bool ManifestInfo::Load(const char* path, const char* baseFolder, bool fromCopy) {
    if (path == nullptr)
        return true;
    if (baseFolder != nullptr)
        baseFolder_ = baseFolder;
    // When reading fails FinishLoad does not run, so items read up to then stay unresolved.
    if (!ReadManifest(path) || !FinishLoad())
        return false;
    // The flag is only raised here: a later load with fromCopy false leaves it as it was.
    if (fromCopy)
        fromCopy_ = true;
    return true;
}

// An unresolved name makes the result false but does not stop the work, so everything that can be
// resolved is resolved even in a load that fails.
bool ManifestInfo::FinishLoad() {
    bool ok = true;
    for (const auto& [name, server] : servers_)
        serverList_->AddServer(server.location);
    for (auto& [inode, file] : files_) {
        // A file of size 0 is left as it is, so an unknown path or transport name in it does not
        // fail the load.
        if (file.size == 0)
            continue;
        if (!file.path.empty()) {
            // The alias is kept for writing: a written manifest must load again.
            const std::string& name = file.pathAlias.empty() ? file.path : file.pathAlias;
            // The first run replaces the name in path with the server path's text, so a later run
            // must look up the alias instead. With "p1" standing for "/data/", the first run
            // leaves alias "p1" and path "/data/", and the second finds "p1" again.
            auto alias = serverPaths_.find(name);
            if (alias != serverPaths_.end()) {
                file.pathAlias = alias->first;
                file.path = alias->second.path;
            } else {
                ok = false;
            }
        }
        // Reset first, so that a name that is now empty or unknown does not leave the earlier
        // pointer in place.
        file.transport = nullptr;
        if (!file.transportName.empty()) {
            auto transport = transports_.find(file.transportName);
            if (transport != transports_.end()) {
                file.transport = &transport->second;
            } else if (version_ >= 2) {
                // From version 2 on an unknown transport name is an error; below that the file
                // simply has no transport.
                ok = false;
            }
        }
    }
    for (auto& [name, server] : servers_) {
        for (const std::string& id : server.timeslotIds) {
            auto slot = timeslots_.find(id);
            if (slot != timeslots_.end()) {
                server.ApplyTimeslot(slot->second);
            } else {
                // The server's other time slots are still applied.
                ok = false;
            }
        }
    }
    return ok;
}

Manifests::ManifestItem* ManifestInfo::CreateItem(const char* kind, const char* name) {
    if (kind == nullptr || name == nullptr)
        return nullptr;
    if (String::EqualNoCase(kind, "file")) {
        // Checked before the map is touched, so a refused name leaves no entry behind. An empty
        // base folder is checked as the current folder.
        if (!File::IsPathInside(baseFolder_.empty() ? "." : baseFolder_.c_str(), name))
            return nullptr;
        const int32_t inode = Inode::GetInodeForPath(name);
        if (inode == 0)
            return nullptr;
        // Files are keyed by inode, so a second name that gives the same inode resets this entry
        // instead of adding one.
        FileItem& item = files_[inode];
        item = FileItem(name);
        char combined[kPathCapacity + 1];
        File::CombinePath(combined, sizeof combined, baseFolder_.c_str(), name);
        char absolute[kPathCapacity];
        // If the absolute path cannot be made, localPath keeps what the FileItem constructor gave
        // it.
        if (File::GetAbsolutePath(combined, absolute, kPathCapacity, false))
            item.localPath = ForwardSlashes(absolute);
        item.flags = 0;
        item.enabled = true;
        return &item;
    }
    if (String::EqualNoCase(kind, "server")) {
        ServerItem& item = servers_[name];
        item = ServerItem(name);
        return &item;
    }
    if (String::EqualNoCase(kind, "serverpath")) {
        auto& item = serverPaths_[name];
        item = Manifests::ServerPathItem(name);
        return &item;
    }
    if (String::EqualNoCase(kind, "timeslot")) {
        auto& item = timeslots_[name];
        item = Manifests::TimeslotItem(name);
        return &item;
    }
    if (String::EqualNoCase(kind, "transport")) {
        auto& item = transports_[name];
        item = TransportItem(name);
        // Files resolved against the item before keep pointing at it: the map never moves it.
        return &item;
    }
    if (String::EqualNoCase(kind, "parameter")) {
        auto& item = parameters_[name];
        item = Manifests::ParameterItem(name);
        return &item;
    }
    return nullptr;
}

FileItem* ManifestInfo::FindFile(int32_t inode) {
    auto found = files_.find(inode);
    return found == files_.end() ? nullptr : &found->second;
}

std::string ManifestInfo::GetFileURL(int32_t inode) {
    FileItem* file = FindFile(inode);
    if (file == nullptr || !file->enabled)
        return std::string();
    // Each call draws anew, so two calls for one file may name different servers, and each
    // successful draw counts as a selection. When no server can be drawn, the result is the path
    // and remote name alone.
    return SelectServer(file->validServers) + file->path + file->remoteName;
}

int32_t ManifestInfo::GetRetryCount(const std::string& url, int32_t inode) {
    FileItem* file = FindFile(inode);
    if (file == nullptr || !file->enabled)
        return kDefaultRetryCount;
    // The map runs in ascending name order, so when several locations begin the URL the lowest
    // server name decides. The file's valid servers play no part; the inode only decides whether
    // the search is made.
    for (const auto& [name, server] : servers_) {
        if (BeginsUrl(server.location, url))
            return server.maxRetry;
    }
    return kDefaultRetryCount;
}

void ManifestInfo::DeactivateServersForURL(const std::string& url, int32_t inode) {
    FileItem* file = FindFile(inode);
    if (file == nullptr || !file->enabled)
        return;
    for (auto& [name, server] : servers_) {
        // A canDeactivate of 0 or less keeps the server active whatever fails.
        if (server.canDeactivate > 0 && BeginsUrl(server.location, url))
            server.active = false;
    }
}

bool ManifestInfo::HasOtherActiveServer(const std::string& url, int32_t inode) {
    FileItem* file = FindFile(inode);
    if (file == nullptr || !file->enabled)
        return false;
    for (const auto& [name, server] : servers_) {
        // A file that names valid servers may fall back only on those, as SelectServer will draw
        // from the same list.
        if (!file->validServers.empty() &&
            std::find(file->validServers.begin(), file->validServers.end(), name) ==
                file->validServers.end()) {
            continue;
        }
        // A server with an empty location begins every URL, so it never counts as another server.
        if (server.active && !BeginsUrl(server.location, url))
            return true;
    }
    return false;
}

const TransportItem* ManifestInfo::GetFileTransport(int32_t inode) {
    FileItem* file = FindFile(inode);
    // This is the pointer FinishLoad resolved, not a fresh lookup by transportName.
    return file == nullptr ? nullptr : file->transport;
}

const TransportItem* ManifestInfo::FindTransport(const std::string& name) {
    auto found = transports_.find(name);
    return found == transports_.end() ? nullptr : &found->second;
}

FileItem* ManifestInfo::FindFileByName(const std::string& name) {
    for (auto& [inode, file] : files_) {
        // The first match ends the search even when it is disabled, so a later enabled file of the
        // same name is not found.
        if (String::EqualNoCase(file.name.c_str(), name.c_str()))
            return file.enabled ? &file : nullptr;
    }
    return nullptr;
}

FileItem* ManifestInfo::GetDisabledFileItem(int32_t inode) {
    FileItem* file = FindFile(inode);
    return file != nullptr && !file->enabled ? file : nullptr;
}

void ManifestInfo::SetFileEnabled(int32_t inode, bool enabled) {
    if (FileItem* file = FindFile(inode))
        file->enabled = enabled;
}

void ManifestInfo::ApplyTagFilter(const std::vector<std::string>& tags) {
    for (auto& [inode, file] : files_) {
        // all_of is true for an empty range, which is why files without tags stay enabled. The
        // result overwrites whatever SetFileEnabled set before.
        file.enabled = std::all_of(file.tags.begin(), file.tags.end(), [&tags](const auto& tag) {
            return std::find(tags.begin(), tags.end(), tag) != tags.end();
        });
    }
}

void ManifestInfo::AddFileItem(int32_t inode, const FileItem& item) {
    FileItem& stored = files_[inode];
    stored = item;
    if (transports_.count(item.name) != 0)
        stored.transportName = item.name;
    if (serverPaths_.count(item.name) != 0) {
        stored.path = item.name;
        // The path is again a name to be looked up, so an old alias must not take its place in the
        // next FinishLoad.
        stored.pathAlias.clear();
    }
}

void ManifestInfo::RemoveFileItem(int32_t inode) {
    files_.erase(inode);
}

void ManifestInfo::SetFileTransportName(const char* fileName, const std::string& transportName) {
    // Only the name changes; GetFileTransport goes on returning the earlier pointer until
    // FinishLoad resolves the new name.
    if (FileItem* file = FindFile(Inode::GetInodeForPath(fileName)))
        file->transportName = transportName;
}

void ManifestInfo::SetFilePath(const char* fileName, const std::string& path) {
    if (FileItem* file = FindFile(Inode::GetInodeForPath(fileName))) {
        file->path = path;
        // FinishLoad prefers a non-empty alias to the path, so keeping the old one would undo this
        // change at the next run.
        file->pathAlias.clear();
    }
}

void ManifestInfo::SetParameter(const std::string& name, const std::string& value) {
    auto& item = parameters_[name];
    item.name = name;
    item.value = value;
}

void ManifestInfo::SetParameterInt(const std::string& name, int32_t value) {
    SetParameter(name, std::to_string(value));
}

std::string ManifestInfo::GetParameter(const std::string& name) const {
    auto found = parameters_.find(name);
    return found == parameters_.end() ? std::string() : found->second.value;
}

void ManifestInfo::SetServerPath(const std::string& name, const std::string& path) {
    auto& item = serverPaths_[name];
    item.name = name;
    // Files already resolved hold a copy of the old text; they take the new one when FinishLoad
    // runs again.
    item.path = path;
}

void ManifestInfo::AddTransportItem(const std::string& name, const TransportItem& item) {
    // An existing item is changed in place, so files that already point at it see the new sizes.
    auto& stored = transports_[name];
    stored.name = item.name;
    stored.md5Size = item.md5Size;
    stored.splitSize = item.splitSize;
}

void ManifestInfo::AddServerItem(const std::string& name, const ServerItem& item) {
    servers_[name] = item;
    // The list learns of this server at once, while servers made by CreateItem reach it through
    // FinishLoad or AddServersFromItems.
    serverList_->AddServer(item.location);
}

void ManifestInfo::AddServersFromItems() {
    for (const auto& [name, server] : servers_)
        serverList_->AddServer(server.location);
}

std::string ManifestInfo::SelectServer(const std::vector<std::string>& names) {
    return SelectServerAt(names, Time::GetTimeOfDay());
}

// Draws by weight: each candidate owns a stretch of the numbers below the total as long as its
// usage. Usages 30, 0 and 50 give two candidates with running sums 30 and 80; a draw of 29 picks
// the first and a draw of 30 the second.
std::string ManifestInfo::SelectServerAt(const std::vector<std::string>& names,
                                         Time::Timestamp timeOfDay) {
    struct Candidate {
        ServerItem* server;
        int64_t runningSum;
    };
    std::vector<Candidate> candidates;
    int64_t total = 0;
    auto consider = [&](ServerItem& server) {
        // Servers without usage do not fill a place, so the limit takes the first five usable ones
        // in name order or in the order of `names`. Later ones have no share in the draw.
        if (candidates.size() >= kMaxCandidates)
            return;
        // Bounded so that five weights never pass the generator's range.
        const int32_t usage = std::min(server.UsageAt(timeOfDay), kMaxUsage);
        if (usage <= 0)
            return;
        total += usage;
        // The total already includes this server, so its running sum is the first number past its
        // stretch.
        candidates.push_back({&server, total});
    };
    if (names.empty()) {
        for (auto& [name, server] : servers_)
            consider(server);
    } else {
        for (const std::string& name : names) {
            auto found = servers_.find(name);
            if (found != servers_.end())
                consider(found->second);
        }
    }
    // Without a candidate there is nothing to draw from, and no selection is counted.
    if (total <= 0)
        return std::string();
    const int32_t drawn = random_->Next(static_cast<int32_t>(total));
    for (const Candidate& candidate : candidates) {
        // Sums rise along the list, so the first one above the drawn number marks its owner.
        if (candidate.runningSum > drawn) {
            ++candidate.server->selections;
            return candidate.server->location;
        }
    }
    return std::string();
}

bool ManifestInfo::EnumerateFiles(const std::function<bool(const ManifestFileRecord&)>& callback) {
    for (auto& [inode, file] : files_) {
        if (!file.enabled || file.size == 0)
            continue;
        file.remotePath = file.path + file.remoteName;
        // The callback runs inside the loop over the files, so it must not remove the file being
        // reported.
        if (!callback(ManifestFileRecord{file.localPath, file.remotePath, file.flags, file.size}))
            return false;
    }
    return true;
}

std::vector<ManifestFileRecord> ManifestInfo::ListFiles() {
    std::vector<ManifestFileRecord> records;
    EnumerateFiles([&records](const ManifestFileRecord& record) {
        records.push_back(record);
        return true;
    });
    return records;
}

std::vector<std::string> ManifestInfo::ListLocalPaths() {
    std::vector<std::string> paths;
    for (const auto& [inode, file] : files_) {
        if (file.enabled && file.size > 0)
            paths.push_back(file.localPath);
    }
    return paths;
}

std::vector<std::string> ManifestInfo::ListFolderFiles(const char* folder) {
    std::vector<std::string> names;
    const std::string wanted = FolderForListing(folder);
    if (wanted.empty())
        return names;
    for (const auto& [inode, file] : files_) {
        if (!file.enabled || file.size <= 0)
            continue;
        const size_t split = file.localPath.find_last_of("/\\");
        if (split == std::string::npos)
            continue;
        // The whole folder part has to match, which leaves out files in subfolders:
        // "C:/data/a/x.bin" has the folder "C:/data/a/", not "C:/data/".
        if (String::EqualNoCase(file.localPath.substr(0, split + 1).c_str(), wanted.c_str()))
            names.push_back(file.localPath.substr(split + 1));
    }
    return names;
}

std::vector<std::string> ManifestInfo::ListSubfolders(const char* folder) {
    std::vector<std::string> folders;
    const std::string wanted = FolderForListing(folder);
    if (wanted.empty())
        return folders;
    for (const auto& [inode, file] : files_) {
        // A local path shorter than the folder cannot lie below it.
        if (!file.enabled || file.size == 0 || file.localPath.size() < wanted.size())
            continue;
        // The folder ends with a separator, so "C:/data/" does not match a file in "C:/data2/".
        if (String::CompareNoCaseN(file.localPath.c_str(), wanted.c_str(),
                                   static_cast<int32_t>(wanted.size())) != 0) {
            continue;
        }
        const std::string rest = file.localPath.substr(wanted.size());
        const size_t last = rest.find_last_of("/\\");
        // No separator is left when the file lies directly in the folder, so it adds no subfolder.
        if (last == std::string::npos)
            continue;
        // Only the full relative folder is listed: "a/b/x.bin" gives "a/b/", and "a/" appears only
        // if a file lies directly in it.
        const std::string subfolder = rest.substr(0, last + 1);
        // This comparison is exact, so folders that differ only in letter case are listed
        // separately.
        if (std::find(folders.begin(), folders.end(), subfolder) == folders.end())
            folders.push_back(subfolder);
    }
    return folders;
}

std::string ManifestInfo::GetServerUsage(uint32_t rate) const {
    std::string text = "b," + std::to_string(rate);
    for (const auto& [name, server] : servers_) {
        if (server.selections < 1)
            continue;
        // At rate 1000, an active server "s1" chosen 3 times gives "b,1000,s1,3,1".
        text += "," + name + "," + std::to_string(server.selections) + "," +
                (server.active ? "1" : "0");
    }
    return text;
}

const std::string& ManifestInfo::GetDigestText() {
    // An empty text counts as not built yet, so digests read after an empty result still show up
    // in the next call.
    if (!digestText_.empty())
        return digestText_;
    for (size_t i = 0; i < digests_.size(); ++i) {
        if (i > 0)
            digestText_ += ';';
        for (const uint8_t byte : digests_[i]) {
            // The high half comes first, so the byte 0xA5 is written "A5".
            digestText_ += Hash::HexDigitChar(byte >> 4);
            digestText_ += Hash::HexDigitChar(byte);
        }
    }
    return digestText_;
}

System_Streaming::HttpCallback* ManifestInfo::CancelDownload() {
    // The returned callback is a member of this object and lives no longer than it.
    download_.Cancel();
    return &download_;
}

namespace Manifests {

ManifestItem* CreateItem(ManifestInfo* info, const char* kind, const char* name) {
    // A null object gives a null item, the same answer as for an unknown kind or a refused name.
    return info != nullptr ? info->CreateItem(kind, name) : nullptr;
}

}  // namespace Manifests
}  // namespace Corvalen::Streaming
