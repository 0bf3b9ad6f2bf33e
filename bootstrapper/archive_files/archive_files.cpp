#include "bootstrapper/archive_files/archive_files.h"

#include <atomic>

#include "archive/api/archive_handles.h"
#include "archive/open/archive_open.h"

namespace Bootstrapper {
namespace {

// The archive engine as it stands: archives open and close through it; its file side and its
// enumerators are not there yet, so those calls find nothing.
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

    int32_t OpenFile(HZARCHIVE, const char*, uint32_t, HZFILE* out) override {
        if (out != nullptr)
            *out = nullptr;
        return 0;
    }
    bool CloseFile(HZFILE) override { return false; }
    bool ReadFile(HZFILE, void*, uint32_t, uint32_t* count) override {
        if (count != nullptr)
            *count = 0;
        return false;
    }
    int64_t GetFileSize(HZFILE) override { return -1; }
    bool LoadFile(HZARCHIVE, const char*, void** buffer, uint32_t*, uint32_t, uint32_t) override {
        if (buffer != nullptr)
            *buffer = nullptr;
        return false;
    }
    bool UnloadFile(void*) override { return true; }

    bool OpenEnumerator(HZARCHIVE, const char*, uint32_t, ArchiveEnumerator* out) override {
        if (out != nullptr)
            *out = nullptr;
        return false;
    }
    int32_t EnumeratorNext(ArchiveEnumerator, char*, uint32_t) override { return kEnumeratorEnd; }
    bool CloseEnumerator(ArchiveEnumerator) override { return true; }
};

EngineArchiveFiles g_engineFiles;
std::atomic<ArchiveFiles*> g_testFiles{nullptr};

}  // namespace

ArchiveFiles& GetArchiveFiles() {
    ArchiveFiles* files = g_testFiles.load(std::memory_order_acquire);
    return files != nullptr ? *files : g_engineFiles;
}

ArchiveFiles* SetArchiveFilesForTesting(ArchiveFiles* files) {
    return g_testFiles.exchange(files, std::memory_order_acq_rel);
}

}  // namespace Bootstrapper
