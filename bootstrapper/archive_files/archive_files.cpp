/*
 * Routes archive calls either to the archive engine or to a replacement installed by a test.
 * GetArchiveFiles makes that choice anew on each call from one atomic pointer, and the forwarding
 * class adds no state or checks of its own, so results and failures are the engine's.
 */
#include "bootstrapper/archive_files/archive_files.h"

#include <atomic>

#include "archive/api/archive_enumerators.h"
#include "archive/api/archive_files.h"
#include "archive/api/archive_handles.h"
#include "archive/open/archive_open.h"

namespace Bootstrapper {
namespace {

// Each call is the archive engine's function of the same name.
class EngineArchiveFiles final : public ArchiveFiles {
public:
    bool OpenArchive(const char* path, int32_t priority, uint32_t openFlags,
                     HZARCHIVE* out) override {
        return ZFileOpenArchive(path, priority, openFlags, out);
    }
    bool OpenArchiveFromFile(HZFILE file, const char* name, int32_t priority, uint32_t openFlags,
                             HZARCHIVE* out) override {
        return ZFileOpenArchiveFromFile(file, name, priority, openFlags, out);
    }
    bool CloseArchive(HZARCHIVE archive) override { return ZFileCloseArchive(archive); }

    int32_t OpenFile(HZARCHIVE archive, const char* name, uint32_t flags, HZFILE* out) override {
        return ZFileOpenFile(archive, name, flags, out);
    }
    bool CloseFile(HZFILE file) override { return ZFileCloseFile(file); }
    bool ReadFile(HZFILE file, void* buffer, uint32_t length, uint32_t* count) override {
        return ZFileReadFile(file, buffer, length, count);
    }
    int64_t GetFileSize(HZFILE file) override { return ZFileGetFileSize(file); }
    bool LoadFile(HZARCHIVE archive, const char* name, void** buffer, uint32_t* size,
                  uint32_t extraBytes, uint32_t flags) override {
        return ZFileLoadFile(archive, name, buffer, size, extraBytes, flags);
    }
    bool UnloadFile(void* buffer) override { return ZFileUnloadFile(buffer); }

    bool OpenEnumerator(HZARCHIVE archive, const char* prefix, int32_t flags,
                        ArchiveEnumerator* out) override {
        return ZFileOpenArchiveEnumerator(archive, prefix, flags, out);
    }
    int32_t EnumeratorNext(ArchiveEnumerator enumerator, char* buffer, uint32_t size) override {
        return ZFileArchiveEnumeratorNext(enumerator, buffer, size);
    }
    bool CloseEnumerator(ArchiveEnumerator enumerator) override {
        return ZFileCloseArchiveEnumerator(enumerator);
    }
};

EngineArchiveFiles g_engineFiles;
// Null stands for the built-in one, so there is nothing to install at startup.
std::atomic<ArchiveFiles*> g_testFiles{nullptr};

}  // namespace

// A reference kept across an install still leads to the earlier object. The scoped owners ask
// again when they close, so a handle should be closed before the files it came from are swapped
// out. The acquire load pairs with the exchange below: what the installing thread wrote before it
// is visible here.
ArchiveFiles& GetArchiveFiles() {
    ArchiveFiles* files = g_testFiles.load(std::memory_order_acquire);
    return files != nullptr ? *files : g_engineFiles;
}

// Swapping and reading the old value are one step, so the result can be passed back later to undo
// the install. Installing A and then B returns null and then A.
ArchiveFiles* SetArchiveFilesForTesting(ArchiveFiles* files) {
    return g_testFiles.exchange(files, std::memory_order_acq_rel);
}

}  // namespace Bootstrapper
