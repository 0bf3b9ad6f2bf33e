// A stand-in for the archive engine in tests: archives are maps of entry names to bytes,
// registered under the path they open from. Every call goes through the same interface as the
// engine's (archive_files.h), so the code under test cannot tell the difference, and the stand-in
// counts what is left open.
//
//     FakeArchiveFiles archives;   // installs itself; the destructor puts back what was before
//     archives.AddArchive(temp / "SetupOSX.zqv", {{"Launcher.db", "deDE"}});
//     ... run the code ...
//     EXPECT_EQ(archives.OpenArchiveCount(), 0);
//
// Names inside an archive are found without regard to case, with "/" and "\" the same, as the
// engine finds them. Handles are small numbers, files and enumerators objects of the stand-in.
//
// Threads: calls are serialised by one lock; the registering calls belong to the test body.
#pragma once

#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "bootstrapper/archive_files/archive_files.h"

namespace Bootstrapper::testing {

// Opening looks up a registered map of entries and records a handle; the other calls resolve that
// handle, or the file or enumerator made from it, in the tables below. Closing removes the record,
// so the sizes of those tables are the leak counts. The public methods take the lock, and the
// private helpers rely on it being held.
class FakeArchiveFiles : public ArchiveFiles {
public:
    using Entries = std::map<std::string, std::string>;

    // Fakes nest like a stack: each remembers the one it replaced, so they must be destroyed in
    // reverse order of construction for the right one to come back.
    FakeArchiveFiles() : previous_(SetArchiveFilesForTesting(this)) {}
    ~FakeArchiveFiles() override {
        SetArchiveFilesForTesting(previous_);
        // files_ holds owning raw pointers, so the states of files left open are freed here.
        for (auto& [file, state] : files_)
            delete state;
    }
    FakeArchiveFiles(const FakeArchiveFiles&) = delete;
    FakeArchiveFiles& operator=(const FakeArchiveFiles&) = delete;

    // `path` opens as an archive holding `entries`.
    void AddArchive(const std::string& path, Entries entries) {
        std::lock_guard<std::mutex> hold(mutex_);
        // Registering a path again replaces its map, and archives already open keep the old one
        // through their shared pointer. Entries added by AddNestedArchive go with the old map, so
        // register the outer archive first.
        archives_[path] = std::make_shared<Entries>(Normalised(entries));
    }
    // The entry `entryName` of the archive at `path`, opened as a file, opens as an archive
    // holding `entries` (OpenArchiveFromFile). The entry is added to that archive when missing.
    void AddNestedArchive(const std::string& path, const std::string& entryName, Entries entries) {
        std::lock_guard<std::mutex> hold(mutex_);
        // Creates the outer archive when the path is new. Otherwise the existing map is changed in
        // place, and handles already open on it see the new entry.
        auto& outer = archives_[path];
        if (!outer)
            outer = std::make_shared<Entries>();
        // emplace leaves an existing entry's bytes alone. The placeholder text is only what a
        // plain read of a newly added entry returns.
        outer->emplace(Key(entryName), "nested archive");
        // The outer path is kept exactly as given while the entry name is normalised;
        // OpenArchiveFromFile has to look up the same pair.
        nested_[{path, Key(entryName)}] = std::make_shared<Entries>(Normalised(entries));
    }

    // Handles, files, loaded buffers and enumerators open now.
    int OpenArchiveCount() const {
        std::lock_guard<std::mutex> hold(mutex_);
        return static_cast<int>(open_.size());
    }
    int OpenFileCount() const {
        std::lock_guard<std::mutex> hold(mutex_);
        return static_cast<int>(files_.size());
    }
    int LoadedBufferCount() const {
        std::lock_guard<std::mutex> hold(mutex_);
        return static_cast<int>(buffers_.size());
    }
    int OpenEnumeratorCount() const {
        std::lock_guard<std::mutex> hold(mutex_);
        return static_cast<int>(enumerators_.size());
    }
    // Successful opens of archives so far (paths, or the name given to OpenArchiveFromFile).
    std::vector<std::string> OpenedArchives() const {
        std::lock_guard<std::mutex> hold(mutex_);
        return opened_;
    }
    // Every path OpenArchive was asked for, in order.
    std::vector<std::string> TriedArchives() const {
        std::lock_guard<std::mutex> hold(mutex_);
        return tried_;
    }

    bool OpenArchive(const char* path, int32_t, uint32_t, HZARCHIVE* out) override {
        std::lock_guard<std::mutex> hold(mutex_);
        if (out != nullptr)
            *out = 0;
        // Recorded before any check, so failed attempts show in TriedArchives too, a null path as
        // "".
        tried_.push_back(path != nullptr ? path : "");
        // Paths are matched exactly, unlike the names inside an archive.
        auto found = path != nullptr ? archives_.find(path) : archives_.end();
        if (found == archives_.end() || out == nullptr)
            return false;
        *out = Register(found->second, path, path);
        return true;
    }
    bool OpenArchiveFromFile(HZFILE file, const char* name, int32_t, uint32_t,
                             HZARCHIVE* out) override {
        std::lock_guard<std::mutex> hold(mutex_);
        if (out != nullptr)
            *out = 0;
        auto state = files_.find(file);
        if (state == files_.end() || out == nullptr)
            return false;
        // The file's own bytes are not looked at: it opens as an archive only if its outer path
        // and entry name were registered as a pair.
        auto nested = nested_.find({state->second->archivePath, state->second->name});
        if (nested == nested_.end())
            return false;
        *out = Register(nested->second, name != nullptr ? name : "", "");
        return true;
    }
    bool CloseArchive(HZARCHIVE archive) override {
        std::lock_guard<std::mutex> hold(mutex_);
        // False for a handle that is unknown or already closed. Files opened from the archive stay
        // open, since each has its own copy of the data.
        return open_.erase(archive) == 1;
    }

    int32_t OpenFile(HZARCHIVE archive, const char* name, uint32_t, HZFILE* out) override {
        std::lock_guard<std::mutex> hold(mutex_);
        if (out != nullptr)
            *out = nullptr;
        const std::string* data = Find(archive, name);
        if (data == nullptr || out == nullptr)
            return 0;
        // Find has succeeded, so the handle is in open_ and the [] adds no empty record. The path
        // and normalised name are kept for a later OpenArchiveFromFile.
        auto* state = new FileState{*data, 0, open_[archive].path, Key(name)};
        // The address of the state serves as the handle. It is looked up in files_ before use, so
        // an unknown handle is refused without being dereferenced.
        HZFILE file = reinterpret_cast<HZFILE>(state);
        files_[file] = state;
        *out = file;
        return 1;
    }
    bool CloseFile(HZFILE file) override {
        std::lock_guard<std::mutex> hold(mutex_);
        auto found = files_.find(file);
        if (found == files_.end())
            return false;
        delete found->second;
        files_.erase(found);
        return true;
    }
    bool ReadFile(HZFILE file, void* buffer, uint32_t length, uint32_t* count) override {
        std::lock_guard<std::mutex> hold(mutex_);
        if (count != nullptr)
            *count = 0;
        auto found = files_.find(file);
        if (found == files_.end() || buffer == nullptr)
            return false;
        FileState& state = *found->second;
        // position never passes the size, so this cannot wrap. With 5 bytes and a length of 3,
        // reads return 3, then 2, then 0, and all three succeed.
        const size_t left = state.data.size() - state.position;
        const size_t n = length < left ? length : left;
        std::memcpy(buffer, state.data.data() + state.position, n);
        state.position += n;
        if (count != nullptr)
            *count = static_cast<uint32_t>(n);
        return true;
    }
    int64_t GetFileSize(HZFILE file) override {
        std::lock_guard<std::mutex> hold(mutex_);
        auto found = files_.find(file);
        // The full size, whatever has been read so far.
        return found == files_.end() ? -1 : static_cast<int64_t>(found->second->data.size());
    }
    bool LoadFile(HZARCHIVE archive, const char* name, void** buffer, uint32_t* size,
                  uint32_t extraBytes, uint32_t) override {
        std::lock_guard<std::mutex> hold(mutex_);
        // Noted before the checks, so Loads also lists requests that fail.
        loads_.push_back({archive, name != nullptr ? name : ""});
        if (buffer == nullptr)
            return false;
        *buffer = nullptr;
        const std::string* data = Find(archive, name);
        if (data == nullptr)
            return false;
        // One byte beyond the requested extra keeps the allocation nonempty for an empty entry and
        // puts a zero after the data even when extraBytes is 0.
        char* bytes = static_cast<char*>(std::malloc(data->size() + extraBytes + 1));
        std::memcpy(bytes, data->data(), data->size());
        std::memset(bytes + data->size(), 0, extraBytes + 1);
        buffers_.insert(bytes);
        *buffer = bytes;
        if (size != nullptr)
            *size = static_cast<uint32_t>(data->size());
        return true;
    }
    bool UnloadFile(void* buffer) override {
        std::lock_guard<std::mutex> hold(mutex_);
        // Only a buffer that LoadFile handed out and that is still loaded gets freed. A foreign
        // pointer or a second unload changes nothing, though the answer is true all the same.
        if (buffers_.erase(buffer) == 1)
            std::free(buffer);
        return true;
    }
    // The (archive, name) pairs LoadFile was asked for, in order.
    std::vector<std::pair<HZARCHIVE, std::string>> Loads() const {
        std::lock_guard<std::mutex> hold(mutex_);
        return loads_;
    }

    bool OpenEnumerator(HZARCHIVE archive, const char* prefix, int32_t flags,
                        ArchiveEnumerator* out) override {
        std::lock_guard<std::mutex> hold(mutex_);
        if (out == nullptr)
            return false;
        *out = nullptr;
        auto found = open_.find(archive);
        // Asking for neither files nor folders is refused, just like an unknown archive.
        if (found == open_.end() ||
            (flags & (Corvalen::Kovex::kEnumFiles | Corvalen::Kovex::kEnumDirectories)) == 0)
            return false;
        std::string start = Key(prefix != nullptr ? prefix : "");
        // The closing separator keeps the prefix to whole folder names: "data" becomes "data\" and
        // does not match "database\x.txt".
        if (!start.empty() && start.back() != '\\')
            start += '\\';
        // The full list is built now, so entries registered later do not appear in this
        // enumeration.
        auto names = std::make_unique<NameList>();
        // Folders have no entries of their own. They are derived from file names, and this set
        // lists each one once however many files it holds.
        std::set<std::string> folders;
        for (const auto& [name, data] : *found->second.entries) {
            if (name.compare(0, start.size(), start) != 0)
                continue;
            const std::string rest = name.substr(start.size());
            // Visits each parent folder of the entry: "a\b\c.txt" gives "a" and then "a\b". The
            // second is deep and is listed only with the recursive flag.
            for (size_t cut = rest.find('\\'); cut != std::string::npos;
                 cut = rest.find('\\', cut + 1)) {
                const std::string folder = rest.substr(0, cut);
                const bool deep = folder.find('\\') != std::string::npos;
                if ((flags & Corvalen::Kovex::kEnumDirectories) &&
                    (!deep || (flags & Corvalen::Kovex::kEnumRecursive)) &&
                    folders.insert(folder).second) {
                    names->items.emplace_back(Corvalen::Kovex::kEnumDirectory, folder);
                }
            }
            // Without the recursive flag a file in a subfolder is left out, though its top folder
            // may have been listed above.
            const bool deep = rest.find('\\') != std::string::npos;
            if ((flags & Corvalen::Kovex::kEnumFiles) &&
                (!deep || (flags & Corvalen::Kovex::kEnumRecursive)))
                names->items.emplace_back(Corvalen::Kovex::kEnumFile, rest);
        }
        // The address must be taken before the move empties `names`. The list itself does not
        // move, so the handle stays good until CloseEnumerator.
        ArchiveEnumerator enumerator = reinterpret_cast<ArchiveEnumerator>(names.get());
        enumerators_[enumerator] = std::move(names);
        *out = enumerator;
        return true;
    }
    int32_t EnumeratorNext(ArchiveEnumerator enumerator, char* buffer, uint32_t size) override {
        std::lock_guard<std::mutex> hold(mutex_);
        auto found = enumerators_.find(enumerator);
        // A closed or unknown enumerator looks the same as one that has run out.
        if (found == enumerators_.end())
            return Corvalen::Kovex::kEnumEnd;
        NameList& names = *found->second;
        if (names.next >= names.items.size())
            return Corvalen::Kovex::kEnumEnd;
        const auto& [code, name] = names.items[names.next];
        // The terminating zero needs room too: a name of 10 characters needs a size of 11. A name
        // that does not fit ends the enumeration, so the next call answers kEnumEnd and the
        // remaining names are lost.
        if (name.size() >= size) {
            names.next = names.items.size();
            return Corvalen::Kovex::kEnumTooLong;
        }
        std::memcpy(buffer, name.c_str(), name.size() + 1);
        ++names.next;
        return code;
    }
    bool CloseEnumerator(ArchiveEnumerator enumerator) override {
        std::lock_guard<std::mutex> hold(mutex_);
        enumerators_.erase(enumerator);
        return true;
    }

private:
    struct OpenArchiveState {
        std::shared_ptr<Entries> entries;
        std::string path;  // "" for a nested archive
    };
    // Holds a copy of the entry's bytes, so reads are unaffected by closing the archive or
    // registering it again.
    struct FileState {
        std::string data;
        size_t position;
        std::string archivePath;
        std::string name;
    };
    struct NameList {
        // Pairs of enumerator code and name relative to the prefix, in the order they are handed
        // out.
        std::vector<std::pair<int32_t, std::string>> items;
        size_t next = 0;
    };

    // The one form in which entry names are stored and looked up: "Ostravel/App.TXT" becomes
    // "ostravel\app.txt". Only ASCII letters are folded. Enumerated names come out in this form,
    // not as they were registered.
    static std::string Key(const std::string& name) {
        std::string key = name;
        for (char& c : key) {
            if (c == '/')
                c = '\\';
            else if (c >= 'A' && c <= 'Z')
                c = static_cast<char>(c - 'A' + 'a');
        }
        return key;
    }
    // Names that differ only in case or slash collapse into one entry, and the last in map order
    // wins: of "A.txt" and "a.txt" the bytes of "a.txt" stay.
    static Entries Normalised(const Entries& entries) {
        Entries keyed;
        for (const auto& [name, data] : entries)
            keyed[Key(name)] = data;
        return keyed;
    }

    // `opened` is what OpenedArchives reports, and `path` is what nested lookups use. They differ
    // for a nested archive, which has a name but an empty path.
    HZARCHIVE Register(std::shared_ptr<Entries> entries, const std::string& opened,
                       const std::string& path) {
        const HZARCHIVE handle = nextHandle_++;
        open_[handle] = {std::move(entries), path};
        opened_.push_back(opened);
        return handle;
    }
    // The result points into the archive's map, so it must be used or copied before the lock is
    // released.
    const std::string* Find(HZARCHIVE archive, const char* name) const {
        auto found = open_.find(archive);
        if (found == open_.end() || name == nullptr)
            return nullptr;
        auto entry = found->second.entries->find(Key(name));
        return entry == found->second.entries->end() ? nullptr : &entry->second;
    }

    ArchiveFiles* previous_;
    // Not recursive: a public method that called another one while holding it would deadlock.
    mutable std::mutex mutex_;
    std::map<std::string, std::shared_ptr<Entries>> archives_;
    std::map<std::pair<std::string, std::string>, std::shared_ptr<Entries>> nested_;
    std::map<HZARCHIVE, OpenArchiveState> open_;
    std::map<HZFILE, FileState*> files_;
    std::set<void*> buffers_;
    std::map<ArchiveEnumerator, std::unique_ptr<NameList>> enumerators_;
    std::vector<std::string> opened_;
    std::vector<std::string> tried_;
    std::vector<std::pair<HZARCHIVE, std::string>> loads_;
    // Starts at 1 because 0 means no archive. Handles are not reused after a close, so a stale one
    // is not mistaken for a newer archive.
    HZARCHIVE nextHandle_ = 1;
};

}  // namespace Bootstrapper::testing
