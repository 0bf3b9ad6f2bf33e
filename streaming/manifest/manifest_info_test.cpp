// Reading, writing and loading manifests, and the manifest object's queries.
#include "streaming/manifest/manifest_info.h"

#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/error/error.h"
#include "core/file/file_api.h"
#include "core/hash/md5.h"
#include "streaming/inode/inode.h"
#include "streaming/manifest/manifest_api.h"
#include "streaming/url/download.h"
#include "testing/file_contents.h"
#include "testing/temp_folder.h"
#include "tools/download_server/download_server.h"

namespace Corvalen::Streaming {
namespace {

using Manifests::FileItem;
using Manifests::ServerItem;

// Whether the calling thread's error chain holds an entry whose message contains `text`.
bool ChainHas(const std::string& text) {
    for (Error::ErrorEntry* entry = Error::GetErrorChain(); entry != nullptr; entry = entry->next) {
        if (std::string(entry->message).find(text) != std::string::npos)
            return true;
    }
    return false;
}

// Gives the 32 lower-case hex digits of the MD5 of `text`, high half of each byte first (0xA3
// becomes "a3"). The download tests build file names from it, so its form has to be one that
// ValidateMD5 accepts.
std::string HexMD5(const std::string& text) {
    uint8_t digest[16];
    Hash::MD5Buffer(digest, text.data(), static_cast<int32_t>(text.size()));
    static const char kHex[] = "0123456789abcdef";
    std::string out;
    for (const uint8_t byte : digest) {
        out += kHex[byte >> 4];
        out += kHex[byte & 15];
    }
    return out;
}

// Runs each test with a fresh temporary folder as the working directory, so manifests can be
// written and then read by relative name. Both the working directory and the manifest that
// LoadManifest creates belong to the whole process, so TearDown has to undo them for the next
// test.
class ManifestInfoTest : public ::testing::Test {
protected:
    // The old working directory is stored before it is changed, since TearDown goes back to it.
    // Clearing the error chain last keeps ChainHas from finding entries left by an earlier test on
    // this thread.
    void SetUp() override {
        ASSERT_TRUE(folder_.ok());
        ASSERT_TRUE(File::GetWorkingDirectory(saved_, sizeof saved_));
        // Relative names (and so the file numbers) are those of the data folder.
        ASSERT_TRUE(File::SetWorkingDirectory(folder_.path().c_str()));
        Error::SetErrorChain(nullptr);
    }
    // Runs before the members are destroyed, so the process has already left the temporary folder
    // when folder_ goes away.
    void TearDown() override {
        DestroyManifest();
        File::SetWorkingDirectory(saved_);
    }
    // Creates or overwrites a file in the data folder and answers its path. Binary mode keeps CR
    // LF as given on every platform, which the byte-exact comparisons need. The stream is a
    // temporary, so the file is flushed and closed before the path is returned.
    std::string Write(const std::string& name, const std::string& text) {
        std::ofstream(folder_ / name, std::ios::binary) << text;
        return folder_ / name;
    }
    // Passes the length explicitly, so a text with a NUL inside reaches ReadFromBuffer whole.
    bool Read(ManifestInfo& info, const std::string& text) {
        return info.ReadFromBuffer(text.data(), static_cast<int32_t>(text.size()));
    }

    ostv::testing::TempFolder folder_;
    char saved_[1024];
};

// The written form: every file the names of this test, declared in the order of their numbers.
const std::string kCanonical =
    "version=2\r\n"
    "transport=split\r\n\tmd5size=16384\r\n\tsplitsize=1048576\r\n"
    "server=eu\r\n\tlocation=http://eu.example/\r\n"
    "server=us\r\n\tlocation=http://us.example/\r\n"
    "serverpath=data\r\n\tpath=game/data/\r\n"
    "file=roundtrip/a.bin\r\n\tname=a.bin\r\n\tsize=40000\r\n\tfileversion=7\r\n\tflags=1\r\n"
    "\tpath=data\r\n\ttransportitem=split\r\n\tpriority=2\r\n\ttag=enUS\r\n\ttag=hd\r\n"
    "file=roundtrip/b.bin\r\n\tname=b.bin\r\n\tsize=5\r\n\tfileversion=0\r\n\tflags=0\r\n"
    "\tpath=\r\n";

// Two texts of the same meaning must give the same written form: first the canonical text itself,
// then a loose one that holds extra keys and items.
TEST_F(ManifestInfoTest, TextReadsAndWritesBackByteExact) {
    ManifestInfo info;
    ASSERT_TRUE(Read(info, kCanonical));
    std::string written;
    ASSERT_TRUE(Manifests::FormatManifest(&info, &written));
    EXPECT_EQ(written, kCanonical);

    // Loose text of the same meaning writes the same: other line ends, blank lines, spaces,
    // letter case, keys that are not written, items in another order.
    const std::string loose =
        "version=2\n"
        "file=roundtrip/a.bin\n NAME = a.bin \n\tsize=40000\n\tfileversion=7\n\tflags=1\n"
        "\tpath=data\n\ttransportitem=split\n\tpriority=2\n\ttag=enUS\n\ttag=hd\n"
        "\tvalidserver=eu\n\n\r"
        "SERVER=us\r\tlocation=http://us.example/\r\tmaxretry=3\r\tcandeactivate=1\r"
        "timeslot=night\n\tstarttime=22:00\n\tendtime=6:00\n\tusage=50\n"
        "parameter=p\n\tvalue=1\n"
        "server=eu\n\tlocation=http://eu.example/\n\ttimeslotid=night\n"
        "serverpath=data\n\tpath=game/data/\n"
        "transport=split\n\tmd5size=16384\n\tsplitsize=1048576\n"
        "file=roundtrip/b.bin\n\tname=b.bin\n\tsize=5\n"
        "file=roundtrip/empty\n\tname=empty\n\tsize=0\n";
    // Dropped on writing are the time slot, the parameter, the retry, deactivation and valid
    // server keys, and the file "empty" because its size is 0. Added are "fileversion=0",
    // "flags=0" and an empty path for b.bin, which come from the defaults of FileItem.
    ManifestInfo again;
    ASSERT_TRUE(Read(again, loose));
    // `written` still holds the first result, so the comparison also requires FormatManifest to
    // replace the string and not append to it.
    ASSERT_TRUE(Manifests::FormatManifest(&again, &written));
    EXPECT_EQ(written, kCanonical);
    // Keys missing from the written form are still read, so they are checked on the object.
    EXPECT_EQ(again.servers()["us"].maxRetry, 3);
    EXPECT_EQ(again.servers()["us"].canDeactivate, 1);
    EXPECT_EQ(again.GetParameter("p"), "1");
    // One digest is kept for each manifest text read; this one includes no other.
    EXPECT_EQ(again.digests().size(), 1u);
}

// Separates text that makes the read fail from text that is only reported. A line that is no
// "key=value" or a name outside the data folder fails the read; a key without an item or an
// unknown kind leaves an entry on the chain, and the read still succeeds.
TEST_F(ManifestInfoTest, MalformedTextFailsCleanly) {
    struct Case {
        const char* name;
        std::string text;
        bool ok;
        const char* message;  // an entry the read leaves on the chain
    };
    // In "climbs out later" the first ".." only cancels "m" and the second one leaves the folder,
    // so looking at the start of the name is not enough. The NUL case gives its length, 11 + 1 + 4
    // = 16, because a plain literal would end at the NUL. It succeeds although "junk" has no "=",
    // so reading stops at the NUL.
    const std::vector<Case> cases = {
        {"a line without '='", "version=2\r\nfile=m/a\r\n\tsize=1\r\njunk\r\n", false,
         "GetItemTag failed"},
        {"version 1", "version=1\r\n", false, nullptr},
        {"key before any item", "\tsize=5\r\nfile=m/b\r\n", true, "Tag Parsing failed"},
        {"unknown kind", "widget=w\r\n\tsize=5\r\n", true, "Tag Parsing failed"},
        {"a name that climbs out", "file=../outside.bin\r\n\tsize=5\r\n", false,
         "leaves the data folder"},
        {"a name that climbs out later", "file=m/../../outside.bin\r\n", false,
         "leaves the data folder"},
        {"an absolute name", "file=/etc/passwd\r\n\tsize=5\r\n", false, "leaves the data folder"},
        {"a missing included file", "manifest=missing.mfil\r\n", false, "manifest tag failed"},
        {"empty text", "", true, nullptr},
        {"NUL inside", std::string("version=2\r\n\0junk", 16), true, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Cleared for each case, so that a message from an earlier row cannot satisfy this one.
        Error::SetErrorChain(nullptr);
        ManifestInfo info;
        EXPECT_EQ(Read(info, c.text), c.ok);
        // A null message means that only the result is checked.
        if (c.message != nullptr) {
            EXPECT_TRUE(ChainHas(c.message));
        }
    }
}

// Covers both limits on includes: a manifest that comes back to itself, and a chain that is long
// but has no loop.
TEST_F(ManifestInfoTest, IncludesAreBoundedAndCannotLoop) {
    // a includes b includes a.
    Write("a.mfil", "version=2\r\nmanifest=b.mfil\r\nfile=m/from-a\r\n\tsize=1\r\n");
    Write("b.mfil", "version=2\r\nmanifest=a.mfil\r\n");
    ManifestInfo looping;
    EXPECT_FALSE(looping.ReadManifest("a.mfil"));
    EXPECT_TRUE(ChainHas("Manifest includes itself"));

    // A chain of kMaxIncludeDepth manifests reads; one more is too deep.
    for (int i = 0; i <= ManifestInfo::kMaxIncludeDepth; ++i) {
        // Each file names the next, so the last one written here names a manifest that does not
        // exist. The Write after the loop replaces that last file with a plain version line, which
        // ends the chain.
        Write("chain" + std::to_string(i) + ".mfil",
              "manifest=chain" + std::to_string(i + 1) + ".mfil\r\n");
    }
    Write("chain" + std::to_string(ManifestInfo::kMaxIncludeDepth) + ".mfil", "version=2\r\n");
    ManifestInfo deepest;
    // Starting at chain1 reads files 1 to kMaxIncludeDepth, exactly the limit, and leaves one
    // digest for each. Starting at chain0 adds one more and must fail.
    EXPECT_TRUE(deepest.ReadManifest("chain1.mfil"));
    EXPECT_EQ(deepest.digests().size(), static_cast<size_t>(ManifestInfo::kMaxIncludeDepth));
    Error::SetErrorChain(nullptr);
    ManifestInfo tooDeep;
    EXPECT_FALSE(tooDeep.ReadManifest("chain0.mfil"));
}

// Declaring a name again replaces the item and does not merge into it. Location, retry count and
// time slots of the first declaration fall back to the defaults of ServerItem (empty, 5, none),
// and the key of the second is the one that counts.
TEST_F(ManifestInfoTest, SecondDeclarationStartsAnItemAfresh) {
    ManifestInfo info;
    ASSERT_TRUE(Read(info,
                     "server=s\r\n\tlocation=http://a/\r\n\tmaxretry=2\r\n\ttimeslotid=t\r\n"
                     "server=s\r\n\tcandeactivate=1\r\n"));
    const ServerItem& server = info.servers()["s"];
    EXPECT_EQ(server.location, "");
    EXPECT_EQ(server.maxRetry, 5);
    EXPECT_TRUE(server.timeslotIds.empty());
    EXPECT_EQ(server.canDeactivate, 1);
}

// Reading accepts a name that refers to nothing, because the item may be declared further down;
// FinishLoad is the step that looks the names up and fails on a missing one.
TEST_F(ManifestInfoTest, FinishLoadResolvesOrReportsWhatIsMissing) {
    struct Case {
        const char* name;
        std::string text;
        bool ok;
    };
    // The two transport cases differ in the version line alone: a missing transport is an error
    // from version 2 on and is let through before it. The last case has no size line, so its size
    // stays 0 and its unknown path is not looked up.
    const std::vector<Case> cases = {
        {"everything named exists",
         "version=2\r\nserverpath=d\r\n\tpath=x/\r\ntransport=t\r\n\tmd5size=4\r\n"
         "\tsplitsize=8\r\nfile=fin/a\r\n\tsize=3\r\n\tpath=d\r\n\ttransportitem=t\r\n",
         true},
        {"missing server path", "version=2\r\nfile=fin/b\r\n\tsize=3\r\n\tpath=nowhere\r\n", false},
        {"missing transport from version 2",
         "version=2\r\nfile=fin/c\r\n\tsize=3\r\n"
         "\ttransportitem=none\r\n",
         false},
        {"missing transport before version 2",
         "version=0\r\nfile=fin/d\r\n\tsize=3\r\n"
         "\ttransportitem=none\r\n",
         true},
        {"missing time slot", "server=s\r\n\tlocation=http://s/\r\n\ttimeslotid=none\r\n", false},
        {"a file of size 0 is not resolved", "version=2\r\nfile=fin/e\r\n\tpath=nowhere\r\n", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ManifestInfo info;
        // The read must succeed even in the failing cases, so that the result checked next comes
        // from FinishLoad.
        ASSERT_TRUE(Read(info, c.text));
        EXPECT_EQ(info.FinishLoad(), c.ok);
    }
    // Loads the first case again to look at what was resolved: the path "d" has become "x/", the
    // transport pointer is set, and the local path is the data folder followed by the declared
    // name.
    ManifestInfo info;
    ASSERT_TRUE(Read(info, cases[0].text));
    ASSERT_TRUE(info.FinishLoad());
    const FileItem* file = info.FindFile(Inode::GetInodeForPath("fin/a"));
    ASSERT_NE(file, nullptr);
    EXPECT_EQ(file->path, "x/");
    ASSERT_NE(file->transport, nullptr);
    EXPECT_EQ(file->transport->md5Size, 4);
    EXPECT_EQ(file->localPath, folder_.path() + "/fin/a");
}

// A manifest that cannot be written in full must leave the existing file as it was, while one that
// can replaces it completely.
TEST_F(ManifestInfoTest, WriteManifestFailsWithoutCuttingAndKeepsTheOldFile) {
    ManifestInfo info;
    std::string text = "version=2\r\nfile=long/a\r\n\tsize=1\r\n";
    // The tag lines come to 1190 bytes (10 of 19 and 50 of 20). Each is far below kLineCapacity,
    // so it is the item as a whole that is too long, not a line.
    for (int i = 0; i < 60; ++i)
        text += "\ttag=tag-number-" + std::to_string(i) + "\r\n";
    ASSERT_TRUE(Read(info, text));
    const std::string path = Write("copy.mfil", "the old copy");
    EXPECT_FALSE(Manifests::WriteManifest(&info, path.c_str()));
    EXPECT_TRUE(ChainHas("Item too long to write"));
    EXPECT_EQ(ostv::testing::ReadFile(path), "the old copy");

    ManifestInfo small;
    ASSERT_TRUE(Read(small, kCanonical));
    ASSERT_TRUE(Manifests::WriteManifest(&small, path.c_str()));
    EXPECT_EQ(ostv::testing::ReadFile(path), kCanonical);
    // No temporary file may stay beside the finished one.
    EXPECT_FALSE(File::NativeExists((path + ".tmp").c_str()));
}

// Follows the copy through its life: a good load writes it, a failed load reads it in place of the
// manifest, and without a copy the failure reaches the caller.
TEST_F(ManifestInfoTest, LoadManifestFallsBackToTheCopyAndRefreshesIt) {
    const std::string good = Write("good.mfil",
                                   "version=2\r\nserverpath=d\r\n\tpath=x/\r\n"
                                   "file=load/a\r\n\tname=a\r\n\tsize=9\r\n\tpath=d\r\n");
    const std::string copy = folder_ / "copy.mfil";
    // copy.mfil does not exist yet, so this load has to create it.
    ASSERT_TRUE(LoadManifest(good.c_str(), folder_.path().c_str(), copy.c_str()));
    EXPECT_FALSE(GetManifest()->fromCopy());
    // The copy holds the loaded manifest as it was read (the alias, not what it stands for),
    // so that it loads again.
    EXPECT_EQ(ostv::testing::ReadFile(copy),
              "version=2\r\nserverpath=d\r\n\tpath=x/\r\nfile=load/a\r\n\tname=a\r\n"
              "\tsize=9\r\n\tfileversion=0\r\n\tflags=0\r\n\tpath=d\r\n");
    DestroyManifest();

    // A manifest that fails: the object holds only the copy's items.
    const std::string broken =
        Write("broken.mfil", "version=2\r\nfile=load/b\r\n\tsize=1\r\n\tpath=nowhere\r\n");
    // broken.mfil reads without error but names a server path that does not exist, so it fails
    // only when names are resolved. By then load/b has been read, and it must be gone once the
    // copy takes over.
    ASSERT_TRUE(LoadManifest(broken.c_str(), folder_.path().c_str(), copy.c_str()));
    EXPECT_TRUE(GetManifest()->fromCopy());
    ASSERT_NE(GetManifest()->FindFile(Inode::GetInodeForPath("load/a")), nullptr);
    // "x/" shows that the alias "d" stored in the copy was resolved again on this load.
    EXPECT_EQ(GetManifest()->FindFile(Inode::GetInodeForPath("load/a"))->path, "x/");
    EXPECT_EQ(GetManifest()->FindFile(Inode::GetInodeForPath("load/b")), nullptr);
    DestroyManifest();

    EXPECT_FALSE(LoadManifest(broken.c_str(), nullptr, nullptr));
    // Having no manifest to load counts as success, unlike a named one that fails.
    EXPECT_TRUE(LoadManifest(nullptr, nullptr, nullptr));
}

// Needs neither folder nor server, since ValidateMD5 gets the path as text and the content as a
// buffer.
TEST(ManifestDigestTest, ValidateMD5ChecksTheDigestInTheName) {
    const std::string text = "version=2\r\n";
    const std::string digest = HexMD5(text);
    std::string upper = digest;
    for (char& c : upper)
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    struct Case {
        const char* name;
        std::string path;
        bool required;
        bool ok;
    };
    // A digest counts only as 32 hex digits after a dash, in either letter case, with or without
    // an extension. Dropping one digit therefore makes the name one without a digest, which passes
    // with a warning unless a digest is required. A complete digest of other content fails in
    // either case.
    const std::vector<Case> cases = {
        {"matching", "http://h/m/agent-" + digest + ".mfil", false, true},
        {"matching, upper case", "m\\agent-" + upper, false, true},
        {"another digest", "agent-" + HexMD5("other") + ".mfil", false, false},
        {"31 digits: a warning", "agent-" + digest.substr(1), false, true},
        {"no dash: a warning", "agent.mfil", false, true},
        {"no digest where one is required", "agent.mfil", true, false},
        {"matching where one is required", "agent-" + digest, true, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(
            ValidateMD5(c.path.c_str(), text.data(), static_cast<int32_t>(text.size()), c.required),
            c.ok);
    }
}

// Adds one local download server to the folder setup, so that manifests are read over HTTP from
// content the test chooses.
class ManifestDownloadTest : public ManifestInfoTest {
protected:
    // The base goes first, as it prepares the working directory and clears the error chain.
    void SetUp() override {
        ManifestInfoTest::SetUp();
        std::string error;
        ASSERT_TRUE(servers_.Start(1, &error)) << error;
    }
    void TearDown() override {
        // Closes the connections the download thread keeps, so the servers stop at once.
        URL::ShutdownDownloadThread();
        ManifestInfoTest::TearDown();
    }
    // Serves `text` under "/m/<stem>-<its md5>.mfil" and answers that name.
    std::string Serve(const std::string& stem, const std::string& text) {
        // The digest in the name is that of the content served, so the manifest passes the MD5
        // check and a test can look at what the text itself causes.
        const std::string name = "/m/" + stem + "-" + HexMD5(text) + ".mfil";
        servers_.AddFile(name, text);
        return name;
    }

    // Holds a single server, which the tests address as index 0.
    DownloadServer::Server servers_;
};

// Covers three things about a download: a failed try is repeated, a name without a digest is
// accepted from the caller, and a cancelled object sends nothing.
TEST_F(ManifestDownloadTest, DownloadedManifestIsCheckedAndRetried) {
    const std::string name = Serve("agent", "version=2\r\nfile=dl/a\r\n\tsize=1\r\n");
    DownloadServer::ServerOptions flaky;
    flaky.script = {503};  // the first try fails, the second gets it
    servers_.SetOptions(0, flaky);
    ManifestInfo info;
    ASSERT_TRUE(info.ReadManifest(servers_.Url(0, name).c_str()));
    EXPECT_NE(info.FindFile(Inode::GetInodeForPath("dl/a")), nullptr);
    // Two requests: the one answered with 503 and the one that succeeded. The failed try keeps its
    // entry on the chain although the read as a whole succeeds.
    EXPECT_EQ(servers_.RequestCount(), 2u);
    EXPECT_TRUE(ChainHas("HTTP Download failed"));

    // A name without a digest, from the caller: accepted with a warning.
    servers_.AddFile("/m/plain.mfil", "version=2\r\n");
    Error::SetErrorChain(nullptr);
    ManifestInfo plain;
    EXPECT_TRUE(plain.ReadManifest(servers_.Url(0, "/m/plain.mfil").c_str()));
    EXPECT_TRUE(ChainHas("Warning, failed to find MD5"));

    // Cancelled before: no request at all.
    const size_t before = servers_.RequestCount();
    ManifestInfo cancelled;
    // Cancelling comes before the read, so the request has to be remembered until ReadManifest
    // starts. The unchanged request count shows that it stops before contacting the server.
    cancelled.CancelDownload();
    EXPECT_FALSE(cancelled.ReadManifest(servers_.Url(0, name).c_str()));
    EXPECT_EQ(servers_.RequestCount(), before);
}

// What a downloaded manifest may name is narrower than what a local one may: its includes need a
// digest in the name and may not be local files, and its servers may not have a file location.
TEST_F(ManifestDownloadTest, DownloadedManifestsAreTrustedLess) {
    struct Case {
        const char* name;
        std::string text;
        bool ok;
        const char* message;
    };
    const std::string digested = Serve("inner", "version=2\r\nfile=dl/inner\r\n\tsize=1\r\n");
    servers_.AddFile("/m/undigested.mfil", "version=2\r\n");
    Write("local.mfil", "version=2\r\n");
    // The upper-case "FILE:" shows that the scheme is recognised whatever its letter case. The
    // undigested include fails here, while the same kind of name given by the caller only draws a
    // warning.
    const std::vector<Case> cases = {
        {"an include with a digest", "manifest=" + servers_.Url(0, digested) + "\r\n", true,
         nullptr},
        {"an include without a digest",
         "manifest=" + servers_.Url(0, "/m/undigested.mfil") + "\r\n", false, "No MD5 in the name"},
        {"a local include", "manifest=" + folder_.path() + "/local.mfil\r\n", false,
         "Local manifest named by a downloaded manifest"},
        {"a local server", "server=s\r\n\tlocation=FILE:///etc/\r\n", false,
         "Local server location in a downloaded manifest"},
        {"a server", "server=s\r\n\tlocation=http://s/\r\n", true, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Error::SetErrorChain(nullptr);
        // The row's index in `cases` goes into the name, and Serve adds the right digest, so the
        // outer manifest itself is accepted and the outcome depends on its lines.
        const std::string outer =
            Serve(std::string("outer") + std::to_string(&c - &cases[0]), c.text);
        ManifestInfo info;
        EXPECT_EQ(info.ReadManifest(servers_.Url(0, outer).c_str()), c.ok);
        if (c.message != nullptr) {
            EXPECT_TRUE(ChainHas(c.message));
        }
    }
    // The same lines in a local manifest are the user's own.
    ManifestInfo local;
    EXPECT_TRUE(Read(local, "manifest=" + folder_.path() +
                                "/local.mfil\r\nserver=s\r\n"
                                "\tlocation=file:///srv/mirror/\r\n"));
}

// Servers are drawn at random in proportion to their usage at the current time. Each slot here
// starts and ends at 0:00, which means all day, so the result does not depend on when the test
// runs.
TEST_F(ManifestInfoTest, ServerChoiceFollowsUsageByTimeOfDay) {
    ManifestInfo info;
    ASSERT_TRUE(Read(info,
                     "server=big\r\n\tlocation=http://big/\r\n\ttimeslotid=big\r\n"
                     "server=small\r\n\tlocation=http://small/\r\n\ttimeslotid=small\r\n"
                     "server=off\r\n\tlocation=http://off/\r\n\ttimeslotid=off\r\n"
                     "timeslot=big\r\n\tstarttime=0:00\r\n\tendtime=0:00\r\n\tusage=30\r\n"
                     "timeslot=small\r\n\tstarttime=0:00\r\n\tendtime=0:00\r\n\tusage=10\r\n"
                     "timeslot=off\r\n\tstarttime=0:00\r\n\tendtime=0:00\r\n\tusage=0\r\n"));
    // The slots are declared after the servers that name them, so the schedules are filled in here
    // and not while reading.
    ASSERT_TRUE(info.FinishLoad());
    // A fixed seed makes draws from std::rand repeat from run to run.
    std::srand(11);
    int big = 0;
    int small = 0;
    const int draws = 4000;
    for (int i = 0; i < draws; ++i) {
        // An empty list lets every server take part. The one with usage 0 must not come up.
        const std::string chosen = info.SelectServer({});
        ASSERT_NE(chosen, "http://off/");
        (chosen == "http://big/" ? big : small) += 1;
    }
    // The expected share is 30 / (30 + 10) = 0.75. For 4000 draws the standard deviation is about
    // 0.007, so a margin of 0.05 leaves chance little room to fail the test.
    EXPECT_NEAR(static_cast<double>(big) / draws, 0.75, 0.05);
    EXPECT_EQ(info.servers()["big"].selections, big);
    // The report repeats the number passed in and gives the selections of each server; "off",
    // which was never selected, is left out.
    EXPECT_EQ(info.GetServerUsage(2000),
              "b,2000,big," + std::to_string(big) + ",1,small," + std::to_string(small) + ",1");
    // With a list, only the servers named in it can be chosen. Here one has usage 0 and the other
    // does not exist, so nothing is left and the answer is empty.
    EXPECT_EQ(info.SelectServer({"off", "unknown"}), "");
    EXPECT_EQ(info.SelectServer({"small"}), "http://small/");
}

// Goes through the queries on one small manifest. The order matters: the listings come first,
// while all four files are enabled, and the tag filters then disable some of them.
TEST_F(ManifestInfoTest, FileQueries) {
    ManifestInfo info;
    ASSERT_TRUE(Read(info,
                     "server=a\r\n\tlocation=http://a.example/\r\n\tmaxretry=3\r\n"
                     "\tcandeactivate=1\r\n"
                     "server=b\r\n\tlocation=http://b.example/\r\n\tmaxretry=4\r\n"
                     "serverpath=d\r\n\tpath=dir/\r\n"
                     "file=q/x\r\n\tname=x.bin\r\n\tsize=1\r\n\tpath=d\r\n\tvalidserver=b\r\n"
                     "\ttag=en\r\n"
                     "file=q/sub/y\r\n\tname=y\r\n\tsize=1\r\n\ttag=fr\r\n"
                     "file=q/sub/deep/w\r\n\tsize=1\r\n"
                     "file=z\r\n\tsize=1\r\n"));
    ASSERT_TRUE(info.FinishLoad());
    const int32_t x = Inode::GetInodeForPath("q/x");
    // The URL is location, resolved path and remote name put together. The file names b as its
    // valid server, so a is not used although it is active.
    EXPECT_EQ(info.GetFileURL(x), "http://b.example/dir/x.bin");
    // The server is found by comparing the URL with the locations, ignoring letter case, which
    // gives a's count of 3. A URL that matches no server gets 10, not the 5 a server has by
    // default.
    EXPECT_EQ(info.GetRetryCount("HTTP://A.example/dir/x.bin", x), 3);
    EXPECT_EQ(info.GetRetryCount("http://c.example/x", x), 10);
    info.DeactivateServersForURL("http://b.example/dir/x.bin", x);
    EXPECT_TRUE(info.servers()["b"].active);  // b may not be deactivated
    // Server a has candeactivate=1, so the same call that left b active turns this one off.
    info.DeactivateServersForURL("http://a.example/dir/x.bin", x);
    EXPECT_FALSE(info.servers()["a"].active);

    // The folders come from the file names, each parent included once and relative to the folder
    // asked for. The file z lies directly in it and adds none.
    EXPECT_EQ(info.ListSubfolders(folder_.path().c_str()),
              (std::vector<std::string>{"q/", "q/sub/", "q/sub/deep/"}));
    // The folder matches without regard to letter case, and only files directly inside are listed,
    // so deep/w is missing.
    EXPECT_EQ(info.ListFolderFiles((folder_.path() + "/Q/SUB").c_str()),
              (std::vector<std::string>{"y"}));
    EXPECT_EQ(info.ListFiles().size(), 4u);

    // A file with tags stays enabled when one of them is in the filter; a file without tags is not
    // affected. That disables y (tag fr) and leaves x, w and z, the three paths counted below.
    info.ApplyTagFilter({"en"});
    EXPECT_NE(info.FindFile(x), nullptr);
    EXPECT_TRUE(info.FindFile(x)->enabled);
    EXPECT_EQ(info.FindFileByName("Q/SUB/Y"), nullptr);  // disabled
    EXPECT_NE(info.GetDisabledFileItem(Inode::GetInodeForPath("q/sub/y")), nullptr);
    EXPECT_EQ(info.GetFileURL(Inode::GetInodeForPath("q/sub/y")), "");
    EXPECT_EQ(info.ListLocalPaths().size(), 3u);
    info.ApplyTagFilter({});
    // An empty filter matches no tag, so each tagged file is disabled. FindFile still answers such
    // a file, while FindFileByName does not, so callers of FindFile have to look at `enabled`
    // themselves.
    EXPECT_FALSE(info.FindFile(x)->enabled);
    EXPECT_TRUE(info.FindFile(Inode::GetInodeForPath("z"))->enabled);

    // An MD5 digest of 16 bytes makes 32 hex digits.
    EXPECT_EQ(info.GetDigestText().size(), 32u);
}

}  // namespace
}  // namespace Corvalen::Streaming
