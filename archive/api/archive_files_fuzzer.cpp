// libFuzzer target over open, enumerate and read: the input is the host file, held in memory;
// its first byte picks open flags. Every name the enumerators give is opened and read in
// pieces (at most 1 MiB of it), a few names are looked up directly, and small files are loaded
// whole. A file stored as one unit is read only up to 64 MiB of claimed size: its reader holds
// the whole file in memory, as large as its entry says.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "archive/api/archive_enumerators.h"
#include "archive/api/archive_files.h"
#include "archive/api/archive_handles.h"
#include "archive/api/library_state.h"
#include "archive/api/scoped_handles.h"
#include "archive/format/archive_tables.h"
#include "archive/io/base_layers.h"
#include "archive/open/archive_open.h"
#include "core/error/error.h"

namespace {

// Caps the work one input can cause: with full pieces of 65536 bytes, 1 MiB is reached after 16
// reads.
constexpr uint32_t kPiece = 65536;
constexpr int64_t kMostRead = 1 << 20;
constexpr int64_t kLargestSingleUnit = int64_t{64} << 20;
constexpr int32_t kEverything = Corvalen::Kovex::kEnumRecursive | Corvalen::Kovex::kEnumFiles |
                                Corvalen::Kovex::kEnumDirectories;

void ReadSome(HZFILE file) {
    static uint8_t buffer[kPiece];
    int64_t total = 0;
    uint32_t count = 0;
    // Stops on a failed read and also on a read that succeeds with no bytes; without the count
    // test the latter would repeat forever, since total would no longer grow.
    while (total < kMostRead && ZFileReadFile(file, buffer, kPiece, &count) && count > 0)
        total += count;
    // Leaves the place where the sequential loop stopped and asks for a short, unaligned piece, so
    // that a read which does not continue the previous one is tried too.
    ZFileSeekFile(file, 7, 0);
    ZFileReadFile(file, buffer, 100, &count);
}

void OpenAndRead(HZARCHIVE archive, const char* name) {
    Corvalen::Kovex::ScopedFile file;
    if (ZFileOpenFile(archive, name, 0, file.out()) != 0) {
        uint8_t md5[16];
        ZFileGetFileMD5(file.get(), md5);
        // The size test covers single-unit files only. Other files go to ReadSome whatever size
        // they claim, because the loop there sets its own limit.
        const Corvalen::Kovex::BlockEntry& entry = file.get()->record->blockEntry;
        if (!(entry.flags & Corvalen::Kovex::kBlockSingleUnit) ||
            entry.fileSize <= kLargestSingleUnit)
            ReadSome(file.get());
    }
}

void Enumerate(HZARCHIVE archive, int32_t flags) {
    Corvalen::Kovex::Enumerator* enumerator = nullptr;
    if (!ZFileOpenArchiveEnumerator(archive, "", flags, &enumerator))
        return;
    char name[1024];
    // The step limit keeps an input with a very long name list from running on and on. Directories
    // and deleted names are passed over, and a code other than these or a file ends the walk.
    for (int steps = 0; steps < 4096; ++steps) {
        const int code = ZFileArchiveEnumeratorNext(enumerator, name, sizeof name);
        if (code == Corvalen::Kovex::kEnumFile)
            OpenAndRead(archive, name);
        else if (code != Corvalen::Kovex::kEnumDirectory &&
                 code != Corvalen::Kovex::kEnumDeletedName)
            break;
    }
    ZFileCloseArchiveEnumerator(enumerator);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // A function-local static is initialised once per process, so the setting is made on the first
    // input only.
    static const bool once = [] {
        ZFileSetRepairDisabled(true);
        return true;
    }();
    (void)once;
    if (size == 0)
        return 0;
    // Example: 0x0D (bits 0, 2 and 3) asks for the last archive and extended tables and turns
    // attributes off; 0x05 differs only in leaving them on.
    const uint8_t selector = data[0];
    uint32_t flags = 0;
    if (selector & 1)
        flags |= Corvalen::Kovex::kOpenLastArchive;
    if (selector & 2)
        flags |= Corvalen::Kovex::kOpenLoadTables;
    if (selector & 4)
        flags |= Corvalen::Kovex::kOpenExtendedTables;
    // Set in both directions on each non-empty input, so the choice of an earlier input does not
    // carry over.
    ZFileEnableAttributes((selector & 8) == 0);

    System_Kovex::MemoryBuffer buffer{};
    buffer.size = size - 1;
    // Asking for size rather than size - 1 bytes keeps the request above zero when the input is
    // the selector byte alone.
    buffer.data = static_cast<uint8_t*>(std::malloc(size));
    std::memcpy(buffer.data, data + 1, size - 1);
    HZFILE file = System_Kovex::OpenMemoryFile(&buffer);
    Corvalen::Kovex::ScopedArchive archive;
    if (file != nullptr && ZFileOpenArchiveFromFile(file, "fuzz", 0, flags, archive.out())) {
        Enumerate(archive.get(),
                  kEverything | Corvalen::Kovex::kEnumBlockOrder | Corvalen::Kovex::kEnumDeleted);
        Enumerate(archive.get(), kEverything);
        for (const char* name : {"(listfile)", "(attributes)", "a", "dir\\file.txt"}) {
            OpenAndRead(archive.get(), name);
            Corvalen::Kovex::ScopedFile probe;
            if (ZFileOpenFile(archive.get(), name, 0, probe.out()) != 0) {
                const int64_t length = ZFileGetFileSize(probe.get());
                // The probe is let go once the length is known, so the load below opens the name
                // by itself.
                probe.Reset();
                void* loaded = nullptr;
                if (length >= 0 && length <= kMostRead &&
                    ZFileLoadFile(archive.get(), name, &loaded, nullptr, 1, 0))
                    ZFileUnloadFile(loaded);
            }
        }
        ZFileVerifyArchiveTables(archive.get());
        Corvalen::Kovex::ScopedArchive view;
        if (ZFileOpenArchiveView(archive.get(), "dir", 1, view.out())) {
            // Looks up the tail of "dir\\file.txt" from the list above, this time through a view
            // opened on "dir".
            OpenAndRead(view.get(), "file.txt");
            Enumerate(view.get(), kEverything);
        }
    }
    System_Kovex::ReleaseFileHandle(file);
    std::free(buffer.data);
    Corvalen::Error::SetErrorChain(nullptr);
    return 0;
}
