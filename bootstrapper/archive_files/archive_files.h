// The engine's road into the archive engine: opening and closing archives, opening, reading and
// loading the files inside them, and listing their names. Every call the Locator and the
// game-locale detectors make on an archive goes through the ArchiveFiles in use, so that tests
// can stand archives of their own in for real ones (archive_files_test_support.h).
//
// The built-in ArchiveFiles passes each call to the archive engine function of the same name
// (ZFileOpenArchive, ZFileOpenFile, ...).
//
// Ownership follows the engine's: a handle from OpenArchive / OpenArchiveFromFile is closed with
// CloseArchive, a file from OpenFile with CloseFile, a buffer from LoadFile freed with
// UnloadFile, an enumerator closed with CloseEnumerator, each by whoever opened it.
//
// Threads: any thread may call the functions (the engine's own rules for one handle apply).
// Installing another ArchiveFiles is not synchronised: do it while no other thread uses archives.
#pragma once

#include <cstdint>

#include "archive/api/archive_enumerators.h"
#include "archive/api/scoped_handles.h"
#include "archive/open/archive_context.h"

namespace Bootstrapper {

using ArchiveEnumerator = Corvalen::Kovex::Enumerator*;

class ArchiveFiles {
public:
    virtual ~ArchiveFiles() = default;

    // *out is 0 first and the handle on success.
    virtual bool OpenArchive(const char* path, int32_t priority, uint32_t openFlags,
                             HZARCHIVE* out) = 0;
    // An archive over a file opened in another archive; the file stays the caller's.
    virtual bool OpenArchiveFromFile(HZFILE file, const char* name, int32_t priority,
                                     uint32_t openFlags, HZARCHIVE* out) = 0;
    virtual bool CloseArchive(HZARCHIVE archive) = 0;

    // 0 failure (*out null), 1 opened from an archive, 2 opened as a loose file.
    virtual int32_t OpenFile(HZARCHIVE archive, const char* name, uint32_t flags, HZFILE* out) = 0;
    virtual bool CloseFile(HZFILE file) = 0;
    // Up to `length` bytes at the file's position; *count (when given) receives the bytes read.
    virtual bool ReadFile(HZFILE file, void* buffer, uint32_t length, uint32_t* count) = 0;
    // -1 when the size cannot be had.
    virtual int64_t GetFileSize(HZFILE file) = 0;
    // The whole file in a new buffer of size + `extraBytes` bytes, the extra ones zero; *size
    // (when given) receives the file's size. *buffer is null on failure.
    virtual bool LoadFile(HZARCHIVE archive, const char* name, void** buffer, uint32_t* size,
                          uint32_t extraBytes, uint32_t flags) = 0;
    virtual bool UnloadFile(void* buffer) = 0;

    // Names below `prefix` ("" or null for all), with the engine's enumerator flags
    // (Corvalen::Kovex::kEnumFiles, ...); *out is null on failure.
    virtual bool OpenEnumerator(HZARCHIVE archive, const char* prefix, int32_t flags,
                                ArchiveEnumerator* out) = 0;
    // One of the engine's enumerator codes (Corvalen::Kovex::kEnumFile, ...); a name answered as
    // file or folder is in `buffer`.
    virtual int32_t EnumeratorNext(ArchiveEnumerator enumerator, char* buffer, uint32_t size) = 0;
    virtual bool CloseEnumerator(ArchiveEnumerator enumerator) = 0;
};

// The ArchiveFiles in use: the built-in one unless a test installed another.
ArchiveFiles& GetArchiveFiles();
// Test seam: `files` (not owned; it must outlive its use) replaces the one in use; null puts the
// built-in one back. Returns the one installed before (null for the built-in one).
ArchiveFiles* SetArchiveFilesForTesting(ArchiveFiles* files);

// Scoped owners (archive/api/scoped_handles.h) that close what they hold through
// GetArchiveFiles() when they go.
struct CloseThroughArchiveFiles {
    bool operator()(HZARCHIVE archive) const { return GetArchiveFiles().CloseArchive(archive); }
    bool operator()(HZFILE file) const { return GetArchiveFiles().CloseFile(file); }
};
using ScopedArchive = Corvalen::Kovex::ScopedHandle<HZARCHIVE, CloseThroughArchiveFiles>;
using ScopedArchiveFile = Corvalen::Kovex::ScopedHandle<HZFILE, CloseThroughArchiveFiles>;

}  // namespace Bootstrapper
