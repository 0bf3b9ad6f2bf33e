// libFuzzer target over the restore of an interrupted change: the input is a 4-byte length, the
// archive file's bytes of that length and the journal beside it (the rest). Both are written to
// a folder of this process's own; the archive is then opened for writing (which restores it
// from the journal when the journal verifies) and, when that works, its tables are read.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "archive/api/archive_files.h"
#include "archive/api/library_state.h"
#include "archive/api/scoped_handles.h"
#include "archive/format/archive_tables.h"
#include "archive/format/layout.h"
#include "archive/journal/write_journal.h"
#include "archive/open/archive_open.h"
#include "core/error/error.h"

namespace {

const std::string& Folder() {
    static const std::string folder = [] {
        char pattern[] = "/tmp/journal-restore-fuzzer-XXXXXX";
        const char* made = ::mkdtemp(pattern);
        return std::string(made != nullptr ? made : "/tmp");
    }();
    return folder;
}

bool WriteAll(const std::string& path, const uint8_t* data, size_t size) {
    FILE* out = std::fopen(path.c_str(), "wb");
    if (out == nullptr)
        return false;
    const bool written = size == 0 || std::fwrite(data, size, 1, out) == 1;
    return std::fclose(out) == 0 && written;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const bool once = [] {
        ZFileSetRepairDisabled(true);
        return true;
    }();
    (void)once;
    if (size < 4)
        return 0;
    const uint32_t archiveLength = Corvalen::Kovex::LoadLE32(data);
    if (archiveLength > size - 4)
        return 0;
    const std::string archive = Folder() + "/archive.zqv";
    const std::string journal = Corvalen::Kovex::JournalPath(archive.c_str());
    if (!WriteAll(archive, data + 4, archiveLength) ||
        !WriteAll(journal, data + 4 + archiveLength, size - 4 - archiveLength))
        return 0;
    for (uint32_t flags : {Corvalen::Kovex::kOpenLoadTables,
                           Corvalen::Kovex::kOpenLoadTables | Corvalen::Kovex::kOpenWritable}) {
        Corvalen::Kovex::ScopedArchive opened;
        if (ZFileOpenArchive(archive.c_str(), 0, flags, opened.out()))
            ZFileVerifyArchiveTables(opened.get());
    }
    ::unlink(journal.c_str());
    ::unlink(archive.c_str());
    Corvalen::Error::SetErrorChain(nullptr);
    return 0;
}
