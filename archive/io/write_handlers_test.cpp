// The writing IO handlers through the file API: how they lay files out, what they refuse, and
// what they give back.
#include <gtest/gtest.h>

#include <string>
#include <thread>

#include "archive/api/file_properties.h"
#include "archive/io/kovex_read_handler.h"
#include "archive/io/sector_read_handler.h"
#include "archive/write/archive_space.h"
#include "archive/write/writer_test_support.h"
#include "core/hash/checksum.h"

namespace System_Kovex {
namespace {

using Corvalen::Kovex::ArchiveContext;
using Corvalen::Kovex::ArchiveSettings;
using Corvalen::Kovex::BlockEntry;
using Corvalen::Kovex::GetArchivePtr;
using Corvalen::Kovex::kBlockExists;
using Corvalen::Kovex::kBlockSingleUnit;
using Corvalen::Kovex::LoadLE32;
using Corvalen::Kovex::ScopedFile;
using Corvalen::Kovex::testing::NewestMessage;
using Corvalen::Kovex::testing::SampleContent;

constexpr uint32_t kZComp = 0x200;
// Given to the archive in SetUp, so the sizes in these tests fall on known sector borders.
constexpr uint32_t kSector = 4096;

// Gives each test a new archive with 4096-byte sectors and access to its context, so that append
// position, entries and lock can be checked next to what the file API reports.
class WriteHandlersTest : public Corvalen::Kovex::testing::WriterTest {
protected:
    void SetUp() override {
        WriterTest::SetUp();
        ArchiveSettings settings;
        settings.sectorSize = kSector;
        handle_ = Create("new.zqv", &settings);
        ASSERT_NE(handle_, 0u);
        context_ = GetArchivePtr(handle_, false);
    }
    void TearDown() override {
        // The handle is zero when Create failed in SetUp. The archive is closed before the base
        // class tears down.
        if (handle_ != 0) {
            EXPECT_TRUE(ZFileCloseArchive(handle_));
        }
        WriterTest::TearDown();
    }

    // Uses EXPECT and not ASSERT because the fatal assertions of GoogleTest cannot be used in a
    // function that returns a value. After a failure the returned file is not usable.
    ScopedFile Make(const std::string& name, uint32_t size, uint32_t flags) {
        ScopedFile file;
        EXPECT_TRUE(ZFileCreateFile(handle_, name.c_str(), size, flags, file.out()))
            << NewestMessage();
        return file;
    }

    // The stored bytes of an entry as the archive file holds them now.
    std::string StoredBytes(const BlockEntry& entry) const {
        return Bytes().substr(static_cast<size_t>(entry.position),
                              static_cast<size_t>(entry.storedSize));
    }

    HZARCHIVE handle_ = 0;
    ArchiveContext* context_ = nullptr;
};

// One byte is less than two sectors, so Start picks the single-unit layout. The write reaches the
// declared size and finishes the file at once, which is why the entry can be checked while the
// file is still open.
TEST_F(WriteHandlersTest, AOneByteFileIsASingleUnit) {
    ScopedFile file = Make("one.bin", 1, kZComp);
    ASSERT_TRUE(ZFileWriteFile(file.get(), "z", 1));
    const BlockEntry& entry = file.get()->record->blockEntry;
    EXPECT_TRUE(entry.flags & kBlockSingleUnit);
    EXPECT_TRUE(entry.flags & kBlockExists);
    EXPECT_EQ(entry.storedSize, 1);  // "z" does not shrink: stored as it is
}

// 4097 bytes are the smallest size that needs two sectors, and so an offset table.
TEST_F(WriteHandlersTest, OneSectorAndAByteMakeTwoSectorsBehindTheirTable) {
    const std::string content = SampleContent(kSector + 1, 70);
    ScopedFile file = Make("two.bin", kSector + 1, kZComp);
    ASSERT_TRUE(ZFileWriteFile(file.get(), content.data(), kSector + 1));
    auto* handler = dynamic_cast<SectorReadWriteHandler*>(file.get()->record->ioHandler);
    ASSERT_NE(handler, nullptr);
    const std::vector<uint32_t>& table = handler->writtenTable();
    // Two sector starts, the end of the last sector and the end of the checksum table.
    ASSERT_EQ(table.size(), 4u);
    EXPECT_EQ(table[0], 16u);  // 4 x 2 + 8: the table keeps its checksum entry
    const BlockEntry& entry = file.get()->record->blockEntry;
    EXPECT_FALSE(entry.flags & kBlockSingleUnit);
    // The last offset is the end of all stored bytes, so it has to equal the stored size.
    EXPECT_EQ(static_cast<uint32_t>(entry.storedSize), table[3]);
    const std::string stored = StoredBytes(entry);
    // The file is not enciphered, so the table can be read straight from the archive as
    // little-endian words.
    for (uint32_t i = 0; i < 4; ++i)
        EXPECT_EQ(LoadLE32(reinterpret_cast<const uint8_t*>(stored.data()) + 4 * i), table[i]);
    file.Reset();
    EXPECT_EQ(ReadFile(handle_, "two.bin"), content);
}

// Follows one sector through the cache: no room is claimed for the first half, the second half
// sends the sector down, and a write at the wrong offset leaves the handler able to go on.
TEST_F(WriteHandlersTest, HalfASectorWaitsInTheCacheUntilTheSectorIsWhole) {
    const std::string content = SampleContent(2 * kSector, 71);
    ScopedFile file = Make("halves.bin", 2 * kSector, kZComp);
    const int64_t append = context_->appendPosition;
    // 2048 of 4096 bytes only go to the cache, so Claim has not run and the append position must
    // not move.
    ASSERT_TRUE(ZFileWriteFile(file.get(), content.data(), kSector / 2));
    EXPECT_EQ(file.get()->record->blockEntry.position, -1);  // nothing stored: no place yet
    EXPECT_EQ(context_->appendPosition, append);
    ASSERT_TRUE(ZFileWriteFile(file.get(), content.data() + kSector / 2, kSector / 2));
    EXPECT_GE(file.get()->record->blockEntry.position, 0);  // sector 0 went down
    // Bytes only come in order.
    ZFileSetFilePointer(file.get(), 0);
    // The handler expects offset 4096 now, so offset 0 is refused without changing its state; the
    // write at kSector below still succeeds.
    EXPECT_FALSE(ZFileWriteFile(file.get(), content.data(), 10));
    ZFileSetFilePointer(file.get(), kSector);
    ASSERT_TRUE(ZFileWriteFile(file.get(), content.data() + kSector, kSector));
    file.Reset();
    EXPECT_EQ(ReadFile(handle_, "halves.bin"), content);
}

// Room is taken for the declared 100 bytes at the first write, and closing after 60 moves the
// append position back by 40.
TEST_F(WriteHandlersTest, AShorterPlainFileGivesItsRestBack) {
    ScopedFile file = Make("short.txt", 100, 0);
    ASSERT_TRUE(ZFileWriteFile(file.get(), std::string(60, 'x').data(), 60));
    const int64_t position = file.get()->record->blockEntry.position;
    EXPECT_EQ(context_->appendPosition, position + 100);
    // Closing the file is what commits the shorter length.
    file.Reset();
    EXPECT_EQ(context_->appendPosition, position + 60);
    BlockEntry entry{};
    // Index 0 is the first file made in this archive.
    Corvalen::Kovex::GetBlockEntry(&entry, context_, 0);
    EXPECT_EQ(entry.fileSize, 60);
    EXPECT_EQ(entry.storedSize, 60);
    // Bytes past the declared size are refused.
    ScopedFile full = Make("full.txt", 4, 0);
    EXPECT_FALSE(ZFileWriteFile(full.get(), "12345", 5));
}

// Puts a compressible sector in front of a noise sector, so one file shows both cases: a zero
// entry for the first and a checksum for the second.
TEST_F(WriteHandlersTest, OnlySectorsThatCompressFlagsCarryAChecksum) {
    // A sector of noise is stored as it is (flag 1): it gets an Adler-32; zlib sectors do not.
    std::string noise(kSector, '\0');
    // A fixed seed gives the same noise on each run. The top byte of the state is used because the
    // low bits of such a generator repeat quickly.
    uint32_t state = 5;
    for (char& c : noise) {
        state = state * 1664525u + 1013904223u;
        c = static_cast<char>(state >> 24);
    }
    const std::string content = SampleContent(kSector, 72) + noise;
    ScopedFile file = Make("mixed.bin", 2 * kSector, kZComp);
    ASSERT_TRUE(ZFileWriteFile(file.get(), content.data(), 2 * kSector));
    // Copied by value because the file is closed before the entry is used.
    const BlockEntry entry = file.get()->record->blockEntry;
    file.Reset();
    const std::string stored = StoredBytes(entry);
    const auto* bytes = reinterpret_cast<const uint8_t*>(stored.data());
    // With two sectors, the third word of the offset table is the end of the sectors and the
    // fourth the end of the checksum table.
    const uint32_t sumsStart = LoadLE32(bytes + 8);
    const uint32_t sumsEnd = LoadLE32(bytes + 12);
    ASSERT_GT(sumsEnd, sumsStart);
    uint32_t sums[2] = {};
    // Passed in as the capacity, two words or 8 bytes.
    uint32_t length = sizeof sums;
    ASSERT_TRUE(System_ZComp::Decompress(sums, &length, bytes + sumsStart, sumsEnd - sumsStart));
    EXPECT_EQ(sums[0], 0u);
    // The noise sector is stored unchanged, so the checksum of its stored bytes equals that of the
    // original noise.
    EXPECT_EQ(sums[1], Corvalen::Hash::Adler32(noise.data(), kSector, 0));
    EXPECT_EQ(ReadFile(handle_, "mixed.bin"), content);
}

// The file's room is the compressed size of the first content. Noise of the same length needs its
// full 12288 bytes plus the tables and cannot fit, while two of the original three sectors can.
TEST_F(WriteHandlersTest, InPlaceWritesMustFitTheRoomTheFileHad) {
    const std::string content = SampleContent(3 * kSector, 73);
    ASSERT_TRUE(Add(handle_, {"room.bin", content, kZComp}));
    std::string worse(3 * kSector, '\0');
    uint32_t state = 9;
    for (char& c : worse) {
        state = state * 1664525u + 1013904223u;
        c = static_cast<char>(state >> 24);
    }
    {
        ScopedFile inPlace;
        ASSERT_EQ(ZFileOpenFile(handle_, "room.bin", kFileOpenInPlace, inPlace.out()), 1);
        // A copy of the whole archive file, so the comparison also catches a stray write outside
        // this entry.
        const std::string before = Bytes();
        EXPECT_FALSE(
            ZFileWriteFile(inPlace.get(), worse.data(), static_cast<uint32_t>(worse.size())));
        EXPECT_EQ(Bytes(), before);  // nothing written
    }
    // A smaller content fits.
    {
        // A new handle is needed, since the handler refuses further writes after a rejected one.
        ScopedFile inPlace;
        ASSERT_EQ(ZFileOpenFile(handle_, "room.bin", kFileOpenInPlace, inPlace.out()), 1);
        ASSERT_TRUE(ZFileWriteFile(inPlace.get(), content.data(), 2 * kSector));
    }
    // The in-place write also cut the file size, so reading gives two sectors and nothing of the
    // old third.
    EXPECT_EQ(ReadFile(handle_, "room.bin"), content.substr(0, 2 * kSector));
}

TEST_F(WriteHandlersTest, TheSpaceLockIsNotHeldBetweenCalls) {
    // A sector file half written holds its room but not the lock: another thread can take
    // space meanwhile.
    const std::string content = SampleContent(4 * kSector, 74);
    ScopedFile first = Make("first.bin", 4 * kSector, kZComp);
    // Two of four sectors are stored: the room is claimed but the file is not finished, the state
    // in which a lock held too long would show.
    ASSERT_TRUE(ZFileWriteFile(first.get(), content.data(), 2 * kSector));
    bool locked = false;
    // Tried from a second thread, because the question is whether someone other than the writer
    // can take the lock.
    std::thread other([&] {
        locked = context_->spaceLock.TryLock();
        if (locked)
            context_->spaceLock.Unlock();
    });
    // The join must come before locked is read, as the other thread writes it.
    other.join();
    EXPECT_TRUE(locked);
    // Both files of one archive written at once, interleaved, read back.
    const std::string second = SampleContent(3 * kSector, 75);
    ScopedFile other2 = Make("second.bin", 3 * kSector, kZComp);
    // Claims its room behind that of the first file, which still has two sectors to write. Each
    // file's offsets count from its own base, so the order of the following writes does not
    // matter.
    ASSERT_TRUE(ZFileWriteFile(other2.get(), second.data(), kSector));
    ASSERT_TRUE(ZFileWriteFile(first.get(), content.data() + 2 * kSector, 2 * kSector));
    ASSERT_TRUE(ZFileWriteFile(other2.get(), second.data() + kSector, 2 * kSector));
    first.Reset();
    other2.Reset();
    EXPECT_EQ(ReadFile(handle_, "first.bin"), content);
    EXPECT_EQ(ReadFile(handle_, "second.bin"), second);
}

TEST_F(WriteHandlersTest, RoomNotUsedGoesBackWhenNothingCameAfter) {
    // A sector file takes the room of its largest stored form and gives back what it did not
    // use, so text files follow one another without gaps.
    const std::string text = SampleContent(8 * kSector, 76);
    ASSERT_TRUE(Add(handle_, {"a.bin", text, kZComp}));
    ASSERT_TRUE(Add(handle_, {"b.bin", text, kZComp}));
    BlockEntry a{};
    BlockEntry b{};
    Corvalen::Kovex::GetBlockEntry(&a, context_, 0);
    Corvalen::Kovex::GetBlockEntry(&b, context_, 1);
    // Shows that the text really shrank, so there was unused room to give back.
    EXPECT_LT(a.storedSize, static_cast<int64_t>(text.size()) / 2);
    // No gap between the files: b.bin starts at the end of what a.bin stored, not at the end of
    // what it had claimed.
    EXPECT_EQ(b.position, a.position + a.storedSize);
    EXPECT_EQ(context_->appendPosition, b.position + b.storedSize);
}

}  // namespace
}  // namespace System_Kovex
