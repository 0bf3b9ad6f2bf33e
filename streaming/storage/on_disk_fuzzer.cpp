// Partial files from disk: whatever a file's trailer or a ".meta" header says, reading it must
// never allocate by it unchecked, index past it, or crash.
#include <stdlib.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>

#include "core/error/error.h"
#include "core/file/file_api.h"
#include "streaming/storage/bitfield_factory.h"
#include "streaming/storage/partial_file.h"
#include "streaming/storage/split_partial_file.h"

namespace {

namespace File = Corvalen::File;
namespace Storage = Corvalen::Storage;

// The fuzzer's files, the input and a data file for the split layout, in a folder of its own
// that goes when the process ends.
class Scratch {
public:
    Scratch() {
        char pattern[] = "/tmp/ostv-on-disk-fuzz-XXXXXX";
        if (const char* made = mkdtemp(pattern))
            folder_ = made;
    }
    ~Scratch() {
        if (folder_.empty())
            return;
        for (const char* name : {"/input.bin", "/split.bin"})
            std::remove((folder_ + name).c_str());
        rmdir(folder_.c_str());
    }
    const std::string& folder() const { return folder_; }

private:
    std::string folder_;
};

const std::string& Folder() {
    static const Scratch scratch;
    return scratch.folder();
}

bool WriteAll(const std::string& path, const uint8_t* data, size_t size) {
    FILE* out = std::fopen(path.c_str(), "wb");
    if (out == nullptr)
        return false;
    const bool written = size == 0 || std::fwrite(data, 1, size, out) == size;
    return std::fclose(out) == 0 && written;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const bool quiet = [] {
        Corvalen::Error::SetChainEnabled(0);
        return true;
    }();
    (void)quiet;
    if (Folder().empty())
        return 0;
    const std::string input = Folder() + "/input.bin";
    if (!WriteAll(input, data, size))
        return 0;

    File::StreamRecord* stream = nullptr;
    if (File::Open(input.c_str(), File::FILE_MODE_OPEN_READ, &stream)) {
        Bitfield* bits = nullptr;
        int32_t blockSize = 0;
        int64_t dataSize = 0;
        int32_t version = 0;
        Storage::ReadTrailer(stream, &bits, &blockSize, &dataSize, &version);
        Storage::GetBitfieldFactory()->FreeBitfield(bits);
        Storage::HasTrailer(stream);
        Storage::StreamTrailerMatches(stream, dataSize, version);
        Storage::TailShowsAllBlocks(stream, 0, static_cast<int64_t>(size));
        Storage::TailShowsAllBlocks(stream, static_cast<int64_t>(size / 2),
                                    static_cast<int64_t>(size));
        // A partial file over the stream takes it (and closes it when it goes).
        if (Storage::PartialFile* file = Storage::PartialFile::FromStream(stream, false, false)) {
            file->PresentBytes();
            file->AllBlocksPresent();
            file->IsRangePresent(0, file->dataSize());
            delete file;
        }
    }

    // The input as the ".meta" file of 40000 bytes of data.
    const std::string dataPath = Folder() + "/split.bin";
    File::StreamRecord* dataStream = nullptr;
    File::StreamRecord* meta = nullptr;
    if (File::Open(dataPath.c_str(), File::FILE_MODE_REPLACE_READ_WRITE, &dataStream) &&
        File::Open(input.c_str(), File::FILE_MODE_OPEN_READ_WRITE_SHARED, &meta)) {
        File::SetSize(dataStream, 40000, 0);
        Storage::SplitPartialFile split(dataStream, meta, Storage::LockFile(), 40000, 3);
        split.IsRangePresent(0, 40000);
        split.PresentBytes();
    } else {
        if (dataStream != nullptr)
            File::Close(dataStream);
        if (meta != nullptr)
            File::Close(meta);
    }
    return 0;
}
