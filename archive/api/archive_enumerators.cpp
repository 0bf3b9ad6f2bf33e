// The three enumerators and their API (see archive_enumerators.h).
#include "archive/api/archive_enumerators.h"

#include <strings.h>

#include <algorithm>
#include <cstring>
#include <mutex>

#include "archive/api/archive_errors.h"
#include "archive/api/archive_files.h"
#include "archive/api/archive_handles.h"
#include "archive/format/archive_tables.h"
#include "core/file/file_api.h"
#include "core/file/file_types.h"
#include "core/file/path_forms.h"
#include "core/hash/fnv.h"
#include "core/string/path.h"

namespace Corvalen::Kovex {
namespace {

// The block index of -1 that marks internal names in the name list; such entries are never
// reported.
constexpr uint32_t kInternalIndex = 0xFFFFFFFF;

// Writes `text` into the buffer when it fits (its length below `size`).
bool WriteName(const char* text, size_t length, char* buffer, uint32_t size) {
    // Equality fails too, since the terminator needs a byte: two characters do not fit a size of
    // 2, and a size of 0 refuses even "".
    if (length >= size)
        return false;
    std::memcpy(buffer, text, length);
    buffer[length] = '\0';
    return true;
}

// `text` without its last character ("" stays "").
std::string WithoutLast(const char* text) {
    // Turns a prefix into the form in which directories are recorded: "A\B\" becomes "A\B".
    const size_t length = text != nullptr ? std::strlen(text) : 0;
    return length > 0 ? std::string(text, length - 1) : std::string();
}

}  // namespace

// --- Enumerator ----------------------------------------------------------------------------

Enumerator::Enumerator(HZARCHIVE archive, const char* prefix, int32_t flags) : flags_(flags) {
    // This use is given back in the destructor. A handle that does not resolve leaves null, which
    // the archive kinds test before touching the list.
    archive_ = GetArchivePtr(archive, true);
    // The qualified name says what happens anyway: during a base constructor a virtual call does
    // not reach a derived override.
    Enumerator::SetPrefix(prefix);
}

Enumerator::~Enumerator() {
    if (archive_ != nullptr)
        ReleaseArchivePtr(archive_);
}

// The default is a refusal, and ZFileResetArchiveEnumerator then leaves the prefix as it was.
bool Enumerator::Restart(const char*) {
    return false;
}

void Enumerator::SetPrefix(const char* text) {
    prefix_.clear();
    if (text == nullptr)
        return;
    for (size_t i = 0; i + 1 < kEnumPrefixCapacity && text[i] != '\0'; ++i)
        prefix_.push_back(text[i] == '/' ? '\\' : text[i]);
    // An empty prefix stays empty, because a lone '\' would match no ordinary name.
    if (!prefix_.empty() && prefix_.back() != '\\') {
        // The added '\' and the terminator both need room: 1500 characters are cut to 1023 by the
        // loop and to 1022 here, so the result is 1023 long.
        if (prefix_.size() > kEnumPrefixCapacity - 2)
            prefix_.resize(kEnumPrefixCapacity - 2);
        prefix_.push_back('\\');
    }
}

void Enumerator::SetPattern(const char* pattern) {
    pattern_ = pattern != nullptr ? pattern : "";
}

bool Enumerator::MatchesPattern(const char* relative) const {
    // The empty pattern is tested first, so it accepts every name whatever WildcardMatch would
    // answer for it.
    return pattern_.empty() || File::WildcardMatch(relative, pattern_.c_str());
}

// --- ZQVEnumerator -------------------------------------------------------------------------

size_t ZQVEnumerator::TextHash::operator()(const std::string& text) const {
    // Hashes the exact bytes, case included, in step with the equality the set uses.
    return Hash::FNV1a32Buffer(text.data(), static_cast<uint32_t>(text.size()));
}

ZQVEnumerator::ZQVEnumerator(HZARCHIVE archive, const char* prefix, int32_t flags)
    : Enumerator(archive, prefix, flags), reported_(8) {
    reported_.max_load_factor(1.0f);
    // A directory is reported only beneath one that is in the set, so the prefix's own directory
    // has to be there from the start: "A\" stores "A", and "A\B" can follow. An empty prefix
    // stores "", which the upward walk never looks up, so no directories are reported for it.
    reported_.insert(WithoutLast(prefix_.c_str()));
}

ZQVEnumerator::~ZQVEnumerator() {
    // This body runs before the base destructor gives back the archive, so the lock and the list
    // still exist. Without a Load there is no list user to release.
    if (archive_ != nullptr && holdsNameList_) {
        std::lock_guard<Lock::Mutex> guard(archive_->lock);
        ReleaseNameList(archive_);
    }
}

bool ZQVEnumerator::Load() {
    if (archive_ == nullptr)
        return false;
    std::lock_guard<Lock::Mutex> guard(archive_->lock);
    // The answer tells whether the list is complete. The user counts as held either way, so that
    // deleting the enumerator after a failed Load still releases it.
    loaded_ = AcquireNameList(archive_);
    holdsNameList_ = true;
    cursor_ = 0;
    return loaded_;
}

bool ZQVEnumerator::Restart(const char* name) {
    reported_.clear();
    cursor_ = 0;
    reported_.insert(WithoutLast(name));
    return true;
}

// Climbs from the deepest directory, remembering the last unreported one, until it meets a
// reported ancestor. With "A" reported, "A\B\C\f" passes "A\B\C" and "A\B", finds "A" and returns
// "A\B"; the next call returns "A\B\C", and the one after that "", as the deepest directory is
// then reported itself.
std::string ZQVEnumerator::NextUnreportedDirectory(const char* name) {
    const char* last = std::strrchr(name, '\\');
    if (last == nullptr)
        return std::string();
    size_t p = static_cast<size_t>(last - name);
    std::string candidate;
    for (;;) {
        std::string current(name, p);
        // The top was passed without meeting a reported ancestor, so the candidate is dropped and
        // not recorded.
        if (current.empty())
            return std::string();
        if (reported_.find(current) == reported_.end()) {
            candidate = std::move(current);
            const char* previous = nullptr;
            // Finds the separator before position p; without one p becomes 0, and the next round
            // ends the climb.
            for (size_t i = 0; i < p; ++i) {
                if (name[i] == '\\')
                    previous = name + i;
            }
            p = previous != nullptr ? static_cast<size_t>(previous - name) : 0;
            continue;
        }
        // Recorded before the caller applies its pattern, so a directory the pattern refuses is
        // not offered again and the caller's loop moves on.
        if (!candidate.empty())
            reported_.insert(candidate);
        return candidate;
    }
}

// For each entry the directories come first and the file last, one result per call. With "A"
// reported, "A\B\y" below "A\" gives directory "B", then file "B\y", and only then does the cursor
// advance.
int ZQVEnumerator::NextOver(const std::vector<NameListEntry>& entries, size_t* cursor,
                            uint32_t lookupFlags, char* buffer, uint32_t size) {
    const size_t skip = prefix_.size();
    while (*cursor < entries.size()) {
        const NameListEntry& entry = entries[*cursor];
        const char* name = entry.name;
        // The prefix is compared without regard to case, and its final '\' keeps "AB\x" out of the
        // prefix "A\".
        if (entry.blockIndex == kInternalIndex || name == nullptr ||
            (skip > 0 && strncasecmp(name, prefix_.c_str(), skip) != 0)) {
            ++*cursor;
            continue;
        }
        if (flags_ & kEnumDirectories) {
            const std::string directory = NextUnreportedDirectory(name);
            if (!directory.empty()) {
                // The minimum keeps the pointer inside the text if the directory is shorter than
                // the prefix.
                const char* relative = directory.c_str() + std::min(skip, directory.size());
                const size_t length = std::strlen(relative);
                if (length >= size) {
                    *cursor = entries.size();
                    // With the cursor at the end, the next call answers the end code instead of
                    // trying this name again.
                    return kEnumTooLong;
                }
                // A directory more than one level down means that the file lies deeper still, so
                // the whole name can be passed over.
                if (!(flags_ & kEnumRecursive) && std::strchr(relative, '\\') != nullptr) {
                    ++*cursor;
                    continue;
                }
                // The same name is looked at again: the next call reports the next directory
                // down, until its directories are all reported.
                if (!MatchesPattern(relative))
                    continue;
                // The length was checked above, so this write cannot fail.
                WriteName(relative, length, buffer, size);
                return kEnumDirectory;
            }
        }
        if (flags_ & (kEnumFiles | kEnumDeleted)) {
            const char* relative = name + skip;
            // Depth and pattern are tested before the lookup, which spares the lookup for names
            // that are left out anyway.
            if ((!(flags_ & kEnumRecursive) && std::strchr(relative, '\\') != nullptr) ||
                !MatchesPattern(relative)) {
                ++*cursor;
                continue;
            }
            // The lookup needs the full name, not the part after the prefix. Only a deletion
            // marker changes the outcome; with any other answer the name is reported as a file.
            const int found = GetFileBlockEntry(archive_->handle, name, nullptr, lookupFlags,
                                                nullptr, nullptr, nullptr, nullptr, -1);
            int code = kEnumFile;
            if (found == kLookupDeleted) {
                if (!(flags_ & kEnumDeleted)) {
                    ++*cursor;
                    continue;
                }
                code = kEnumDeletedName;
            }
            if (!WriteName(relative, std::strlen(relative), buffer, size)) {
                *cursor = entries.size();
                return kEnumTooLong;
            }
            ++*cursor;
            return code;
        }
        ++*cursor;
    }
    // An incomplete list gets this far only in block order when opened through
    // ZFileOpenArchiveEnumerator, since name order fails in Load.
    return loaded_ ? kEnumEnd : kEnumEndIncomplete;
}

int ZQVEnumerator::Next(char* buffer, uint32_t size) {
    if (archive_ == nullptr)
        return kEnumEnd;
    // Walks the archive's shared list in place; the user taken in Load is what holds it.
    return NextOver(archive_->nameList, &cursor_, kFindAnyArchive, buffer, size);
}

// --- ZQVEnumeratorBlockOrder ---------------------------------------------------------------

bool ZQVEnumeratorBlockOrder::Load() {
    if (archive_ == nullptr)
        return false;
    std::lock_guard<Lock::Mutex> guard(archive_->lock);
    loaded_ = AcquireNameList(archive_);
    holdsNameList_ = true;
    // Sorts a copy, because the shared list has to keep its own order for the other enumerators.
    ordered_.clear();
    for (const NameListEntry& entry : archive_->nameList) {
        if (entry.blockIndex != kInternalIndex)
            ordered_.push_back(entry);
    }
    // Stable, so entries with the same block index keep the order they had in the shared list.
    std::stable_sort(
        ordered_.begin(), ordered_.end(),
        [](const NameListEntry& a, const NameListEntry& b) { return a.blockIndex < b.blockIndex; });
    orderedCursor_ = 0;
    // An incomplete list is no failure here; loaded_ carries it to the end code.
    return true;
}

int ZQVEnumeratorBlockOrder::Next(char* buffer, uint32_t size) {
    if (archive_ == nullptr)
        return kEnumEnd;
    // Without flag 0x10: a name whose archive is being closed or excluded from search counts as
    // found nowhere, and is reported as a file.
    return NextOver(ordered_, &orderedCursor_, 0, buffer, size);
}

// --- OnDiskEnumerator ----------------------------------------------------------------------

OnDiskEnumerator::~OnDiskEnumerator() = default;

// Callback of ProcessDirFast, static, so the enumerator travels in userData. Directory and name
// are joined without a separator, which is why the listings are asked for with a trailing one.
bool OnDiskEnumerator::AddEntry(File::DirEntry* entry) {
    auto* self = static_cast<OnDiskEnumerator*>(entry->userData);
    std::string path = entry->directory != nullptr ? entry->directory : "";
    path += entry->name != nullptr ? entry->name : "";
    if (entry->isDirectory)
        self->directories_.push_back(std::move(path));
    else
        self->files_.push_back(std::move(path));
    return true;
}

// Lists the prefix's own level only; deeper folders are listed by Next when their turn comes.
bool OnDiskEnumerator::Load() {
    if (File::GetFileType(prefix_.c_str()) != File::FILE_TYPE_DIRECTORY)
        return false;
    return File::ProcessDirFast(prefix_.c_str(), this, &AddEntry, 1);
}

bool OnDiskEnumerator::Restart(const char*) {
    return false;
}

bool OnDiskEnumerator::ExpandDirectory(const std::string& directory, bool* grew) {
    const size_t before = directories_.size();
    const std::string listed = directory + "/";
    const bool ok = File::ProcessDirFast(listed.c_str(), this, &AddEntry, 1);
    if (grew != nullptr)
        *grew = before > 0 && directories_.size() > before;
    return ok;
}

bool OnDiskEnumerator::WriteRelative(const std::string& path, char* buffer, uint32_t size) const {
    // Cuts by length without comparing: with the prefix "r\", the path "r\y/z" is written as
    // "y\z".
    const size_t skip = std::min(prefix_.size(), path.size());
    const size_t length = path.size() - skip;
    if (length >= size)
        return false;
    for (size_t i = 0; i < length; ++i) {
        const char c = path[skip + i];
        buffer[i] = c == '/' ? '\\' : c;
    }
    buffer[length] = '\0';
    return true;
}

int OnDiskEnumerator::Next(char* buffer, uint32_t size) {
    for (;;) {
        // Waiting files go before the next directory, so a folder's files directly follow the
        // folder itself.
        if (!files_.empty()) {
            const std::string file = std::move(files_.front());
            files_.pop_front();
            // Unwanted files are still taken off the queue, otherwise a walk for directories alone
            // would never get past them.
            if (!(flags_ & kEnumFiles))
                continue;
            const size_t skip = std::min(prefix_.size(), file.size());
            std::string relative = file.substr(skip);
            std::replace(relative.begin(), relative.end(), '/', '\\');
            if (!MatchesPattern(relative.c_str()))
                continue;
            if (!WriteRelative(file, buffer, size)) {
                // Empty queues make the next call answer kEnumEnd.
                files_.clear();
                directories_.clear();
                return kEnumTooLong;
            }
            return kEnumFile;
        }
        if (directories_.empty())
            return kEnumEnd;
        const std::string directory = directories_.front();
        const size_t before = directories_.size();
        // Listed even when the directory is not reported, since a pattern that refuses a folder
        // may still match what lies in it. Without the recursive flag its contents are never
        // queued.
        if (flags_ & kEnumRecursive) {
            const std::string listed = directory + "/";
            File::ProcessDirFast(listed.c_str(), this, &AddEntry, 1);
        }
        bool report = false;
        if (flags_ & kEnumDirectories) {
            const size_t skip = std::min(prefix_.size(), directory.size());
            std::string relative = directory.substr(skip);
            std::replace(relative.begin(), relative.end(), '/', '\\');
            report = MatchesPattern(relative.c_str());
            if (report && !WriteRelative(directory, buffer, size)) {
                files_.clear();
                directories_.clear();
                return kEnumTooLong;
            }
        }
        directories_.pop_front();
        // One directory was removed, so the old size is reached only if the listing added some.
        // With y and x waiting and z inside y, the size goes 2, 3, 2, and x and y/z are put in
        // byte order.
        if (directories_.size() >= before)
            std::sort(directories_.begin(), directories_.end());
        if (report)
            return kEnumDirectory;
    }
}

}  // namespace Corvalen::Kovex

using namespace Corvalen::Kovex;

bool ZFileOpenArchiveEnumerator(HZARCHIVE archive, const char* prefix, int32_t flags,
                                Enumerator** out) {
    if (out == nullptr)
        return false;
    *out = nullptr;
    ArchiveContext* context = GetArchivePtr(archive, true);
    if (context == nullptr)
        return false;
    char fullPrefix[kEnumPrefixCapacity];
    // The view's sub path goes in front of the prefix, so the caller's prefix is taken relative to
    // the view.
    Corvalen::File::CombinePath(fullPrefix, sizeof fullPrefix, context->viewSubPath.c_str(),
                                prefix != nullptr ? prefix : "");
    // A view is opened through its parent with the combined prefix, repeatedly if the parent is a
    // view too. The parent handle is read before the context is released.
    if (context->IsView()) {
        const HZARCHIVE parent = context->parent;
        ReleaseArchivePtr(context);
        return ZFileOpenArchiveEnumerator(parent, fullPrefix, flags, out);
    }
    // Checked once the views are resolved; the deleted flag alone is not enough.
    if (!(flags & (kEnumFiles | kEnumDirectories))) {
        ReleaseArchivePtr(context);
        FailArchive(ZFILE_ERROR_INVALID_PARAMETER,
                    "ZFileOpenArchiveEnumerator- ZFILE_ERROR_INVALID_PARAMETER");
        return false;
    }
    Enumerator* enumerator;
    // No stream means a directory archive on disk, where the block-order flag has no effect.
    if (context->stream != nullptr) {
        if (flags & kEnumBlockOrder)
            enumerator = new ZQVEnumeratorBlockOrder(archive, fullPrefix, flags);
        else
            enumerator = new ZQVEnumerator(archive, fullPrefix, flags);
    } else {
        enumerator = new OnDiskEnumerator(archive, fullPrefix, flags);
    }
    // The enumerator took its own use in its constructor, so this one can go before Load.
    ReleaseArchivePtr(context);
    if (!enumerator->Load()) {
        delete enumerator;
        return false;
    }
    *out = enumerator;
    return true;
}

int ZFileArchiveEnumeratorNext(Enumerator* enumerator, char* buffer, uint32_t size) {
    if (enumerator == nullptr)
        return kEnumEnd;
    return enumerator->Next(buffer, size);
}

bool ZFileResetArchiveEnumerator(Enumerator* enumerator, const char* prefix) {
    // Restart comes first so that an enumerator which refuses keeps its prefix. A pattern set
    // earlier survives the reset.
    if (enumerator == nullptr || !enumerator->Restart(prefix))
        return false;
    enumerator->SetPrefix(prefix);
    return true;
}

void ZFileSetArchiveEnumeratorPattern(Enumerator* enumerator, const char* pattern) {
    if (enumerator != nullptr)
        enumerator->SetPattern(pattern);
}

bool ZFileCloseArchiveEnumerator(Enumerator* enumerator) {
    // The virtual destructor releases what each kind holds; deleting null does nothing, so null
    // also answers true.
    delete enumerator;
    return true;
}
