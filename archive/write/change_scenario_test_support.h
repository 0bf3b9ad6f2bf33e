// The archives and the change that the tests of interrupted changes use: an archive made by the
// writer, and one change of it that touches every part of the archive (a file written in
// pieces, a file removed, one renamed, one replaced), run in the test or in a child process.
#pragma once

#include <string>
#include <vector>

#include "archive/api/archive_files.h"
#include "archive/api/scoped_handles.h"
#include "archive/open/archive_open.h"
#include "archive/testing/archive_test_util.h"
#include "archive/write/archive_changes.h"
#include "archive/write/archive_copy.h"
#include "archive/write/archive_create.h"

namespace Corvalen::Kovex::testing {

struct ScenarioFile {
    std::string name;
    std::string content;
    uint32_t flags;
};

inline std::vector<ScenarioFile> ScenarioFiles() {
    return {
        {"readme.txt", "the archive before the change\n", 0},
        {"data\\table.bin", SampleContent(70000, 11), 0x200},
        {"data\\old.bin", SampleContent(9000, 12), 0x200},
        {"data\\keep.bin", SampleContent(30000, 13), 0x200 | 0x00030000},
    };
}

// The archive of the scenario, version 1 or (with `chunk` above 0) version 3 with chunk MD5s.
inline bool MakeScenarioArchive(const std::string& path, int32_t chunk) {
    ArchiveSettings settings;
    settings.sectorSize = 4096;
    settings.rawChunkSize = chunk;
    HZARCHIVE handle = 0;
    if (!ZFileCreateArchiveBasic(path.c_str(), 0, 0, &handle, &settings))
        return false;
    bool ok = true;
    for (const ScenarioFile& file : ScenarioFiles()) {
        ScopedFile out;
        ok = ok &&
             ZFileCreateFile(handle, file.name.c_str(), static_cast<uint32_t>(file.content.size()),
                             file.flags, out.out()) &&
             ZFileWriteFile(out.get(), file.content.data(),
                            static_cast<uint32_t>(file.content.size()));
    }
    return ZFileCloseArchive(handle) && ok;
}

// What the scenario writes.
inline std::string ScenarioNewContent() {
    return SampleContent(300000, 21);
}

// The change: a new file written in pieces, "data\\old.bin" removed, "readme.txt" renamed to
// "docs\\readme.txt", "data\\table.bin" replaced. True when every step and the close succeeded.
inline bool RunChangeScenario(const std::string& path) {
    HZARCHIVE handle = 0;
    if (!ZFileOpenArchive(path.c_str(), 0, kOpenWritable | kOpenLoadTables, &handle))
        return false;
    bool ok = true;
    const std::string content = ScenarioNewContent();
    {
        ScopedFile out;
        ok = ZFileCreateFile(handle, "new\\big.bin", static_cast<uint32_t>(content.size()), 0x200,
                             out.out());
        for (size_t at = 0; ok && at < content.size(); at += 32768) {
            const size_t count = std::min<size_t>(32768, content.size() - at);
            ok = ZFileWriteFile(out.get(), content.data() + at, static_cast<uint32_t>(count));
        }
        ok = ZFileCloseFile(out.release()) && ok;
    }
    ok = ok && ZFileDeleteFile(handle, "data\\old.bin", 0) == 1;
    {
        ScopedFile source;
        ok = ok && ZFileOpenFile(handle, "readme.txt", 0, source.out()) == 1 &&
             ZFileCopyFile(source.get(), handle, "docs\\readme.txt", 0, 0);
    }
    ok = ok && ZFileDeleteFile(handle, "readme.txt", 0) == 1;
    {
        const std::string replaced = SampleContent(50000, 22);
        ScopedFile out;
        ok = ok &&
             ZFileCreateFile(handle, "data\\table.bin", static_cast<uint32_t>(replaced.size()),
                             0x200 | kFindLooseByName, out.out()) &&
             ZFileWriteFile(out.get(), replaced.data(), static_cast<uint32_t>(replaced.size()));
    }
    return ZFileCloseArchive(handle) && ok;
}

}  // namespace Corvalen::Kovex::testing
