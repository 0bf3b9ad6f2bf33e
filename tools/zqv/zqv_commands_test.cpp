// zqv's commands over hand-built archives: listing, extracting (hostile names refused, files
// byte-exact, links on the way refused) and verifying against the kept MD5s and CRC-32s.
#include "tools/zqv/zqv_commands.h"

#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "archive/api/archive_handles.h"
#include "archive/api/library_state.h"
#include "archive/builder/archive_builder.h"
#include "archive/format/layout.h"
#include "core/hash/checksum.h"
#include "core/hash/md5.h"
#include "testing/file_contents.h"
#include "testing/scoped_working_directory.h"
#include "testing/temp_folder.h"

namespace Zqv {
namespace {

using Corvalen::Kovex::testing::ArchiveBuilder;
using Corvalen::Kovex::testing::BuiltArchive;

// Returns the digest as 16 raw bytes, not hex, because Build appends it directly to the binary MD5
// column of "(attributes)". The string is sized beforehand since MD5Buffer writes through the bare
// pointer.
std::string MD5Of(const std::string& data) {
    std::string digest(16, '\0');
    Corvalen::Hash::MD5Buffer(reinterpret_cast<uint8_t*>(digest.data()), data.data(),
                              static_cast<int32_t>(data.size()));
    return digest;
}

// Appends the low `width` bytes of `value`, least significant first, whatever the host's byte
// order: Put(&s, 100, 4) adds 64 00 00 00.
void Put(std::string* out, uint64_t value, int width) {
    for (int i = 0; i < width; ++i)
        out->push_back(static_cast<char>(value >> (8 * i)));
}

// The archive of `files` (name, data) with a list file and "(attributes)" keeping CRC-32s and
// MD5s of every file.
// With `encoded`, the files are stored in enciphered zlib sectors.
BuiltArchive Build(const std::vector<std::pair<std::string, std::string>>& files,
                   bool encoded = false) {
    ArchiveBuilder builder;
    std::string list;
    for (const auto& [name, data] : files) {
        Corvalen::Kovex::testing::ArchiveFile file;
        file.name = name;
        file.data = data;
        if (encoded) {
            file.flags |= 0x0200 | 0x00010000;
            file.encode = true;
        }
        builder.AddFile(file);
        // The list file has one name per line, in the order the files are added. It names neither
        // itself nor "(attributes)".
        list += name + "\r\n";
    }
    builder.AddFile("(listfile)", list);
    // The columns below hold one entry for each file in the archive, so the list file and
    // "(attributes)" count too. With the three files of kFiles, n is 5, which makes 8 bytes of
    // leading words, 20 of CRC-32s and 80 of MD5s.
    const uint32_t n = static_cast<uint32_t>(files.size() + 2);
    std::string attributes;
    Put(&attributes, 100, 4);
    Put(&attributes, 5, 4);
    // The CRC-32s form one whole column and the MD5s a second one after it, both indexed in the
    // order the files were added. The last two entries stay zero: the attributes cannot hold a
    // digest of themselves, and the list file gets none either.
    for (uint32_t i = 0; i < n; ++i)
        Put(&attributes,
            i < files.size()
                ? Corvalen::Hash::Crc32(files[i].second.data(), files[i].second.size(), 0)
                : 0,
            4);
    for (uint32_t i = 0; i < n; ++i)
        attributes += i < files.size() ? MD5Of(files[i].second) : std::string(16, '\0');
    builder.AddFile("(attributes)", attributes);
    return builder.Build();
}

// Runs commands through Zqv::Run exactly as a command line would, with both output streams
// captured. Each test gets its own folder, and TearDown checks after each one that no archive
// handle is left behind.
class ZqvTest : public ::testing::Test {
protected:
    // The engine's state is process-wide, so a base path set by one test would reach the next.
    // Asking for the open archives afterwards catches a command that returned, on success or on an
    // error path, without closing its handle.
    void TearDown() override {
        ZFileSetBasePath("");
        HZARCHIVE handles[Corvalen::Kovex::kArchiveSlotCount];
        EXPECT_EQ(ZFileListArchives(handles, Corvalen::Kovex::kArchiveSlotCount), 0u);
    }

    // Empties both streams first, so out_ and err_ hold the last command's output alone. Check
    // them before calling Command again.
    int Command(const std::vector<std::string>& arguments) {
        out_.str("");
        err_.str("");
        return Zqv::Run(arguments, out_, err_);
    }

    // Uses the same path on each call, so a second Write in a test replaces the first archive. The
    // checks are EXPECT because gtest's ASSERT macros return void and cannot be used in a function
    // that returns a string.
    std::string Write(const BuiltArchive& built) {
        const std::string path = folder_ / "archive.zqv";
        EXPECT_TRUE(ostv::testing::WriteFile(path, built.bytes));
        return path;
    }

    ostv::testing::TempFolder folder_{"zqv"};
    std::ostringstream out_;
    std::ostringstream err_;
};

// The order matters: listings and verify reports are compared in this order, and the damage test
// reaches tool.bin as index 1. The names cover the top level, one folder and a folder within a
// folder.
const std::vector<std::pair<std::string, std::string>> kFiles = {
    {"readme.txt", "read me"},
    {"bin\\tool.bin", std::string(3000, 't')},
    {"bin\\sub\\deep.dat", "deep"},
};

TEST_F(ZqvTest, ListsEveryFile) {
    const std::string path = Write(Build(kFiles));
    EXPECT_EQ(Command({"list", path}), 0) << err_.str();
    // The two sizes are right-aligned in 12 columns each, followed by eight hex digits of flags.
    // Both sizes agree because Build stores these files without zlib unless `encoded` is set.
    EXPECT_EQ(out_.str(),
              "           7            7 80000000 readme.txt\n"
              "        3000         3000 80000000 bin\\tool.bin\n"
              "           4            4 80000000 bin\\sub\\deep.dat\n");
    EXPECT_EQ(Command({"list", path, "*.txt"}), 0);
    EXPECT_EQ(out_.str(), "           7            7 80000000 readme.txt\n");
}

TEST_F(ZqvTest, ExtractsByteExact) {
    const std::string path = Write(Build(kFiles));
    const std::string target = folder_ / "out";
    EXPECT_EQ(Command({"extract", path, target}), 0) << err_.str();
    EXPECT_EQ(out_.str(), "3 files extracted\n");
    EXPECT_EQ(ostv::testing::ReadFile(target + "/readme.txt"), "read me");
    EXPECT_EQ(ostv::testing::ReadFile(target + "/bin/tool.bin"), std::string(3000, 't'));
    EXPECT_EQ(ostv::testing::ReadFile(target + "/bin/sub/deep.dat"), "deep");
}

TEST_F(ZqvTest, CompressedFilesExtractAndVerify) {
    // A copy, so that the shared kFiles stays as the other tests expect it. The 50004 bytes end in
    // text unlike the rest, so a wrong or missing end would show in the comparison.
    std::vector<std::pair<std::string, std::string>> files = kFiles;
    files.push_back({"big.txt", std::string(50000, 'b') + "tail"});
    const std::string path = Write(Build(files, true));
    const std::string target = folder_ / "out";
    EXPECT_EQ(Command({"extract", path, target}), 0) << err_.str();
    EXPECT_EQ(ostv::testing::ReadFile(target + "/big.txt"), std::string(50000, 'b') + "tail");
    EXPECT_EQ(ostv::testing::ReadFile(target + "/bin/tool.bin"), std::string(3000, 't'));
    // Build takes its digests from the plain data, so this passes only if verify compares the
    // decoded bytes and not the stored ones.
    EXPECT_EQ(Command({"verify", path}), 0) << out_.str();
    // Three files of kFiles and big.txt; the list file and "(attributes)" are not counted.
    EXPECT_NE(out_.str().find("4 good, 0 bad"), std::string::npos);
}

TEST_F(ZqvTest, HostileNamesAreRefused) {
    std::vector<std::pair<std::string, std::string>> files = kFiles;
    // The first name climbs out at once. The second enters "bin" and then goes up twice, which
    // ends one level above the target. The next two are absolute, one with each separator.
    files.push_back({"..\\escaped.txt", "out"});
    files.push_back({"bin\\..\\..\\up.txt", "up"});
    files.push_back({"\\rooted.txt", "rooted"});
    files.push_back({"/etc/absolute.txt", "absolute"});
    // An escape byte is odd but legal in a file name and does not leave the folder, so this file
    // is extracted; only its display changes.
    files.push_back({"odd\x1b[31m.txt", "escape"});
    const std::string path = Write(Build(files));
    const std::string target = folder_ / "out";
    EXPECT_EQ(Command({"extract", path, target}), 1);
    // Of eight files four are refused and four written: the three of kFiles and the odd one. A
    // refusal turns the exit code to 1 but does not stop the files that come after it.
    EXPECT_EQ(out_.str(), "4 files extracted\n");
    for (const char* refused :
         {"..\\escaped.txt", "bin\\..\\..\\up.txt", "\\rooted.txt", "/etc/absolute.txt"}) {
        SCOPED_TRACE(refused);
        EXPECT_NE(
            err_.str().find(std::string("zqv: refused ") + refused + ": it leaves the folder"),
            std::string::npos)
            << err_.str();
    }
    // These are the places where the two climbing names would land if they were joined to the
    // target raw: out/../escaped.txt and out/bin/../../up.txt both resolve into folder_.
    EXPECT_FALSE(ostv::testing::Exists(folder_ / "escaped.txt"));
    EXPECT_FALSE(ostv::testing::Exists(folder_ / "up.txt"));
    EXPECT_EQ(ostv::testing::ReadFile(target + "/odd\x1b[31m.txt"), "escape");
    EXPECT_EQ(ostv::testing::ReadFile(target + "/readme.txt"), "read me");

    // Listed, the escape byte is shown escaped.
    EXPECT_EQ(Command({"list", path, "odd*"}), 0);
    EXPECT_NE(out_.str().find("odd\\x1B[31m.txt"), std::string::npos) << out_.str();
}

// The archive's names are harmless here; the way out is a link already on disk. A check of the
// names alone would let bin\tool.bin through and write it into "elsewhere".
TEST_F(ZqvTest, LinksOnTheWayAreRefused) {
    const std::string path = Write(Build(kFiles));
    const std::string target = folder_ / "out";
    const std::string elsewhere = folder_ / "elsewhere";
    std::filesystem::create_directories(target);
    std::filesystem::create_directories(elsewhere);
    // An ASSERT, because without the link the extraction would simply succeed and the later checks
    // would say nothing about links.
    ASSERT_EQ(::symlink(elsewhere.c_str(), (target + "/bin").c_str()), 0);
    EXPECT_EQ(Command({"extract", path, target}), 1);
    EXPECT_NE(err_.str().find("zqv: refused bin\\tool.bin: a link lies on its way"),
              std::string::npos)
        << err_.str();
    EXPECT_FALSE(ostv::testing::Exists(elsewhere + "/tool.bin"));
    // The refusal covers only the files below the link, so one beside it still arrives.
    EXPECT_EQ(ostv::testing::ReadFile(target + "/readme.txt"), "read me");
}

TEST_F(ZqvTest, VerifyComparesKeptDigests) {
    BuiltArchive built = Build(kFiles);
    std::string path = Write(built);
    EXPECT_EQ(Command({"verify", path}), 0) << err_.str();
    EXPECT_EQ(out_.str(),
              "OK readme.txt\nOK bin\\tool.bin\nOK bin\\sub\\deep.dat\n3 good, 0 bad\n");

    // A byte of tool.bin damaged: its MD5 no longer matches.
    built.bytes[built.headerOffset + built.filePositions[1] + 10] ^= 1;
    path = Write(built);
    EXPECT_EQ(Command({"verify", path}), 1);
    EXPECT_NE(out_.str().find("BAD MD5 bin\\tool.bin\n"), std::string::npos) << out_.str();
    EXPECT_NE(out_.str().find("2 good, 1 bad\n"), std::string::npos);
}

TEST_F(ZqvTest, UsageAndArchivesThatDoNotOpen) {
    EXPECT_EQ(Command({}), 2);
    EXPECT_NE(err_.str().find("zqv list <archive>"), std::string::npos);
    EXPECT_EQ(Command({"frobnicate", "x"}), 2);
    const std::string junk = folder_ / "junk.zqv";
    ASSERT_TRUE(ostv::testing::WriteFile(junk, "not an archive at all"));
    // An archive that does not open gives 2, as a usage error does, while a damaged file inside
    // one that opens gives 1.
    EXPECT_EQ(Command({"verify", junk}), 2);
    EXPECT_NE(err_.str().find("zqv: cannot open " + junk + ": error 108"), std::string::npos)
        << err_.str();
}

TEST_F(ZqvTest, CommandLines) {
    const std::string archive = Write(Build(kFiles));
    const std::string folder = folder_ / "plain";
    std::filesystem::create_directories(folder);
    // Only the beginning of the usage text, enough to recognize it on either stream without tying
    // the cases to the full wording.
    const std::string usage = "usage: zqv create <archive> [--sector-size=N] [--version=1|3]";
    struct Case {
        const char* name;
        std::vector<std::string> arguments;
        int status;
        std::string out;  // standard output starts with this
        std::string err;  // standard error holds this
    };
    // Bad arguments give 2, but creating over an existing file gives 1, since that command line is
    // well formed and the work itself fails. Help goes to standard output, and the same text goes
    // to standard error when it follows a usage error.
    const Case cases[] = {
        {"--help", {"--help"}, 0, usage, ""},
        {"-h", {"-h"}, 0, usage, ""},
        {"help", {"help"}, 0, usage, ""},
        {"an unknown command is named",
         {"frobnicate", "x"},
         2,
         "",
         "zqv: unknown command frobnicate\n" + usage},
        {"an unknown command is shown escaped",
         {"bad\x1b[0m"},
         2,
         "",
         "zqv: unknown command bad\\x1B[0m\n"},
        {"list without an archive", {"list"}, 2, "", "zqv: wrong number of arguments for list\n"},
        {"extract without a folder",
         {"extract", archive},
         2,
         "",
         "zqv: wrong number of arguments for extract\n" + usage},
        {"add without a path", {"add", archive}, 2, "", "zqv: wrong number of arguments for add\n"},
        {"rename without its new name",
         {"rename", archive, "readme.txt"},
         2,
         "",
         "zqv: wrong number of arguments for rename\n"},
        {"remove without a name", {"remove", archive}, 2, "", "wrong number of arguments"},
        {"create with an unknown option",
         {"create", folder_ / "new.zqv", "--fast"},
         2,
         "",
         "zqv: unknown option --fast for create\n"},
        {"create with a bad version",
         {"create", folder_ / "new.zqv", "--version=2"},
         2,
         "",
         "zqv: unknown option --version=2 for create\n"},
        {"create over an existing file",
         {"create", archive},
         1,
         "",
         "zqv: " + archive + " exists already\n"},
        {"verify with a pattern",
         {"verify", archive, "*"},
         2,
         "",
         "zqv: wrong number of arguments for verify\n"},
        {"list of a folder",
         {"list", folder},
         2,
         "",
         "zqv: cannot open " + folder + ": it is a folder, not an archive\n"},
        {"extract of a folder",
         {"extract", folder, folder_ / "out"},
         2,
         "",
         "it is a folder, not an archive"},
        {"verify of a folder", {"verify", folder}, 2, "", "it is a folder, not an archive"},
        {"an empty archive path", {"list", ""}, 2, "", "zqv: cannot make  an absolute path\n"},
        {"list of an archive", {"list", archive, "*.txt"}, 0, "           7            7", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(Command(c.arguments), c.status);
        // Compares a prefix. If the output is shorter than c.out, substr returns what there is,
        // and the comparison fails instead of throwing.
        EXPECT_EQ(out_.str().substr(0, c.out.size()), c.out) << out_.str();
        // An empty expectation would match any output, both as a prefix here and in the search
        // below, so for either stream it is taken to mean that nothing may be printed.
        if (c.out.empty()) {
            EXPECT_EQ(out_.str(), "");
        }
        if (c.err.empty()) {
            EXPECT_EQ(err_.str(), "");
        } else {
            EXPECT_NE(err_.str().find(c.err), std::string::npos) << err_.str();
        }
    }
    // The case that extracts from a folder names this destination. The archive has to be refused
    // before the destination is created.
    EXPECT_FALSE(ostv::testing::Exists(folder_ / "out"));
}

TEST_F(ZqvTest, RelativePathsAreTakenFromTheWorkingDirectory) {
    // The engine's base path (the program's own folder) is elsewhere: nothing may land there.
    const std::string work = folder_ / "work";
    const std::string base = folder_ / "base";
    std::filesystem::create_directories(work);
    std::filesystem::create_directories(base);
    ASSERT_TRUE(ZFileSetBasePath(base.c_str()));
    ASSERT_TRUE(ostv::testing::WriteFile(work + "/archive.zqv", Build(kFiles).bytes));
    // This archive exists only below the base path, so the listing near the end can find it only
    // if the engine's base path is consulted.
    ASSERT_TRUE(ostv::testing::WriteFile(base + "/elsewhere.zqv", Build(kFiles).bytes));
    ostv::testing::ScopedWorkingDirectory inWork(work);
    // If the change of directory failed, the relative targets below would be created wherever the
    // tests were started.
    ASSERT_TRUE(inWork.changed());

    // Three spellings of a destination: a bare name, a dotted path with a missing parent and a
    // closing slash, and one that goes through "sub" and back. The test never creates "sub", yet
    // the last is expected to end up in work/out2.
    for (const char* target : {"out", "./nested/out/", "sub/../out2"}) {
        SCOPED_TRACE(target);
        EXPECT_EQ(Command({"extract", "archive.zqv", target}), 0) << err_.str();
        EXPECT_EQ(out_.str(), "3 files extracted\n");
    }
    for (const char* folder : {"/out", "/nested/out", "/out2"}) {
        SCOPED_TRACE(folder);
        EXPECT_EQ(ostv::testing::ReadFile(work + folder + "/readme.txt"), "read me");
        EXPECT_EQ(ostv::testing::ReadFile(work + folder + "/bin/sub/deep.dat"), "deep");
    }
    EXPECT_FALSE(ostv::testing::Exists(base + "/out"));
    EXPECT_FALSE(ostv::testing::Exists(base + "/nested"));
    EXPECT_FALSE(ostv::testing::Exists(base + "/out2"));

    // A link inside the real destination is seen, whichever way the folder was typed.
    const std::string outside = folder_ / "outside";
    std::filesystem::create_directories(work + "/linked");
    std::filesystem::create_directories(outside);
    ASSERT_EQ(::symlink(outside.c_str(), (work + "/linked/bin").c_str()), 0);
    EXPECT_EQ(Command({"extract", "archive.zqv", "linked"}), 1);
    EXPECT_NE(err_.str().find("zqv: refused bin\\tool.bin: a link lies on its way"),
              std::string::npos)
        << err_.str();
    EXPECT_FALSE(ostv::testing::Exists(outside + "/tool.bin"));
    EXPECT_FALSE(ostv::testing::Exists(outside + "/sub/deep.dat"));
    EXPECT_EQ(ostv::testing::ReadFile(work + "/linked/readme.txt"), "read me");

    // An archive named relative to the working directory is looked for there only.
    EXPECT_EQ(Command({"list", "elsewhere.zqv"}), 2);
    EXPECT_NE(err_.str().find("zqv: cannot open elsewhere.zqv: error 2"), std::string::npos)
        << err_.str();
    EXPECT_EQ(Command({"verify", "archive.zqv"}), 0) << err_.str();
}

TEST_F(ZqvTest, CreateAddAndReadBack) {
    // A folder of files, added whole, then one file more under a name of its own.
    const std::string tree = folder_ / "tree";
    std::filesystem::create_directories(tree + "/bin/sub");
    for (const auto& [name, data] : kFiles) {
        // The names in kFiles use the archive's separator, so it is swapped to get the path on
        // disk. Adding the tree must then turn it back, which lets the same table serve for both
        // sides.
        std::string path = tree + "/" + name;
        std::replace(path.begin(), path.end(), '\\', '/');
        ASSERT_TRUE(ostv::testing::WriteFile(path, data));
    }
    const std::string extra = folder_ / "extra.bin";
    ASSERT_TRUE(ostv::testing::WriteFile(extra, std::string(100000, 'e') + "nd"));
    const std::string archive = folder_ / "made.zqv";
    // 16384 is 512 x 32, so it meets the power-of-two rule for sector sizes.
    ASSERT_EQ(Command({"create", archive, "--sector-size=16384", "--version=3"}), 0) << err_.str();
    EXPECT_EQ(out_.str(), "created " + archive + "\n");
    ASSERT_EQ(Command({"add", archive, tree}), 0) << err_.str();
    // The files are reported sorted by path, not in the order of kFiles or in whatever order the
    // file system returns them.
    EXPECT_EQ(out_.str(),
              "added bin\\sub\\deep.dat (4 bytes)\n"
              "added bin\\tool.bin (3000 bytes)\n"
              "added readme.txt (7 bytes)\n");
    // The name is given with "/" and listed below with "\". A run of one letter would shrink
    // greatly under zlib, so equal sizes of 100002 in that listing show that --stored was honored.
    ASSERT_EQ(Command({"add", archive, extra, "data/extra.bin", "--stored"}), 0) << err_.str();
    // The same tree under a prefix gives new names such as copy\bin\tool.bin, so nothing is
    // replaced: 3 + 1 + 3 makes the 7 files verified next.
    ASSERT_EQ(Command({"add", archive, tree, "copy"}), 0) << err_.str();

    EXPECT_EQ(Command({"verify", archive}), 0) << out_.str() << err_.str();
    EXPECT_NE(out_.str().find("7 good, 0 bad"), std::string::npos) << out_.str();
    EXPECT_EQ(Command({"list", archive, "data*"}), 0);
    EXPECT_EQ(out_.str(), "      100002       100002 80000000 data\\extra.bin\n");
    const std::string target = folder_ / "out";
    EXPECT_EQ(Command({"extract", archive, target}), 0) << err_.str();
    EXPECT_EQ(ostv::testing::ReadFile(target + "/copy/bin/tool.bin"), std::string(3000, 't'));
    EXPECT_EQ(ostv::testing::ReadFile(target + "/data/extra.bin"), std::string(100000, 'e') + "nd");

    // Adding a name again replaces it.
    ASSERT_TRUE(ostv::testing::WriteFile(extra, "short now"));
    ASSERT_EQ(Command({"add", archive, extra, "data\\extra.bin"}), 0) << err_.str();
    EXPECT_EQ(Command({"list", archive, "data*"}), 0);
    // "short now" is 9 bytes. Only the size column is checked, because this add leaves out
    // --stored, so the stored size and the flags depend on the compression.
    EXPECT_NE(out_.str().find("           9 "), std::string::npos) << out_.str();
}

TEST_F(ZqvTest, RemoveAndRenameKeepTheOtherFiles) {
    // Enciphered sectors make this stricter than a change of names: after the rename and the
    // removal, the files still have to decode to the same bytes.
    const std::string archive = Write(Build(kFiles, true));
    EXPECT_EQ(Command({"rename", archive, "bin/tool.bin", "tools/tool.bin"}), 0) << err_.str();
    EXPECT_EQ(out_.str(), "renamed bin\\tool.bin to tools\\tool.bin\n");
    // A missing name gives exit code 1, but the names that do exist are still removed.
    EXPECT_EQ(Command({"remove", archive, "readme.txt", "missing.txt"}), 1);
    EXPECT_EQ(out_.str(), "removed readme.txt\n");
    EXPECT_NE(err_.str().find("zqv: no file missing.txt in " + archive), std::string::npos);
    // The new name is already taken by the first rename, so this must fail and leave both files
    // alone, as the extraction below confirms.
    EXPECT_EQ(Command({"rename", archive, "bin\\sub\\deep.dat", "tools\\tool.bin"}), 1);
    EXPECT_NE(err_.str().find("exists already"), std::string::npos);
    EXPECT_EQ(Command({"rename", archive, "nothing", "else"}), 1);

    const std::string target = folder_ / "out";
    EXPECT_EQ(Command({"extract", archive, target}), 0) << err_.str();
    EXPECT_EQ(out_.str(), "2 files extracted\n");
    EXPECT_EQ(ostv::testing::ReadFile(target + "/tools/tool.bin"), std::string(3000, 't'));
    EXPECT_EQ(ostv::testing::ReadFile(target + "/bin/sub/deep.dat"), "deep");
    EXPECT_FALSE(ostv::testing::Exists(target + "/readme.txt"));
    EXPECT_EQ(Command({"verify", archive}), 0) << out_.str();
}

TEST_F(ZqvTest, AFailedAddLeavesTheArchiveAsItWas) {
    const std::string archive = Write(Build(kFiles));
    // The whole file is kept, so the comparison after the failure covers every byte of the archive
    // and not just its list of names.
    const std::string before = ostv::testing::ReadFile(archive);
    const std::string tree = folder_ / "tree";
    std::filesystem::create_directories(tree);
    // "good.txt" sorts before "line\nend.txt", so the failure comes when the archive has already
    // been changed and there is something to undo.
    ASSERT_TRUE(ostv::testing::WriteFile(tree + "/good.txt", "good"));
    // A name no list file can hold (it has a line end) is refused, after "good.txt" was added.
    ASSERT_TRUE(ostv::testing::WriteFile(tree + "/line\nend.txt", "refused"));
    EXPECT_EQ(Command({"add", archive, tree}), 1);
    EXPECT_NE(err_.str().find("zqv: nothing was added"), std::string::npos) << err_.str();
    EXPECT_EQ(ostv::testing::ReadFile(archive), before);
    // The restore must also clear away this file beside the archive, not only put the contents
    // back.
    EXPECT_FALSE(ostv::testing::Exists(archive + ".writeCacheBackup"));
    EXPECT_EQ(Command({"list", archive}), 0) << err_.str();
}

}  // namespace
}  // namespace Zqv
