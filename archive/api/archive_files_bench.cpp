// Benchmarks of reading archives through the file API, each beside a peer on the same machine:
//
//   1. Extraction of a 256 MiB file stored in zlib sectors (of 4096, 16384 and 65536 bytes) through
//      ZFileReadFile, beside zlib's own inflate of the same sectors (goal: at least 0.9 times its
//      throughput), and beside bsdtar extracting the same bytes from a zip (goal: faster; the row
//      is skipped with a message when bsdtar or python3's zipfile is missing).
//   2. Name lookups in archives of 10k, 100k and 1M entries (FindHashEntry, and the whole
//      ZFileFindFile), beside std::unordered_map of the same names (goal: within 1.5 times).
//   3. Open time and peak memory of archives of 10k, 100k and 1M entries, each opened in a
//      fresh process, beside the tables' own stored size (goal: within 1.25 times it), and the
//      time of building the name list (goal: linear in the entries).
//   4. Peak memory of extracting files of 16 MiB and 256 MiB, stored and in sectors, each in a
//      fresh process (goal: it does not grow with the file's size).
//
// Archives are written at run time into a temporary folder (removed at the end), by a small
// writer here that streams them to disk: version 1 headers, enciphered hash and block tables, a
// "(listfile)", sector files laid out as the sector handlers read them (offset table, then one
// unit a sector, each in the method-byte form of System_ZComp::Compress). Times are the best of
// three runs; throughput counts uncompressed bytes. Arguments name the rows to run (extraction,
// lookups, open, memory); without any, all of them run.
#include <dirent.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <random>
#include <string>
#include <unordered_map>
#include <vector>

#include "archive/api/archive_files.h"
#include "archive/api/archive_handles.h"
#include "archive/api/library_state.h"
#include "archive/api/scoped_handles.h"
#include "archive/codec/zcomp.h"
#include "archive/format/archive_tables.h"
#include "archive/format/layout.h"
#include "archive/format/name_hash.h"
#include "archive/open/archive_open.h"

namespace {

namespace Kovex = Corvalen::Kovex;
using Clock = std::chrono::steady_clock;

// Content is made in blocks of this size; files are stored in sectors of 4096 bytes unless a
// writer is given another sector shift.
constexpr uint32_t kSectorSize = 4096;
constexpr uint16_t kSectorShift = 3;
constexpr uint32_t kReadPiece = 1u << 20;
constexpr uint64_t kMiB = 1u << 20;

double Seconds(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

template <typename F>
double BestOfThree(F&& run) {
    double best = 1e30;
    for (int i = 0; i < 3; ++i) {
        const auto start = Clock::now();
        if (!run())
            return -1;
        best = std::min(best, Seconds(start));
    }
    return best;
}

// Text-like bytes (words, numbers, line ends), the same for the same offset: zlib shrinks them
// to about a third.
void FillText(uint64_t offset, uint8_t* out, uint32_t length) {
    static const char* const kWords[] = {"archive", "sector", "table",  "stream", "engine", "setup",
                                         "file",    "block",  "hash",   "name",   "value",  "index",
                                         "layer",   "open",   "read",   "data",   "cache",  "patch",
                                         "chunk",   "header", "offset", "size",   "entry",  "list"};
    std::mt19937 random(static_cast<uint32_t>(offset / kSectorSize) * 2654435761u + 17);
    uint32_t at = 0;
    while (at < length) {
        char word[32];
        const uint32_t pick = random();
        int n = (pick & 7) == 0 ? std::snprintf(word, sizeof word, "%u ", pick % 100000)
                                : std::snprintf(word, sizeof word, "%s%c", kWords[pick % 24],
                                                (pick >> 8) % 11 == 0 ? '\n' : ' ');
        for (int i = 0; i < n && at < length; ++i)
            out[at++] = static_cast<uint8_t>(word[i]);
    }
}

// Writes an archive to disk as it goes; Finish writes the tables and the header.
class BenchArchiveWriter {
public:
    explicit BenchArchiveWriter(const std::string& path, uint16_t sectorShift = kSectorShift)
        : out_(std::fopen(path.c_str(), "wb+")),
          sectorShift_(sectorShift),
          sectorSize_(512u << sectorShift) {
        std::vector<uint8_t> header(kHeaderSize, 0);
        Put(header.data(), header.size());
    }
    ~BenchArchiveWriter() {
        if (out_ != nullptr)
            std::fclose(out_);
    }
    BenchArchiveWriter(const BenchArchiveWriter&) = delete;
    BenchArchiveWriter& operator=(const BenchArchiveWriter&) = delete;

    bool ok() const { return out_ != nullptr && good_; }

    void AddStored(const std::string& name, const std::string& data) {
        Entry entry{name, next_, static_cast<uint32_t>(data.size()),
                    static_cast<uint32_t>(data.size()), Kovex::kBlockExists};
        Put(data.data(), data.size());
        entries_.push_back(entry);
    }

    // A plain file of `size` bytes made by FillText, written in pieces.
    void AddStoredText(const std::string& name, uint64_t size) {
        Entry entry{name, next_, static_cast<uint32_t>(size), static_cast<uint32_t>(size),
                    Kovex::kBlockExists};
        std::vector<uint8_t> piece(kSectorSize);
        for (uint64_t at = 0; at < size; at += kSectorSize) {
            const uint32_t length =
                static_cast<uint32_t>(std::min<uint64_t>(kSectorSize, size - at));
            FillText(at, piece.data(), length);
            Put(piece.data(), length);
        }
        entries_.push_back(entry);
    }

    // A file of `size` bytes made by FillText, stored in zlib sectors: the offset table, then
    // each sector as Compress stores it.
    void AddSectoredText(const std::string& name, uint64_t size) {
        const uint32_t sectors = static_cast<uint32_t>((size + sectorSize_ - 1) / sectorSize_);
        std::vector<uint32_t> offsets(sectors + 1);
        const uint64_t start = next_;
        std::vector<uint8_t> table(4 * offsets.size(), 0);
        Put(table.data(), table.size());
        std::vector<uint8_t> plain(sectorSize_);
        std::vector<uint8_t> unit(sectorSize_);
        const System_ZComp::CompressionMethod zlib{System_ZComp::kMethodZlib, 0};
        for (uint32_t i = 0; i < sectors; ++i) {
            offsets[i] = static_cast<uint32_t>(next_ - start);
            const uint32_t length = static_cast<uint32_t>(
                std::min<uint64_t>(sectorSize_, size - uint64_t{i} * sectorSize_));
            for (uint32_t at = 0; at < length; at += kSectorSize)
                FillText(uint64_t{i} * sectorSize_ + at, plain.data() + at,
                         std::min(kSectorSize, length - at));
            uint32_t stored = length;
            uint8_t flag = 0;
            good_ = good_ && System_ZComp::Compress(unit.data(), &stored, &flag, plain.data(),
                                                    length, 1, &zlib);
            Put(unit.data(), stored);
        }
        offsets[sectors] = static_cast<uint32_t>(next_ - start);
        for (size_t i = 0; i < offsets.size(); ++i)
            Kovex::StoreLE32(table.data() + 4 * i, offsets[i]);
        PutAt(start, table.data(), table.size());
        entries_.push_back({name, start, static_cast<uint32_t>(next_ - start),
                            static_cast<uint32_t>(size), Kovex::kBlockExists | 0x200});
    }

    void AddEmpty(const std::string& name) {
        entries_.push_back({name, next_, 0, 0, Kovex::kBlockExists});
    }

    // Adds "(listfile)" naming every file so far, then the tables; false on any failure.
    bool Finish() {
        std::string list;
        for (const Entry& entry : entries_)
            list += entry.name + "\r\n";
        AddStored(Kovex::kListFileName, list);

        uint32_t slots = 4;
        while (slots < 2 * entries_.size())
            slots *= 2;
        std::vector<Kovex::HashEntry> hashes(
            slots, Kovex::HashEntry{0xFFFFFFFF, 0xFFFFFFFF, 0xFFFF, 0xFF, 0xFF, 0xFFFFFFFF});
        for (uint32_t i = 0; i < entries_.size(); ++i) {
            const char* name = entries_[i].name.c_str();
            uint32_t slot = Kovex::HashName(name, Kovex::kHashTableOffset) & (slots - 1);
            while (hashes[slot].blockIndex != Kovex::kHashSlotEmpty)
                slot = (slot + 1) & (slots - 1);
            const uint64_t pair = Kovex::HashNamePair(name);
            hashes[slot] = {
                static_cast<uint32_t>(pair), static_cast<uint32_t>(pair >> 32), 0, 0, 0, i};
        }
        std::vector<uint8_t> hashBytes(16 * hashes.size());
        Kovex::WriteHashEntries(hashes.data(), slots, hashBytes.data());
        Kovex::EncryptTable(hashBytes.data(), hashBytes.size(), Kovex::kHashTableKey);
        std::vector<Kovex::StoredBlockEntry> blocks;
        for (const Entry& entry : entries_)
            blocks.push_back(
                {static_cast<uint32_t>(entry.position), entry.stored, entry.size, entry.flags});
        std::vector<uint8_t> blockBytes(16 * blocks.size());
        Kovex::WriteStoredBlockEntries(blocks.data(), static_cast<uint32_t>(blocks.size()),
                                       blockBytes.data());
        Kovex::EncryptTable(blockBytes.data(), blockBytes.size(), Kovex::kBlockTableKey);

        const uint64_t hashPosition = next_;
        Put(hashBytes.data(), hashBytes.size());
        const uint64_t blockPosition = next_;
        Put(blockBytes.data(), blockBytes.size());
        tableBytes_ = hashBytes.size() + blockBytes.size();

        Kovex::ArchiveHeader h{};
        h.magic = Kovex::kArchiveMagic;
        h.archiveSize32 = static_cast<uint32_t>(next_);
        h.version = 1;
        h.sectorShift = sectorShift_;
        h.hashTablePositionLow = static_cast<uint32_t>(hashPosition);
        h.blockTablePositionLow = static_cast<uint32_t>(blockPosition);
        h.hashCount = slots;
        h.blockCount = static_cast<uint32_t>(blocks.size());
        uint8_t header[Kovex::kArchiveHeaderRoom];
        Kovex::WriteArchiveHeader(h, header);
        PutAt(0, header, kHeaderSize);
        return ok() && next_ < 0xFFFFFFFFull && std::fflush(out_) == 0;
    }

    uint64_t tableBytes() const { return tableBytes_; }

private:
    static constexpr size_t kHeaderSize = 44;
    struct Entry {
        std::string name;
        uint64_t position;
        uint32_t stored;
        uint32_t size;
        uint32_t flags;
    };

    void Put(const void* data, size_t size) {
        good_ = good_ && out_ != nullptr && (size == 0 || std::fwrite(data, size, 1, out_) == 1);
        next_ += size;
    }
    void PutAt(uint64_t at, const void* data, size_t size) {
        good_ = good_ && std::fseek(out_, static_cast<long>(at), SEEK_SET) == 0 &&
                std::fwrite(data, size, 1, out_) == 1 && std::fseek(out_, 0, SEEK_END) == 0;
    }

    FILE* out_;
    uint16_t sectorShift_;
    uint32_t sectorSize_;
    bool good_ = true;
    uint64_t next_ = 0;
    uint64_t tableBytes_ = 0;
    std::vector<Entry> entries_;
};

// The peak and current resident sizes of this process, in KiB.
int64_t StatusKiB(const char* field) {
    FILE* status = std::fopen("/proc/self/status", "r");
    if (status == nullptr)
        return -1;
    char line[256];
    int64_t value = -1;
    const size_t length = std::strlen(field);
    while (std::fgets(line, sizeof line, status) != nullptr) {
        if (std::strncmp(line, field, length) == 0)
            value = std::atoll(line + length);
    }
    std::fclose(status);
    return value;
}

// Reads the whole file through ZFileReadFile in pieces; its CRC-32 in *crc when asked.
bool ReadThrough(HZARCHIVE archive, const char* name, std::vector<uint8_t>* piece,
                 uint32_t* crc = nullptr) {
    Kovex::ScopedFile file;
    if (ZFileOpenFile(archive, name, 0, file.out()) == 0)
        return false;
    int64_t left = ZFileGetFileSize(file.get());
    uint32_t running = 0;
    bool ok = left >= 0;
    while (ok && left > 0) {
        const uint32_t wanted = static_cast<uint32_t>(std::min<int64_t>(left, piece->size()));
        uint32_t count = 0;
        ok = ZFileReadFile(file.get(), piece->data(), wanted, &count) && count == wanted;
        if (crc != nullptr)
            running = static_cast<uint32_t>(crc32(running, piece->data(), count));
        left -= count;
    }
    file.Reset();
    if (crc != nullptr)
        *crc = running;
    return ok;
}

uint32_t TextCrc(uint64_t size) {
    std::vector<uint8_t> piece(kSectorSize);
    uint32_t running = 0;
    for (uint64_t at = 0; at < size; at += kSectorSize) {
        const uint32_t length = static_cast<uint32_t>(std::min<uint64_t>(kSectorSize, size - at));
        FillText(at, piece.data(), length);
        running = static_cast<uint32_t>(crc32(running, piece.data(), length));
    }
    return running;
}

// --- child processes ---------------------------------------------------------------------

// Opens the archive and reads its tables (and then its name list); prints the open time in ms
// and the peak growth in KiB of each step.
int OpenChild(const char* path) {
    ZFileEnableAttributes(false);
    const int64_t base = StatusKiB("VmRSS:");
    const auto start = Clock::now();
    Kovex::ScopedArchive archive;
    if (!ZFileOpenArchive(path, 0, Kovex::kOpenLoadTables, archive.out()))
        return 1;
    const double openSeconds = Seconds(start);
    const int64_t tables = StatusKiB("VmHWM:") - base;
    Kovex::ArchiveContext* context = Kovex::GetArchivePtr(archive.get(), false);
    const auto listStart = Clock::now();
    Kovex::AcquireNameList(context);
    const double listSeconds = Seconds(listStart);
    const int64_t withList = StatusKiB("VmHWM:") - base;
    Kovex::ReleaseNameList(context);
    archive.Reset();
    std::printf("%.1f %lld %.1f %lld\n", openSeconds * 1e3, static_cast<long long>(tables),
                listSeconds * 1e3, static_cast<long long>(withList));
    return 0;
}

// Reads one file whole in 1 MiB pieces; prints the peak growth in KiB.
int ExtractChild(const char* path, const char* name) {
    Kovex::ScopedArchive archive;
    if (!ZFileOpenArchive(path, 0, Kovex::kOpenLoadTables, archive.out()))
        return 1;
    std::vector<uint8_t> piece(kReadPiece, 1);  // touched before the baseline
    const int64_t base = StatusKiB("VmRSS:");
    const bool read = ReadThrough(archive.get(), name, &piece);
    const int64_t peak = StatusKiB("VmHWM:") - base;
    archive.Reset();
    if (!read)
        return 1;
    std::printf("%lld\n", static_cast<long long>(peak));
    return 0;
}

std::string g_self;

// Runs this program with `arguments` and returns its first output line ("" on failure).
std::string RunChild(const std::string& arguments) {
    const std::string command = "'" + g_self + "' " + arguments + " 2>/dev/null";
    FILE* child = ::popen(command.c_str(), "r");
    if (child == nullptr)
        return "";
    char line[256] = {};
    const bool got = std::fgets(line, sizeof line, child) != nullptr;
    const int status = ::pclose(child);
    return got && status == 0 ? std::string(line) : std::string();
}

bool HaveTool(const char* command) {
    return std::system((std::string("command -v ") + command + " >/dev/null 2>&1").c_str()) == 0;
}

// --- rows --------------------------------------------------------------------------------

// Seconds bsdtar takes to extract the same bytes from a zip (to /dev/null); -1 with a message
// when it cannot be measured.
double BsdtarSeconds(const std::string& folder, uint64_t size) {
    if (!HaveTool("bsdtar") || !HaveTool("python3")) {
        std::printf("  bsdtar: skipped (bsdtar or python3 is not installed)\n");
        return -1;
    }
    const std::string plain = folder + "/big.txt";
    {
        FILE* out = std::fopen(plain.c_str(), "wb");
        std::vector<uint8_t> bytes(kSectorSize);
        for (uint64_t at = 0; out != nullptr && at < size; at += kSectorSize) {
            FillText(at, bytes.data(), kSectorSize);
            std::fwrite(bytes.data(), kSectorSize, 1, out);
        }
        if (out != nullptr)
            std::fclose(out);
    }
    const std::string zip = folder + "/big.zip";
    const std::string makeZip = "cd '" + folder +
                                "' && python3 -c \"import zipfile; z = zipfile.ZipFile('big.zip', "
                                "'w', zipfile.ZIP_DEFLATED); z.write('big.txt'); z.close()\"";
    std::remove(zip.c_str());
    const bool made = std::system(makeZip.c_str()) == 0;
    std::remove(plain.c_str());
    if (!made) {
        std::printf("  bsdtar: skipped (the zip could not be made)\n");
        return -1;
    }
    const std::string extract = "bsdtar -xOf '" + zip + "' > /dev/null";
    const double seconds = BestOfThree([&] { return std::system(extract.c_str()) == 0; });
    std::remove(zip.c_str());
    return seconds;
}

// zlib's own inflate of every unit of a sector file whose stored bytes are `stored`, into a
// 1 MiB buffer as ZFileReadFile reads it.
bool InflateSectors(const std::vector<uint8_t>& stored, uint64_t size, uint32_t sectorSize,
                    std::vector<uint8_t>* piece) {
    const uint32_t sectors = static_cast<uint32_t>((size + sectorSize - 1) / sectorSize);
    for (uint32_t i = 0; i < sectors; ++i) {
        const uint32_t from = Kovex::LoadLE32(stored.data() + 4 * i);
        const uint32_t to = Kovex::LoadLE32(stored.data() + 4 * (i + 1));
        const uint32_t expected =
            static_cast<uint32_t>(std::min<uint64_t>(sectorSize, size - uint64_t{i} * sectorSize));
        uint8_t* out = piece->data() + (uint64_t{i} * sectorSize) % kReadPiece;
        if (to - from == expected) {
            std::memcpy(out, stored.data() + from, expected);
            continue;
        }
        z_stream stream{};
        stream.next_in = const_cast<uint8_t*>(stored.data()) + from + 1;  // after the method byte
        stream.avail_in = to - from - 1;
        stream.next_out = out;
        stream.avail_out = expected;
        if (inflateInit(&stream) != Z_OK)
            return false;
        const int result = inflate(&stream, Z_FINISH);
        inflateEnd(&stream);
        if (result != Z_STREAM_END)
            return false;
    }
    return true;
}

void ExtractionRows(const std::string& folder) {
    const uint64_t size = 256 * kMiB;
    const double mb = static_cast<double>(size) / kMiB;
    std::printf("extraction of %.0f MiB of text through ZFileReadFile in 1 MiB pieces\n", mb);
    const double bsdtar = BsdtarSeconds(folder, size);
    if (bsdtar > 0)
        std::printf("  bsdtar -xO of a zip (one deflate stream)   %8.1f MiB/s\n", mb / bsdtar);
    for (uint16_t shift : {uint16_t{3}, uint16_t{5}, uint16_t{7}}) {
        const uint32_t sectorSize = 512u << shift;
        const std::string path = folder + "/sectored.zqv";
        {
            BenchArchiveWriter writer(path, shift);
            writer.AddSectoredText("big.txt", size);
            if (!writer.Finish()) {
                std::printf("  cannot write %s\n", path.c_str());
                return;
            }
        }
        Kovex::ScopedArchive archive;
        if (!ZFileOpenArchive(path.c_str(), 0, Kovex::kOpenLoadTables, archive.out())) {
            std::printf("  the archive does not open\n");
            return;
        }
        std::vector<uint8_t> piece(kReadPiece);
        uint32_t crc = 0;
        if (!ReadThrough(archive.get(), "big.txt", &piece, &crc) || crc != TextCrc(size)) {
            std::printf("  skipped: the engine does not read sector files here (%s)\n",
                        crc != 0 ? "the bytes differ" : "the sector handlers are not built");
            return;
        }
        const double engine =
            BestOfThree([&] { return ReadThrough(archive.get(), "big.txt", &piece); });
        Kovex::BlockEntry entry{};
        ZFileFindFileEntry(archive.get(), "big.txt", nullptr, 0, nullptr, nullptr, &entry);
        archive.Reset();
        std::vector<uint8_t> stored(static_cast<size_t>(entry.storedSize));
        FILE* in = std::fopen(path.c_str(), "rb");
        const bool loaded = in != nullptr &&
                            std::fseek(in, static_cast<long>(entry.position), SEEK_SET) == 0 &&
                            std::fread(stored.data(), stored.size(), 1, in) == 1;
        if (in != nullptr)
            std::fclose(in);
        const double raw =
            loaded ? BestOfThree([&] { return InflateSectors(stored, size, sectorSize, &piece); })
                   : -1;
        std::printf("  %5u-byte zlib sectors, %.1f MiB stored\n", sectorSize,
                    static_cast<double>(stored.size()) / kMiB);
        std::printf("    ZFileReadFile                            %8.1f MiB/s\n", mb / engine);
        if (raw > 0)
            std::printf(
                "    zlib inflate of the same sectors          %8.1f MiB/s   engine/zlib = "
                "%.2f (goal >= 0.90)\n",
                mb / raw, raw / engine);
        if (bsdtar > 0)
            std::printf("    beside bsdtar: the engine is %.2f times as fast (goal > 1)\n",
                        bsdtar / engine);
        std::remove(path.c_str());
    }
}

void LookupRow(const std::string& folder, uint32_t count) {
    std::vector<std::string> names;
    names.reserve(count);
    for (uint32_t i = 0; i < count; ++i) {
        char name[64];
        std::snprintf(name, sizeof name, "Data\\Set%03u\\Item%07u.bin", i % 997, i);
        names.push_back(name);
    }
    const std::string path = folder + "/lookups.zqv";
    {
        BenchArchiveWriter writer(path);
        for (const std::string& name : names)
            writer.AddEmpty(name);
        if (!writer.Finish()) {
            std::printf("lookups: cannot write %s\n", path.c_str());
            return;
        }
    }
    ZFileEnableAttributes(false);
    Kovex::ScopedArchive archive;
    if (!ZFileOpenArchive(path.c_str(), 0, Kovex::kOpenLoadTables, archive.out())) {
        std::printf("lookups: the archive does not open\n");
        return;
    }
    Kovex::ArchiveContext* context = Kovex::GetArchivePtr(archive.get(), false);
    // Both sides look up the same keys, laid out the same way in memory and taken in the same
    // random order; small tables are gone through several times so that each timed run does
    // about a million lookups.
    std::vector<std::string> keys(names);
    std::shuffle(keys.begin(), keys.end(), std::mt19937(7));
    const uint32_t rounds = std::max(1u, 1000000u / count);
    const double engine = BestOfThree([&] {
        size_t found = 0;
        for (uint32_t round = 0; round < rounds; ++round) {
            for (const std::string& key : keys)
                found += Kovex::FindHashEntry(context, key.c_str(), true) >= 0;
        }
        return found == static_cast<size_t>(count) * rounds;
    });
    const double api = BestOfThree([&] {
        size_t hits = 0;
        for (uint32_t round = 0; round < rounds; ++round) {
            for (const std::string& key : keys)
                hits += ZFileFindFile(archive.get(), key.c_str(), nullptr, 0, nullptr, nullptr,
                                      -1) == 1;
        }
        return hits == static_cast<size_t>(count) * rounds;
    });
    archive.Reset();

    std::unordered_map<std::string, uint32_t> map;
    map.reserve(count);
    for (uint32_t i = 0; i < count; ++i)
        map.emplace(names[i], i);
    const double peer = BestOfThree([&] {
        size_t hits = 0;
        for (uint32_t round = 0; round < rounds; ++round) {
            for (const std::string& key : keys)
                hits += map.find(key) != map.end();
        }
        return hits == static_cast<size_t>(count) * rounds;
    });
    const double lookups = static_cast<double>(count) * rounds;
    std::printf("  %8u %14.1f %8.2f %14.1f %14.1f\n", count, engine / lookups * 1e9, engine / peer,
                api / lookups * 1e9, peer / lookups * 1e9);
    std::remove(path.c_str());
}

void LookupRows(const std::string& folder) {
    std::printf(
        "name lookups in random order, ns a lookup (goal: FindHashEntry within 1.5 times "
        "the map)\n");
    std::printf("  %8s %14s %8s %14s %14s\n", "entries", "FindHashEntry", "/ map", "ZFileFindFile",
                "unordered_map");
    for (uint32_t count : {10000u, 100000u, 1000000u})
        LookupRow(folder, count);
}

void OpenRows(const std::string& folder) {
    std::printf("open with the tables read, each in a fresh process\n");
    std::printf("  %8s %10s %12s %12s %8s %8s %12s %10s %14s\n", "entries", "open ms", "tables KiB",
                "peak KiB", "/ tables", "net", "list ms", "us/entry", "+ list KiB");
    // An archive of one entry first: what any open costs whatever its tables (the library's
    // first use, buffers of the file stack). "net" is the peak without it, over the tables.
    long long fixed = -1;
    for (uint32_t count : {1u, 10000u, 100000u, 1000000u}) {
        const std::string path = folder + "/open" + std::to_string(count) + ".zqv";
        uint64_t tableBytes = 0;
        {
            BenchArchiveWriter writer(path);
            for (uint32_t i = 0; i < count; ++i) {
                char name[64];
                std::snprintf(name, sizeof name, "Data\\Set%03u\\Item%07u.bin", i % 997, i);
                writer.AddEmpty(name);
            }
            if (!writer.Finish())
                continue;
            tableBytes = writer.tableBytes();
        }
        const std::string line = RunChild("--open-child '" + path + "'");
        std::remove(path.c_str());
        double openMs = 0;
        double listMs = 0;
        long long tables = 0;
        long long withList = 0;
        if (std::sscanf(line.c_str(), "%lf %lld %lf %lld", &openMs, &tables, &listMs, &withList) !=
            4) {
            std::printf("  %8u the child failed\n", count);
            continue;
        }
        if (count == 1) {
            fixed = tables;
            std::printf("  %8u %10.1f %12llu %12lld (the cost of any open)\n", count, openMs,
                        static_cast<unsigned long long>(tableBytes / 1024), tables);
            continue;
        }
        const double stored = static_cast<double>(tableBytes) / 1024;
        std::printf("  %8u %10.1f %12.0f %12lld %8.2f %8.2f %12.1f %10.2f %14lld\n", count, openMs,
                    stored, tables, static_cast<double>(tables) / stored,
                    fixed < 0 ? 0.0 : static_cast<double>(tables - fixed) / stored, listMs,
                    listMs * 1e3 / count, withList);
    }
    std::printf(
        "  (tables KiB: the stored hash and block tables; peak KiB: growth of the resident size "
        "while opening, goal within 1.25 times the tables; list: building the name list, goal "
        "linear)\n");
}

void MemoryRows(const std::string& folder) {
    const std::string path = folder + "/memory.zqv";
    {
        BenchArchiveWriter writer(path);
        writer.AddStoredText("stored16", 16 * kMiB);
        writer.AddStoredText("stored256", 256 * kMiB);
        writer.AddSectoredText("sectored16", 16 * kMiB);
        writer.AddSectoredText("sectored256", 256 * kMiB);
        if (!writer.Finish()) {
            std::printf("extraction memory: cannot write %s\n", path.c_str());
            return;
        }
    }
    std::printf("peak memory of extracting one file in 1 MiB pieces, each in a fresh process\n");
    for (const char* name : {"stored16", "stored256", "sectored16", "sectored256"}) {
        const std::string line = RunChild("--extract-child '" + path + "' " + name);
        if (line.empty())
            std::printf("  %-12s skipped (the file cannot be read here)\n", name);
        else
            std::printf("  %-12s %8lld KiB\n", name, std::atoll(line.c_str()));
    }
    std::remove(path.c_str());
}

void RemoveFolder(const std::string& folder) {
    if (DIR* dir = ::opendir(folder.c_str())) {
        while (const dirent* entry = ::readdir(dir)) {
            if (std::strcmp(entry->d_name, ".") != 0 && std::strcmp(entry->d_name, "..") != 0)
                std::remove((folder + "/" + entry->d_name).c_str());
        }
        ::closedir(dir);
    }
    ::rmdir(folder.c_str());
}

}  // namespace

int main(int argc, char** argv) {
    ZFileSetRepairDisabled(true);
    if (argc == 3 && std::strcmp(argv[1], "--open-child") == 0)
        return OpenChild(argv[2]);
    if (argc == 4 && std::strcmp(argv[1], "--extract-child") == 0)
        return ExtractChild(argv[2], argv[3]);

    char self[4096] = {};
    const ssize_t length = ::readlink("/proc/self/exe", self, sizeof self - 1);
    g_self = length > 0 ? std::string(self, static_cast<size_t>(length)) : argv[0];
    char pattern[] = "/tmp/archive-files-bench-XXXXXX";
    const char* folder = ::mkdtemp(pattern);
    if (folder == nullptr) {
        std::printf("archive_files_bench: no temporary folder\n");
        return 1;
    }
    // With arguments, only the rows they name (extraction, lookups, open, memory).
    auto wanted = [&](const char* row) {
        if (argc < 2)
            return true;
        for (int i = 1; i < argc; ++i) {
            if (std::strcmp(argv[i], row) == 0)
                return true;
        }
        return false;
    };
    if (wanted("extraction"))
        ExtractionRows(folder);
    if (wanted("lookups"))
        LookupRows(folder);
    if (wanted("open"))
        OpenRows(folder);
    if (wanted("memory"))
        MemoryRows(folder);
    RemoveFolder(folder);
    return 0;
}
