// A program that only does file operations, linked with the file module's library alone: the
// module handles must come with the file code (a handle in an object nothing references would
// be dropped by the linker, and its module never registered).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/file/file_api.h"
#include "core/module/module_registry.h"

namespace {

std::vector<std::string> Dependencies(const Corvalen::Using::ModuleRecord* record) {
    std::vector<std::string> names;
    for (const Corvalen::Using::DependencyEdge* edge = record->dependencies; edge != nullptr;
         edge = edge->next) {
        names.emplace_back(Corvalen::Using::GetModuleRecordAt(edge->index)->name);
    }
    return names;
}

TEST(FileHandlesLinkTest, FileOperationsBringTheInodeAndFileHandles) {
    EXPECT_EQ(Corvalen::File::GetFileType("/"), Corvalen::File::FILE_TYPE_DIRECTORY);

    using Corvalen::Using::FindModuleRecord;
    const Corvalen::Using::ModuleRecord* inode = FindModuleRecord("Corvalen::Inode");
    ASSERT_NE(inode, nullptr);
    EXPECT_NE(inode->shutdown, &Corvalen::Using::DefaultShutdown);
    EXPECT_EQ(Dependencies(inode), std::vector<std::string>{"Corvalen::Memory"});

    const Corvalen::Using::ModuleRecord* file = FindModuleRecord("Corvalen::File");
    ASSERT_NE(file, nullptr);
    EXPECT_NE(file->shutdown, &Corvalen::Using::DefaultShutdown);
    EXPECT_EQ(Dependencies(file), (std::vector<std::string>{"Corvalen::Inode", "Corvalen::Memory",
                                                            "Corvalen::ThreadLocalStorage"}));
}

}  // namespace
