// Benchmarks of writing archives, each beside a peer on the same machine:
//
//   1. Creation of an archive from a folder of 100000 small files (text of 200 to 4000 bytes),
//      and from one of 10 large ones (32 MiB of text each), in files/s and MB/s of input, beside
//      `zip -r -q` of the same folder (the row prints a message when zip is missing). The engine
//      adds each file as the archive tool does: opened on disk and copied in, in zlib sectors.
//   2. The cost of adding one 64 KiB file to an archive that holds 1 MiB, 64 MiB and 1 GiB
//      (goal: the same at every size, since a change writes only the new file and the tail of
//      tables behind it).
//
// Trees and archives are written at run time into a temporary folder, removed at the end.
// Times are the best of three runs (the creation rows: of two). Arguments name the rows to run
// (create, add); without any, both run.
#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "archive/api/archive_files.h"
#include "archive/api/archive_handles.h"
#include "archive/api/library_state.h"
#include "archive/api/scoped_handles.h"
#include "archive/open/archive_open.h"
#include "archive/write/archive_copy.h"
#include "archive/write/archive_create.h"

namespace {

namespace Kovex = Corvalen::Kovex;
using Clock = std::chrono::steady_clock;

constexpr uint32_t kZCompSectors = 0x200;
constexpr uint64_t kMiB = 1u << 20;

double Seconds(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

template <typename F>
double BestOf(int runs, F&& run) {
    double best = 1e30;
    for (int i = 0; i < runs; ++i) {
        const auto start = Clock::now();
        if (!run())
            return -1;
        best = std::min(best, Seconds(start));
    }
    return best;
}

// Text-like bytes (words, numbers, line ends) that deflate shrinks to about a third.
void FillText(std::mt19937* random, std::string* out, size_t length) {
    static const char* const kWords[] = {"archive", "sector", "table", "stream", "engine",
                                         "setup",   "file",   "block", "hash",   "name",
                                         "value",   "index",  "layer", "open",   "read"};
    out->clear();
    while (out->size() < length) {
        const uint32_t pick = (*random)();
        if (pick % 11 == 0)
            *out += std::to_string(pick % 100000);
        else
            *out += kWords[pick % std::size(kWords)];
        *out += pick % 13 == 0 ? '\n' : ' ';
    }
    out->resize(length);
}

bool WriteDiskFile(const std::string& path, const std::string& bytes) {
    FILE* file = std::fopen(path.c_str(), "wb");
    if (file == nullptr)
        return false;
    const bool written = std::fwrite(bytes.data(), 1, bytes.size(), file) == bytes.size();
    return std::fclose(file) == 0 && written;
}

void RemoveTree(const std::string& path) {
    struct stat info {};
    if (::lstat(path.c_str(), &info) != 0)
        return;
    if (S_ISDIR(info.st_mode)) {
        if (DIR* dir = ::opendir(path.c_str())) {
            while (const dirent* entry = ::readdir(dir)) {
                if (std::strcmp(entry->d_name, ".") != 0 && std::strcmp(entry->d_name, "..") != 0)
                    RemoveTree(path + "/" + entry->d_name);
            }
            ::closedir(dir);
        }
        ::rmdir(path.c_str());
    } else {
        std::remove(path.c_str());
    }
}

struct Tree {
    std::string root;
    std::vector<std::string> files;  // relative to root, '/' separated
    uint64_t bytes = 0;
};

// `count` files of `minimum` to `maximum` bytes, 100 to a folder.
bool MakeTree(const std::string& root, uint32_t count, size_t minimum, size_t maximum, Tree* tree) {
    tree->root = root;
    if (::mkdir(root.c_str(), 0755) != 0)
        return false;
    std::mt19937 random(count);
    std::string bytes;
    for (uint32_t i = 0; i < count; ++i) {
        char folder[32];
        std::snprintf(folder, sizeof folder, "d%04u", i / 100);
        if (i % 100 == 0 && ::mkdir((root + "/" + folder).c_str(), 0755) != 0)
            return false;
        char name[64];
        std::snprintf(name, sizeof name, "%s/file%06u.txt", folder, i);
        const size_t length =
            minimum == maximum ? minimum : minimum + random() % (maximum - minimum + 1);
        FillText(&random, &bytes, length);
        if (!WriteDiskFile(root + "/" + name, bytes))
            return false;
        tree->files.push_back(name);
        tree->bytes += length;
    }
    return true;
}

std::string ArchiveName(std::string name) {
    std::replace(name.begin(), name.end(), '/', '\\');
    return name;
}

bool CreateEmpty(const std::string& path, HZARCHIVE* out) {
    Kovex::ArchiveSettings settings;
    return ZFileCreateArchiveBasic(path.c_str(), 0, 0, out, &settings);
}

// Copies the disk file in as the archive tool's add does.
bool AddDiskFile(HZARCHIVE archive, const std::string& path, const std::string& name) {
    Kovex::ScopedFile source;
    if (ZFileOpenFile(0, path.c_str(), Kovex::kFindLooseByName | Kovex::kFindLooseOnly,
                      source.out()) == 0)
        return false;
    return ZFileCopyFileSlow(source.get(), archive, name.c_str(),
                             kZCompSectors | Kovex::kFindLooseByName, 0);
}

bool EngineCreate(const Tree& tree, const std::string& path) {
    std::remove(path.c_str());
    HZARCHIVE handle = 0;
    if (!CreateEmpty(path, &handle))
        return false;
    for (const std::string& file : tree.files) {
        if (!AddDiskFile(handle, tree.root + "/" + file, ArchiveName(file))) {
            ZFileCloseArchiveNoCommit(handle);
            return false;
        }
    }
    return ZFileCloseArchive(handle);
}

bool HaveZip() {
    return std::system("command -v zip >/dev/null 2>&1") == 0;
}

bool ZipCreate(const Tree& tree, const std::string& path) {
    std::remove(path.c_str());
    const std::string command = "cd '" + tree.root + "' && zip -r -q '" + path + "' . >/dev/null";
    return std::system(command.c_str()) == 0;
}

int64_t FileBytes(const std::string& path) {
    struct stat info {};
    return ::stat(path.c_str(), &info) == 0 ? static_cast<int64_t>(info.st_size) : -1;
}

void CreateRow(const std::string& folder, const char* label, uint32_t count, size_t minimum,
               size_t maximum) {
    Tree tree;
    const std::string root = folder + "/tree";
    if (!MakeTree(root, count, minimum, maximum, &tree)) {
        std::printf("  %s: cannot write the folder\n", label);
        RemoveTree(root);
        return;
    }
    const std::string archive = folder + "/created.zqv";
    const std::string zip = folder + "/created.zip";
    const double engine = BestOf(2, [&] { return EngineCreate(tree, archive); });
    const int64_t engineBytes = FileBytes(archive);
    std::remove(archive.c_str());
    std::printf("  %s, %.1f MiB\n", label, static_cast<double>(tree.bytes) / kMiB);
    if (engine < 0) {
        std::printf("    the engine failed to create the archive\n");
    } else {
        std::printf("    engine   %9.1f files/s %8.1f MB/s   %.1f MiB written\n", count / engine,
                    static_cast<double>(tree.bytes) / 1e6 / engine,
                    static_cast<double>(engineBytes) / kMiB);
    }
    if (!HaveZip()) {
        std::printf("    zip -r   skipped (zip is not installed)\n");
    } else {
        const double peer = BestOf(2, [&] { return ZipCreate(tree, zip); });
        const int64_t zipBytes = FileBytes(zip);
        std::remove(zip.c_str());
        if (peer > 0) {
            std::printf("    zip -r   %9.1f files/s %8.1f MB/s   %.1f MiB written\n", count / peer,
                        static_cast<double>(tree.bytes) / 1e6 / peer,
                        static_cast<double>(zipBytes) / kMiB);
            if (engine > 0)
                std::printf("    the engine is %.2f times as fast as zip -r\n", peer / engine);
        }
    }
    RemoveTree(root);
}

// An archive of one stored file of `size` bytes, written in 1 MiB pieces.
bool MakeArchiveOf(const std::string& path, uint64_t size) {
    std::remove(path.c_str());
    HZARCHIVE handle = 0;
    if (!CreateEmpty(path, &handle))
        return false;
    bool ok = false;
    {
        Kovex::ScopedFile file;
        if (ZFileCreateFile(handle, "base.bin", static_cast<uint32_t>(size), 0, file.out())) {
            std::mt19937 random(5);
            std::string piece;
            ok = true;
            for (uint64_t at = 0; ok && at < size; at += kMiB) {
                FillText(&random, &piece, static_cast<size_t>(std::min<uint64_t>(kMiB, size - at)));
                ok = ZFileWriteFile(file.get(), piece.data(), static_cast<uint32_t>(piece.size()));
            }
        }
    }
    return ZFileCloseArchive(handle) && ok;
}

void AddRows(const std::string& folder) {
    std::printf("adding one 64 KiB file (zlib sectors) to an archive, open to close\n");
    const std::string small = folder + "/small.txt";
    {
        std::mt19937 random(9);
        std::string bytes;
        FillText(&random, &bytes, 64 * 1024);
        if (!WriteDiskFile(small, bytes)) {
            std::printf("  cannot write the file to add\n");
            return;
        }
    }
    double first = 0;
    for (const uint64_t size : {kMiB, 64 * kMiB, 1024 * kMiB}) {
        const std::string path = folder + "/base.zqv";
        if (!MakeArchiveOf(path, size)) {
            std::printf("  %6llu MiB: cannot write the archive\n",
                        static_cast<unsigned long long>(size / kMiB));
            std::remove(path.c_str());
            continue;
        }
        int round = 0;
        const double seconds = BestOf(3, [&] {
            Kovex::ScopedArchive archive;
            if (!ZFileOpenArchive(path.c_str(), 0, Kovex::kOpenLoadTables | Kovex::kOpenWritable,
                                  archive.out()))
                return false;
            const std::string name = "added" + std::to_string(round++) + ".txt";
            return AddDiskFile(archive.get(), small, name) && ZFileCloseArchive(archive.release());
        });
        if (seconds < 0) {
            std::printf("  %6llu MiB: the add failed\n",
                        static_cast<unsigned long long>(size / kMiB));
        } else {
            if (first == 0)
                first = seconds;
            std::printf("  %6llu MiB archive %9.2f ms   %.2f times the 1 MiB archive's\n",
                        static_cast<unsigned long long>(size / kMiB), seconds * 1e3,
                        seconds / first);
        }
        std::remove(path.c_str());
    }
    std::remove(small.c_str());
}

}  // namespace

int main(int argc, char** argv) {
    ZFileSetRepairDisabled(true);
    char pattern[] = "/tmp/archive-write-bench-XXXXXX";
    const char* folder = ::mkdtemp(pattern);
    if (folder == nullptr) {
        std::printf("archive_write_bench: no temporary folder\n");
        return 1;
    }
    auto wanted = [&](const char* row) {
        if (argc < 2)
            return true;
        for (int i = 1; i < argc; ++i) {
            if (std::strcmp(argv[i], row) == 0)
                return true;
        }
        return false;
    };
    if (wanted("create")) {
        std::printf("creation of an archive from a folder, beside zip -r -q of the folder\n");
        CreateRow(folder, "100000 files of 200 to 4000 bytes", 100000, 200, 4000);
        CreateRow(folder, "10 files of 32 MiB", 10, 32 * kMiB, 32 * kMiB);
    }
    if (wanted("add"))
        AddRows(folder);
    RemoveTree(folder);
    return 0;
}
