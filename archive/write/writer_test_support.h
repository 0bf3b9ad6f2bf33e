// Helpers for the tests of archive writing: creating archives into a temporary folder, adding
// files through the file API, reading them back, and the archive's bytes on disk.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "archive/api/archive_files.h"
#include "archive/api/scoped_handles.h"
#include "archive/format/archive_tables.h"
#include "archive/format/table_test_support.h"
#include "archive/write/archive_create.h"
#include "testing/file_contents.h"

namespace Corvalen::Kovex::testing {

// A file to put into an archive.
struct NewFile {
    std::string name;
    std::string content;
    uint32_t flags = 0;  // block flags given to ZFileCreateFile (0: stored as it is)
};

class WriterTest : public TablesTest {
protected:
    std::string PathOf(const std::string& name = "new.zqv") const { return folder_ / name; }

    // A new archive at `name` with `settings` (null: ZFileCreateArchiveBasic's defaults).
    HZARCHIVE Create(const std::string& name = "new.zqv", const ArchiveSettings* settings = nullptr,
                     int32_t userDataSize = 0) {
        HZARCHIVE handle = 0;
        EXPECT_TRUE(
            ZFileCreateArchiveBasic(PathOf(name).c_str(), 0, userDataSize, &handle, settings))
            << NewestMessage();
        return handle;
    }

    // Creates and writes `file` in one write; false when any step failed.
    static bool Add(HZARCHIVE archive, const NewFile& file, uint32_t extraFlags = 0) {
        ScopedFile out;
        if (!ZFileCreateFile(archive, file.name.c_str(), static_cast<uint32_t>(file.content.size()),
                             file.flags | extraFlags, out.out()))
            return false;
        return file.content.empty() || ZFileWriteFile(out.get(), file.content.data(),
                                                      static_cast<uint32_t>(file.content.size()));
    }

    // The same in pieces of `piece` bytes.
    static bool AddInPieces(HZARCHIVE archive, const NewFile& file, size_t piece) {
        ScopedFile out;
        if (!ZFileCreateFile(archive, file.name.c_str(), static_cast<uint32_t>(file.content.size()),
                             file.flags, out.out()))
            return false;
        for (size_t at = 0; at < file.content.size(); at += piece) {
            const size_t count = std::min(piece, file.content.size() - at);
            if (!ZFileWriteFile(out.get(), file.content.data() + at, static_cast<uint32_t>(count)))
                return false;
        }
        return true;
    }

    // Opens the archive at `name` (0 on failure).
    HZARCHIVE Reopen(const std::string& name = "new.zqv", uint32_t flags = kOpenLoadTables) {
        HZARCHIVE handle = 0;
        ZFileOpenArchive(PathOf(name).c_str(), 0, flags, &handle);
        return handle;
    }

    // Every file back through a fresh open with `flags`, compared with what was written.
    void ExpectFiles(const std::string& name, const std::vector<NewFile>& files,
                     uint32_t flags = kOpenLoadTables) {
        const HZARCHIVE handle = Reopen(name, flags);
        ASSERT_NE(handle, 0u) << NewestMessage();
        for (const NewFile& file : files) {
            SCOPED_TRACE(file.name);
            EXPECT_EQ(ReadFile(handle, file.name), file.content);
        }
        EXPECT_TRUE(ZFileVerifyArchiveTables(handle)) << name;
        EXPECT_TRUE(ZFileCloseArchive(handle));
    }

    std::string Bytes(const std::string& name = "new.zqv") const {
        return ostv::testing::ReadFile(PathOf(name));
    }
};

}  // namespace Corvalen::Kovex::testing
