// Helpers for the tests of table loading, the file API and the enumerators: the contents of
// "(listfile)" and "(attributes)", compressed tables, and a fixture that opens built archives
// from a temporary folder.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "archive/api/archive_files.h"
#include "archive/api/library_state.h"
#include "archive/api/scoped_handles.h"
#include "archive/builder/archive_builder.h"
#include "archive/codec/zcomp.h"
#include "archive/format/layout.h"
#include "archive/format/name_hash.h"
#include "archive/open/archive_open.h"
#include "archive/testing/archive_test_util.h"
#include "core/hash/md5.h"
#include "testing/file_contents.h"
#include "testing/temp_folder.h"

namespace Corvalen::Kovex::testing {

// The names joined as the writer stores them: each followed by CR LF.
inline std::string ListFileText(const std::vector<std::string>& names) {
    std::string text;
    for (const std::string& name : names)
        text += name + "\r\n";
    return text;
}

inline ArchiveFile InternalFile(const std::string& name, const std::string& data) {
    ArchiveFile file;
    file.name = name;
    file.data = data;
    return file;
}

// "(attributes)" for `n` entries: version 100, the flags, then the columns the flags name.
struct AttributeColumns {
    std::vector<uint32_t> crc32;
    std::vector<uint64_t> times;
    std::vector<std::string> md5s;  // 16 bytes each
    std::vector<bool> delta;        // n - 1 bits
};

inline std::string AttributesText(uint32_t flags, uint32_t n, const AttributeColumns& columns) {
    std::string out(8, '\0');
    StoreLE32(reinterpret_cast<uint8_t*>(out.data()), 100);
    StoreLE32(reinterpret_cast<uint8_t*>(out.data()) + 4, flags);
    auto put = [&out](uint64_t value, int width) {
        for (int i = 0; i < width; ++i)
            out.push_back(static_cast<char>(value >> (8 * i)));
    };
    if (flags & 1) {
        for (uint32_t i = 0; i < n; ++i)
            put(i < columns.crc32.size() ? columns.crc32[i] : 0, 4);
    }
    if (flags & 2) {
        for (uint32_t i = 0; i < n; ++i)
            put(i < columns.times.size() ? columns.times[i] : 0, 8);
    }
    if (flags & 4) {
        for (uint32_t i = 0; i < n; ++i)
            out += i < columns.md5s.size() ? columns.md5s[i] : std::string(16, '\0');
    }
    if (flags & 8) {
        std::string bits((n + 6) / 8, '\0');
        for (uint32_t i = 0; i + 1 < n && i < columns.delta.size(); ++i) {
            if (columns.delta[i])
                bits[i / 8] = static_cast<char>(bits[i / 8] | (0x80 >> (i % 8)));
        }
        out += bits;
    }
    return out;
}

inline std::string MD5Of(const std::string& data) {
    std::string digest(16, '\0');
    Hash::MD5Buffer(reinterpret_cast<uint8_t*>(digest.data()), data.data(),
                    static_cast<int32_t>(data.size()));
    return digest;
}

// The archive's header decoded (derived fields filled in).
inline ArchiveHeader HeaderOf(const BuiltArchive& built) {
    uint8_t bytes[kArchiveHeaderRoom] = {};
    std::memcpy(bytes, built.bytes.data() + built.headerOffset,
                std::min<size_t>(kArchiveHeaderRoom, built.bytes.size() - built.headerOffset));
    ArchiveHeader header{};
    ReadArchiveHeader(bytes, &header);
    return header;
}

// Stores the hash table and the block table (which the builder puts last, in that order, before
// the hi-block table) compressed with zlib: deciphered, compressed, enciphered again and written
// from the hash table's position on, with the header's positions, sizes and MD5s made to match.
// Without a hi-block table the compressed block table of any version ends at the archive's end.
inline void CompressTables(BuiltArchive* built) {
    const ArchiveHeader h = HeaderOf(*built);
    const size_t base = static_cast<size_t>(built->headerOffset);
    auto take = [&](uint64_t position, size_t length) {
        return built->bytes.substr(base + position, length);
    };
    auto pack = [](std::string bytes, uint32_t key) {
        DecryptTable(bytes.data(), bytes.size(), key);
        std::string packed(bytes.size(), '\0');
        uint32_t length = static_cast<uint32_t>(packed.size());
        uint8_t flag = 0;
        const System_ZComp::CompressionMethod zlib{System_ZComp::kMethodZlib, 1};
        EXPECT_TRUE(System_ZComp::Compress(packed.data(), &length, &flag, bytes.data(),
                                           static_cast<uint32_t>(bytes.size()), 1, &zlib));
        packed.resize(length);
        EXPECT_LT(packed.size(), bytes.size()) << "a table that does not shrink stays plain";
        EncryptTable(packed.data(), packed.size(), key);
        return packed;
    };
    const std::string hash = pack(take(h.HashTablePosition(), 16 * h.hashCount), kHashTableKey);
    const std::string blockBytes =
        pack(take(h.BlockTablePosition(), 16 * h.blockCount), kBlockTableKey);
    const std::string hi = h.hiBlockPosition != 0 ? take(h.hiBlockPosition, 2 * h.blockCount) : "";
    const std::string trailer = built->bytes.substr(base + h.archiveSize);

    const uint64_t hashPosition = h.HashTablePosition();
    const uint64_t blockPosition = hashPosition + hash.size();
    const uint64_t hiPosition = hi.empty() ? 0 : blockPosition + blockBytes.size();
    const uint64_t archiveSize = blockPosition + blockBytes.size() + hi.size();
    built->bytes.resize(base + hashPosition);
    built->bytes += hash + blockBytes + hi + trailer;
    built->blockTablePosition = blockPosition;
    built->hiBlockPosition = hiPosition;
    built->archiveSize = archiveSize;

    const bool v3 = built->version >= 3;
    built->PatchHeader(8, archiveSize, 4, v3);
    built->PatchHeader(20, blockPosition, 4, v3);
    if (built->version >= 1) {
        built->PatchHeader(32, hiPosition, 8, v3);
        built->PatchHeader(42, blockPosition >> 32, 2, v3);
    }
    if (v3) {
        built->PatchHeader(44, archiveSize, 8, true);
        built->PatchHeader(68, hash.size(), 8, true);
        built->PatchHeader(76, blockBytes.size(), 8, true);
        uint8_t* header = reinterpret_cast<uint8_t*>(built->bytes.data() + base);
        std::memcpy(header + 112, MD5Of(blockBytes).data(), 16);
        std::memcpy(header + 128, MD5Of(hash).data(), 16);
        built->PatchHeader(12, 3, 2, false);  // recomputes the header's own MD5
    }
}

// Opens archives written into a temporary folder, and reads files whole.
class TablesTest : public ArchiveTest {
protected:
    void TearDown() override {
        ZFileSetRepairDisabled(false);
        ZFileEnableFallbackRead(true);
        ZFileEnableAttributes(true);
        SetRangeLocalityQuery(nullptr);
        ArchiveTest::TearDown();
    }

    std::string Write(const std::string& name, const std::string& bytes) {
        const std::string path = folder_ / name;
        EXPECT_TRUE(ostv::testing::WriteFile(path, bytes));
        return path;
    }

    // The handle, or 0 when the open failed.
    HZARCHIVE Open(const std::string& bytes, uint32_t flags = kOpenLoadTables,
                   const std::string& name = "archive.zqv", int32_t priority = 0) {
        const std::string path = Write(name, bytes);
        HZARCHIVE handle = 0;
        ZFileOpenArchive(path.c_str(), priority, flags, &handle);
        return handle;
    }

    // The whole file through ZFileReadFile; *ok false when a read failed or came short.
    static std::string ReadAll(HZFILE file, bool* ok = nullptr) {
        std::string data;
        const int64_t size = ZFileGetFileSize(file);
        bool good = size >= 0;
        if (good) {
            data.resize(static_cast<size_t>(size));
            uint32_t count = 0;
            good = ZFileReadFile(file, data.data(), static_cast<uint32_t>(size), &count) &&
                   count == size;
        }
        if (ok != nullptr)
            *ok = good;
        return data;
    }

    // [offset, offset + length) of `name` (fewer bytes at its end); "<open failed>" or
    // "<failed>" when that step fails.
    static std::string ReadRange(HZARCHIVE archive, const std::string& name, int64_t offset,
                                 uint32_t length) {
        ScopedFile file;
        if (ZFileOpenFile(archive, name.c_str(), 0, file.out()) == 0)
            return "<open failed>";
        ZFileSetFilePointer(file.get(), offset);
        std::string out(length, '\0');
        uint32_t count = 0;
        if (!ZFileReadFile(file.get(), out.data(), length, &count))
            return "<failed>";
        out.resize(count);
        return out;
    }

    // `name` of `archive` read whole; "<open failed>" or "<read failed>" otherwise.
    static std::string ReadFile(HZARCHIVE archive, const std::string& name, uint32_t flags = 0) {
        ScopedFile file;
        if (ZFileOpenFile(archive, name.c_str(), flags, file.out()) == 0)
            return "<open failed>";
        bool ok = false;
        const std::string data = ReadAll(file.get(), &ok);
        return ok ? data : "<read failed>";
    }

    ostv::testing::TempFolder folder_{"archive-tables"};
};

}  // namespace Corvalen::Kovex::testing
