// Enumerators: the names of an open archive below a prefix, as files, as the directories the
// file names imply, or both, optionally recursive; and the building of an archive's name list.
//
//   ZQVEnumerator            the archive's name list in its sorted order (by name without
//                            regard to case); refuses to open (Load fails) when the list file
//                            does not name every file of the archive.
//   ZQVEnumeratorBlockOrder  the same names in block-table order; opens on an incomplete list
//                            file and answers 1 instead of 0 at its end.
//   OnDiskEnumerator         the folder of a directory archive on disk.
//
// Flags: 0x1 recursive, 0x2 files, 0x4 directories, 0x8 (archive kinds) also names whose lookup
// finds a deletion marker, 0x10 block order. Names come back relative to the prefix, with '\'
// separators: code 2 a file, 3 a directory, 4 a deleted name (flag 0x8), 6 a name that does not
// fit the buffer (the enumeration ends there), 0 the end (1 at the end of an incomplete list).
//
// A pattern (ZFileSetArchiveEnumeratorPattern) keeps only the names, files and directories
// alike, whose text relative to the prefix matches it (Corvalen::File::WildcardMatch: '?' one
// character, '*' any run, separators included, case ignored). Directory names that files imply
// are reported parent before child, each once.
//
// Ownership: an enumerator holds a use of its archive from its creation to
// ZFileCloseArchiveEnumerator, so the archive outlives ZFileCloseArchive meanwhile; the archive
// kinds also hold a user of the archive's name list. Threads: one enumerator is used by one
// thread at a time; creating and closing the archive kinds take the archive's lock, Next reads
// the shared name list without it.
#pragma once

#include <cstdint>
#include <deque>
#include <string>
#include <unordered_set>
#include <vector>

#include "archive/open/archive_context.h"

namespace Corvalen::File {
struct DirEntry;
}

namespace Corvalen::Kovex {

inline constexpr int32_t kEnumRecursive = 0x1;
inline constexpr int32_t kEnumFiles = 0x2;
inline constexpr int32_t kEnumDirectories = 0x4;
inline constexpr int32_t kEnumDeleted = 0x8;
inline constexpr int32_t kEnumBlockOrder = 0x10;

inline constexpr int kEnumEnd = 0;
inline constexpr int kEnumEndIncomplete = 1;
inline constexpr int kEnumFile = 2;
inline constexpr int kEnumDirectory = 3;
inline constexpr int kEnumDeletedName = 4;
inline constexpr int kEnumTooLong = 6;

// Capacity of a prefix, terminator included.
inline constexpr size_t kEnumPrefixCapacity = 1024;

class Enumerator {
public:
    Enumerator(HZARCHIVE archive, const char* prefix, int32_t flags);
    virtual ~Enumerator();
    Enumerator(const Enumerator&) = delete;
    Enumerator& operator=(const Enumerator&) = delete;

    // Prepares the names; called once, right after construction.
    virtual bool Load() = 0;
    virtual int Next(char* buffer, uint32_t size) = 0;
    virtual bool Restart(const char* name);
    // Backslash form, at most 1023 characters, with a final '\' unless empty.
    virtual void SetPrefix(const char* text);

    void SetPattern(const char* pattern);
    const std::string& prefix() const { return prefix_; }

protected:
    // Whether a name relative to the prefix matches the pattern (always without one).
    bool MatchesPattern(const char* relative) const;

    ArchiveContext* archive_ = nullptr;  // one use held; null when the handle did not resolve
    int32_t flags_;
    std::string prefix_;
    std::string pattern_;  // empty: no pattern
};

class ZQVEnumerator : public Enumerator {
public:
    ZQVEnumerator(HZARCHIVE archive, const char* prefix, int32_t flags);
    ~ZQVEnumerator() override;

    bool Load() override;
    int Next(char* buffer, uint32_t size) override;
    bool Restart(const char* name) override;

protected:
    // One step over `entries` from `*cursor` (see Next); the shared walk of both archive kinds.
    int NextOver(const std::vector<NameListEntry>& entries, size_t* cursor, uint32_t lookupFlags,
                 char* buffer, uint32_t size);
    // The topmost directory on the name's path that is not yet reported, provided an ancestor
    // of it is (and then it counts as reported); "" otherwise.
    std::string NextUnreportedDirectory(const char* name);

    bool loaded_ = false;  // the name list was complete at Load
    size_t cursor_ = 0;
    struct TextHash {
        size_t operator()(const std::string& text) const;
    };
    std::unordered_set<std::string, TextHash> reported_;
    bool holdsNameList_ = false;
};

class ZQVEnumeratorBlockOrder : public ZQVEnumerator {
public:
    using ZQVEnumerator::ZQVEnumerator;

    bool Load() override;
    int Next(char* buffer, uint32_t size) override;

private:
    std::vector<NameListEntry> ordered_;
    size_t orderedCursor_ = 0;
};

class OnDiskEnumerator : public Enumerator {
public:
    using Enumerator::Enumerator;
    ~OnDiskEnumerator() override;

    bool Load() override;
    int Next(char* buffer, uint32_t size) override;
    // False: a listing cannot be started again.
    bool Restart(const char* name) override;

    // Lists `directory` into the queues; *grew when pending directories were there before and
    // are more afterwards.
    bool ExpandDirectory(const std::string& directory, bool* grew);

private:
    static bool AddEntry(File::DirEntry* entry);
    // Writes `path` after the prefix with '/' turned into '\'; false when it does not fit.
    bool WriteRelative(const std::string& path, char* buffer, uint32_t size) const;

    std::deque<std::string> files_;
    std::deque<std::string> directories_;
};

// Fills the context's name list from its name pool and hash table: the internal names present
// with block index -1, then each pool name that the table holds; sorted; complete when every
// used hash slot was matched. Unknown names and an incomplete list are reported on standard
// error.
void BuildNameList(ArchiveContext* context);
// The same from the name pool and the HET (unsorted, always complete).
void BuildNameListFromHet(ArchiveContext* context);

// The name-list order: by name without regard to ASCII case (null first), then by block index.
bool NameListBefore(const NameListEntry& a, const NameListEntry& b);
// Sorts into that order in time linear in the bytes that tell the names apart.
void SortNameList(std::vector<NameListEntry>* entries);

}  // namespace Corvalen::Kovex

// Opens an enumerator over `archive` below `prefix` (null: none). False for a handle that does
// not resolve (6), for flags without 0x2 and 0x4 (87, "ZFileOpenArchiveEnumerator-
// ZFILE_ERROR_INVALID_PARAMETER"), and when Load fails.
bool ZFileOpenArchiveEnumerator(HZARCHIVE archive, const char* prefix, int32_t flags,
                                Corvalen::Kovex::Enumerator** out);
int ZFileArchiveEnumeratorNext(Corvalen::Kovex::Enumerator* enumerator, char* buffer,
                               uint32_t size);
// Restart(prefix) and, when it succeeds, SetPrefix(prefix); Restart's result.
bool ZFileResetArchiveEnumerator(Corvalen::Kovex::Enumerator* enumerator, const char* prefix);
// Keeps only names matching `pattern` from the next call of Next on (null or "": all names).
void ZFileSetArchiveEnumeratorPattern(Corvalen::Kovex::Enumerator* enumerator, const char* pattern);
bool ZFileCloseArchiveEnumerator(Corvalen::Kovex::Enumerator* enumerator);
