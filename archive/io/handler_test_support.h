// A fixture for the IO handler tests: writes a built archive into the test's folder, opens it
// (its tables are not loaded: files are opened from the builder's block entries, the way the
// archive read layer's own tests do) and opens and reads its files through the archive read
// layer.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "archive/api/archive_handles.h"
#include "archive/api/scoped_handles.h"
#include "archive/builder/archive_builder.h"
#include "archive/io/archive_file_record.h"
#include "archive/io/io_handler.h"
#include "archive/io/io_stack.h"
#include "archive/open/archive_open.h"
#include "archive/testing/archive_test_util.h"
#include "testing/file_contents.h"
#include "testing/temp_folder.h"

namespace System_Kovex::testing {

// `count` bytes at `offset` through the file's stack; `out` receives what was read (nothing on
// failure).
inline bool ReadAt(HZFILE file, int64_t offset, uint32_t count, std::string* out) {
    out->assign(count, '\0');
    IORequest request{};
    request.op = IO_OP_READ;
    request.file = file->record;
    request.offset = offset;
    request.buffer = out->data();
    request.count = count;
    const bool ok = RunFileOperation(&request);
    out->resize(ok ? request.count : 0);
    return ok;
}

class HandlerTest : public Corvalen::Kovex::testing::ArchiveTest {
protected:
    void TearDown() override {
        CloseArchive();
        ArchiveTest::TearDown();
    }

    // Writes `built` as "<name>" and opens it with `openFlags`; fails the test when it does not
    // open.
    void OpenBuilt(const Corvalen::Kovex::testing::BuiltArchive& built, uint32_t openFlags = 0,
                   const std::string& name = "handlers.zqv") {
        CloseArchive();
        built_ = built;
        path_ = folder_ / name;
        ASSERT_TRUE(ostv::testing::WriteFile(path_, built_.bytes));
        ASSERT_TRUE(ZFileOpenArchive(path_.c_str(), 0, openFlags, archive_.out()))
            << Corvalen::Kovex::testing::NewestMessage();
        context_ = Corvalen::Kovex::GetArchivePtr(archive_.get(), false);
        ASSERT_NE(context_, nullptr);
    }

    void CloseArchive() {
        archive_.Reset();
        context_ = nullptr;
    }

    // Opens built file `index` by its block entry (or `entry` when given) under its own name
    // (or `name`); null when the open fails.
    HZFILE OpenFile(size_t index, uint32_t fileOpenFlags = 0,
                    const Corvalen::Kovex::BlockEntry* entry = nullptr,
                    const char* name = nullptr) {
        const Corvalen::Kovex::BlockEntry use = entry != nullptr ? *entry : built_.EntryOf(index);
        const std::string fileName = name != nullptr ? name : built_.files[index].name;
        IOFileRecord* record = AllocateArchiveFileRecord(context_, archive_.get(), fileName.c_str(),
                                                         use, fileOpenFlags);
        return OpenArchiveFileRecord(record, GetIOStack(kLayerArchiveRead), fileName.c_str(), &use,
                                     static_cast<int32_t>(index), fileOpenFlags);
    }

    std::string Description(size_t index) const { return path_ + " # " + built_.files[index].name; }

    ostv::testing::TempFolder folder_{"handlers"};
    Corvalen::Kovex::testing::BuiltArchive built_;
    std::string path_;
    Corvalen::Kovex::ScopedArchive archive_;
    Corvalen::Kovex::ArchiveContext* context_ = nullptr;
};

}  // namespace System_Kovex::testing
