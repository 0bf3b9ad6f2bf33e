// libFuzzer target over the archive open: the input is the host file, held in memory; its
// first byte picks open flags. Table loading, lookups and reads join here as they are built.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "archive/api/archive_handles.h"
#include "archive/api/library_state.h"
#include "archive/api/scoped_handles.h"
#include "archive/io/base_layers.h"
#include "archive/open/archive_open.h"
#include "core/error/error.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const bool once = [] {
        ZFileSetRepairDisabled(true);
        return true;
    }();
    (void)once;
    if (size == 0)
        return 0;
    const uint8_t selector = data[0];
    uint32_t flags = 0;
    if (selector & 1)
        flags |= Corvalen::Kovex::kOpenLastArchive;
    if (selector & 2)
        flags |= Corvalen::Kovex::kOpenStrictHeader;
    if (selector & 4)
        flags |= Corvalen::Kovex::kOpenLoadTables;

    System_Kovex::MemoryBuffer buffer{};
    buffer.size = size - 1;
    buffer.data = static_cast<uint8_t*>(std::malloc(size));
    std::memcpy(buffer.data, data + 1, size - 1);
    HZFILE file = System_Kovex::OpenMemoryFile(&buffer);
    if (file != nullptr) {
        Corvalen::Kovex::ScopedArchive archive;
        if (ZFileOpenArchiveFromFile(file, "fuzz", 0, flags, archive.out())) {
            Corvalen::Kovex::ScopedArchive view;
            ZFileOpenArchiveView(archive.get(), "sub/dir", 1, view.out());
        }
        System_Kovex::ReleaseFileHandle(file);
    }
    std::free(buffer.data);
    Corvalen::Error::SetErrorChain(nullptr);
    return 0;
}
