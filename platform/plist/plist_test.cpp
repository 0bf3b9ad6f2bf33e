/*
 * Runs Document and the file functions against the real libplist, file system and file locks.
 * Sample supplies five entries, so a Size() of 5 after a refused parse shows that the old content
 * stayed. Table-driven tests put each row through the same calls under SCOPED_TRACE, which names
 * the failing row. The file tests work in a TempDir of their own and count its entries with
 * EntriesIn, where a fresh file left behind would show up as one too many. NestedDictionaries
 * builds input of an exact depth for the limit checks.
 */
#include "platform/plist/plist.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <plist/plist.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>

#include "testing/file_contents.h"
#include "testing/temp_folder.h"

namespace Platform::Plist {
namespace {

class TempDir : public ostv::testing::TempFolder {
public:
    TempDir() : ostv::testing::TempFolder("ostv-plist") {}
};

// Counts direct children only: a file inside a subfolder does not add to the parent's count.
size_t EntriesIn(const std::string& folder) {
    return static_cast<size_t>(std::distance(std::filesystem::directory_iterator(folder),
                                             std::filesystem::directory_iterator()));
}

// Other tests rely on there being exactly five entries, and the round trip on their order. The
// second text holds line breaks and "<&>", which XML must escape; its key holds slashes and a
// space.
Document Sample() {
    Document document = Document::NewDictionary();
    document.SetString("CFBundleExecutable", "Setup");
    document.SetString("/Applications/A B.app", "--one\n--two <&>\n");
    document.SetInteger("Count", 42);
    document.SetInteger("Negative", -5);
    document.SetBoolean("Flag", true);
    return document;
}

TEST(PlistTest, ValuesRoundTripThroughTheXmlForm) {
    std::string xml;
    ASSERT_TRUE(Sample().ToXml(&xml));
    EXPECT_NE(xml.find("<?xml"), std::string::npos);
    Document back;
    ASSERT_TRUE(back.Parse(xml.data(), xml.size()));
    ASSERT_TRUE(back.IsDictionary());
    EXPECT_EQ(back.Size(), 5u);
    EXPECT_EQ(back.Keys(), (std::vector<std::string>{"CFBundleExecutable", "/Applications/A B.app",
                                                     "Count", "Negative", "Flag"}));
    std::string text;
    EXPECT_TRUE(back.GetString("/Applications/A B.app", &text));
    EXPECT_EQ(text, "--one\n--two <&>\n");
    int64_t number = 0;
    EXPECT_TRUE(back.GetInteger("Count", &number));
    EXPECT_EQ(number, 42);
    EXPECT_TRUE(back.GetInteger("Negative", &number));
    // SetInteger casts -5 to the unsigned pattern 18446744073709551611 and GetInteger casts it
    // back, so the sign survives although libplist is handed an unsigned number.
    EXPECT_EQ(number, -5);
    bool flag = false;
    EXPECT_TRUE(back.GetBoolean("Flag", &flag));
    EXPECT_TRUE(flag);

    // Wrong type or missing key: false, out value unchanged.
    text = "same";
    // The key exists, but Entry compares node types and returns null for an integer asked for as a
    // string, before the out value is touched.
    EXPECT_FALSE(back.GetString("Count", &text));
    EXPECT_FALSE(back.GetString("Missing", &text));
    EXPECT_EQ(text, "same");
    number = 7;
    EXPECT_FALSE(back.GetInteger("CFBundleExecutable", &number));
    EXPECT_EQ(number, 7);

    EXPECT_TRUE(back.Remove("Count"));
    EXPECT_FALSE(back.Remove("Count"));
    EXPECT_EQ(back.Size(), 4u);
}

// Texts of the binary form may hold NUL bytes, on which libplist aborts: the form is refused.
TEST(PlistTest, BinaryFormIsRefused) {
    // Built with libplist directly, because Document can write only the XML form.
    plist_t root = plist_new_dict();
    plist_dict_set_item(root, "Key", plist_new_string("value"));
    char* bytes = nullptr;
    uint32_t length = 0;
    plist_to_bin(root, &bytes, &length);
    plist_free(root);
    ASSERT_NE(bytes, nullptr);
    Document document;
    // The trailer of a binary list contains zero bytes, so the NUL check in Parse turns it away
    // before libplist sees it.
    EXPECT_FALSE(document.Parse(bytes, length));
    free(bytes);
    EXPECT_TRUE(document.Empty());
}

TEST(PlistTest, InputThatDoesNotParseLeavesTheDocumentAsItWas) {
    Document document = Sample();
    const std::string head = "<?xml version=\"1.0\"?><plist version=\"1.0\"><dict>";
    const std::string tail = "</dict></plist>";
    struct Case {
        const char* name;
        std::string input;
    };
    // The rows fail at different stages. "empty" stops at the size check and the four NUL rows at
    // the NUL checks. "no list", "cut short" and "binary magic" pass every scan, since the nesting
    // scan does not require elements to be closed at the end, and are left for libplist to reject.
    // The raw NULs are added as std::string(n, '\0') because a plain literal would end at the
    // first one.
    const Case bad[] = {
        {"empty", ""},
        {"no list", "not a list"},
        {"cut short", head + "<key>a"},
        {"binary magic", "bplist00\x01\x02"},
        // Found by the fuzzer: libplist asserts on a text holding NUL bytes.
        {"text holding NUL bytes",
         head + "<key>a</key><string>b" + std::string(4, '\0') + "</string>" + tail},
        {"key holding a NUL byte",
         head + "<key>a" + std::string(1, '\0') + "b</key><true/>" + tail},
        {"decimal reference to NUL", head + "<key>a</key><string>b&#0;c</string>" + tail},
        {"hexadecimal reference to NUL", head + "<key>a&#x000;</key><string>b</string>" + tail},
    };
    for (const Case& c : bad) {
        SCOPED_TRACE(c.name);
        EXPECT_FALSE(document.Parse(c.input.data(), c.input.size()));
        EXPECT_EQ(document.Size(), 5u);
    }
    // References to other characters must still pass: 65 is "A", hexadecimal 42 is "B" and 10 is a
    // line break. The last one contains a zero digit, but its 1 makes the value nonzero.
    const std::string reference = head + "<key>a</key><string>&#65;&#x42;&#10;</string>" + tail;
    Document good;
    ASSERT_TRUE(good.Parse(reference.data(), reference.size()));
    std::string text;
    EXPECT_TRUE(good.GetString("a", &text));
    EXPECT_EQ(text, "AB\n");
    EXPECT_FALSE(document.Parse(nullptr, 10));
    // One byte over the limit, 8388609 bytes, is refused on size alone, before any scan or copy.
    const std::string huge(kMaxFileSize + 1, ' ');
    EXPECT_FALSE(document.Parse(huge.data(), huge.size()));

    // A list cut at every length never crashes the reader; whatever it accepts stays usable.
    std::string xml;
    ASSERT_TRUE(Sample().ToXml(&xml));
    // Whether a given prefix parses is not asserted; the loop passes if the process survives.
    // Parse copies just the first `cut` bytes, so the rest of the text cannot complete a piece.
    for (size_t cut = 0; cut < xml.size(); ++cut) {
        Document piece;
        if (piece.Parse(xml.data(), cut)) {
            std::string ignored;
            piece.GetString("CFBundleExecutable", &ignored);
            piece.Keys();
        }
    }
    Document empty;
    EXPECT_TRUE(empty.Empty());
    // Without a root there is no dictionary to store into; SetEntry frees the new value and
    // returns false instead of creating a root.
    EXPECT_FALSE(empty.SetString("a", "b"));
    EXPECT_FALSE(empty.ToXml(&xml));
    EXPECT_EQ(empty.Size(), 0u);
}

std::string Repeat(const std::string& text, size_t times) {
    std::string out;
    for (size_t i = 0; i < times; ++i)
        out += text;
    return out;
}

// `<plist>` holding `levels` nested dictionaries, the innermost with one entry; `between` goes
// after each opening <dict> (and its <key>).
std::string NestedDictionaries(size_t levels, const std::string& between = "") {
    // The XML declaration and the document type stand before the first element and add no depth,
    // so counting starts at <plist>.
    std::string xml =
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
        "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" "
        "\"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n<plist version=\"1.0\">";
    for (size_t i = 0; i < levels; ++i)
        xml += "<dict>" + between + "<key>in</key>";
    xml += "<true/>";
    for (size_t i = 0; i < levels; ++i)
        xml += "</dict>";
    return xml + "</plist>\n";
}

// With 510 dictionaries the scan reaches 1 for <plist>, 510 for the dictionaries and 1 for the
// innermost <key>, which is exactly 512; with 511 it reaches 513 and stops. The self-closing
// <true/> is not counted by the scan.
TEST(PlistTest, NestingBeyondTheLimitIsRefusedBeforeParsing) {
    struct Case {
        const char* name;
        std::string input;
        bool parses;
    };
    // The <plist> element is one level, the innermost <key> or <true/> one more.
    const size_t fits = kMaxDepth - 2;
    // Rows built with one level are far below the limit, so only their markup can get them
    // refused. A "<" inside a comment is accepted when it comes before the comment's first ">", as
    // in "a <dict> is", and refused after it, as in "> <dict>". The row of 175,000 arrays is given
    // up at the 512th <array>, where the depth becomes 513.
    const Case cases[] = {
        {"at the limit", NestedDictionaries(fits), true},
        {"one level beyond", NestedDictionaries(fits + 1), false},
        // libplist itself runs off the stack on this one.
        {"175,000 arrays",
         "<plist>" + Repeat("<array>", 175000) + Repeat("</array>", 175000) + "</plist>", false},
        {"comments and instructions count nothing",
         NestedDictionaries(fits, "<!-- a <dict> is no element here --><?pi <array>?>"), true},
        {"a closing tag in a comment lowers nothing",
         NestedDictionaries(fits + 1, "<!-- </dict> -->"), false},
        {"closing tags in CDATA lower nothing", NestedDictionaries(fits + 1, "<![CDATA[</dict>]]>"),
         false},
        {"quoted attribute holding a '>'", NestedDictionaries(1, "<dict a=\"x>y\"></dict>"), false},
        // A reader that ended these at their first '>' would see elements after it.
        {"comment with markup after a '>'", NestedDictionaries(1, "<!-- > <dict> -->"), false},
        {"two tags in a comment", NestedDictionaries(1, "<!-- <key>a</key> -->"), false},
        {"document type inside an element", NestedDictionaries(1, "<!DOCTYPE x>"), false},
        {"unterminated comment", NestedDictionaries(1, "<!-- </dict>"), false},
        {"unterminated tag", "<plist><dict", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Document document = Sample();
        EXPECT_EQ(document.Parse(c.input.data(), c.input.size()), c.parses);
        // A parsed list has one entry, the outermost dictionary's "in"; a refused one leaves the
        // five of Sample.
        EXPECT_EQ(document.Size(), c.parses ? 1u : 5u);
    }
}

TEST(PlistTest, WritingReplacesTheFileWholeWithExactPermissions) {
    TempDir dir;
    const std::string path = dir.File("list.plist");
    { std::ofstream(path) << "old"; }
    // Under this mask a file created with 0644 would get 0600, so the mode check below holds only
    // because the write sets the mode with fchmod.
    const mode_t oldMask = umask(077);
    ASSERT_TRUE(WriteFile(path.c_str(), Sample(), 0644));
    umask(oldMask);
    struct stat info;
    ASSERT_EQ(stat(path.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 07777, 0644u);  // the mask does not apply
    Document back;
    ASSERT_TRUE(ReadFile(path.c_str(), &back));
    EXPECT_EQ(back.Size(), 5u);
    EXPECT_EQ(EntriesIn(dir.path()), 1u);  // no temporary name left

    struct Case {
        const char* name;
        std::string target;
    };
    mkdir(dir.File("folder").c_str(), 0700);
    { std::ofstream(dir.File("folder/inside")) << "x"; }
    // The first row fails when the fresh file is created, as its folder does not exist. The second
    // gets as far as the rename, which cannot put a file over a folder, so its fresh file has to
    // be unlinked.
    const Case failures[] = {
        {"missing folder", dir.File("missing/list.plist")},
        {"target is a folder that is not empty", dir.File("folder")},
    };
    for (const Case& c : failures) {
        SCOPED_TRACE(c.name);
        EXPECT_FALSE(WriteFile(c.target.c_str(), Sample()));
        // The two are list.plist and the folder. The fresh file for the target "folder" is made
        // beside it, not in it, so a leftover would be counted here.
        EXPECT_EQ(EntriesIn(dir.path()), 2u);  // the fresh file was removed again
        EXPECT_EQ(EntriesIn(dir.File("folder")), 1u);
    }
    // ToXml fails on an empty document before any file is touched, so the list written earlier
    // stays in place.
    EXPECT_FALSE(WriteFile(path.c_str(), Document()));
    EXPECT_EQ(ostv::testing::ReadFile(path).find("old"), std::string::npos);
}

// A write killed between its fresh file and the rename leaves "<name>.tmp-XXXXXX"; the next write
// of that name removes such leftovers, and only those: another name's, a write's in progress
// (which holds its lock) and anything that is not a plain file of the same pattern stay.
TEST(PlistTest, TheNextWriteRemovesWhatAKilledWriteOfItsNameLeft) {
    TempDir dir;
    const std::string path = dir.File("com.ostravel.Ostravel.plist");
    const std::string stale = path + ".tmp-a1B2c3";
    const std::string alsoStale = path + ".tmp-zzzzzz";
    const std::string busy = path + ".tmp-busy00";
    const std::string other = dir.File("other.plist.tmp-a1B2c3");
    // Seven characters follow ".tmp-" where the pattern needs exactly six, so the length
    // comparison skips it.
    const std::string longer = path + ".tmp-1234567";
    const std::string folder = path + ".tmp-folder";
    for (const std::string* file : {&stale, &alsoStale, &busy, &other, &longer}) {
        ASSERT_TRUE(ostv::testing::WriteFile(*file, "<?xml half"));
    }
    // "folder" has six characters, so this name does match the pattern; it is kept because fstat
    // shows that it is no regular file.
    ASSERT_EQ(mkdir(folder.c_str(), 0700), 0);
    // A write in progress elsewhere holds its fresh file locked.
    const int held = open(busy.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(held, 0);
    // A flock lock belongs to the open file description, so it also conflicts with the separate
    // open the cleaner makes in this same process. The descriptor must stay open until after
    // WriteFile, as closing it would drop the lock.
    ASSERT_EQ(flock(held, LOCK_EX), 0);

    ASSERT_TRUE(WriteFile(path.c_str(), Sample()));
    EXPECT_FALSE(std::filesystem::exists(stale));
    EXPECT_FALSE(std::filesystem::exists(alsoStale));
    EXPECT_TRUE(std::filesystem::exists(busy)) << "a write in progress";
    EXPECT_TRUE(std::filesystem::exists(other)) << "another name's";
    EXPECT_TRUE(std::filesystem::exists(longer)) << "not the pattern";
    EXPECT_TRUE(std::filesystem::is_directory(folder));
    close(held);
    Document back;
    EXPECT_TRUE(ReadFile(path.c_str(), &back));
    EXPECT_EQ(EntriesIn(dir.path()), 5u);  // the list, the four kept
}

// Each row's `make` runs inside the loop and returns the path to read. That path is then read
// under both trust levels, which shows what kPrivateToUser refuses beyond the checks common to
// both.
TEST(PlistTest, PrivateReadsTrustOnlyTheUsersOwnUnsharedFiles) {
    TempDir dir;
    const std::string good = dir.File("good.plist");
    ASSERT_TRUE(WriteFile(good.c_str(), Sample(), 0600));
    struct Case {
        const char* name;
        std::function<std::string()> make;
        bool anyOwner;
        bool isPrivate;
    };
    const Case cases[] = {
        {"own file 0600", [&] { return good; }, true, true},
        {"own file 0644",
         [&] {
             const std::string p = dir.File("0644.plist");
             WriteFile(p.c_str(), Sample(), 0644);
             return p;
         },
         true, true},
        {"group may write",
         [&] {
             const std::string p = dir.File("0660.plist");
             // 0660 has the group write bit (020) set and 0606 below has the one for others (002);
             // either is enough for a private read to refuse. 0644 has neither.
             WriteFile(p.c_str(), Sample(), 0660);
             return p;
         },
         true, false},
        {"others may write",
         [&] {
             const std::string p = dir.File("0606.plist");
             WriteFile(p.c_str(), Sample(), 0606);
             return p;
         },
         true, false},
        {"symbolic link",
         [&] {
             const std::string p = dir.File("link.plist");
             // The link leads to a file that passes on its own, so the private read fails only
             // because O_NOFOLLOW refuses the link itself.
             symlink(good.c_str(), p.c_str());
             return p;
         },
         true, false},
        {"another user's file",
         [&] {
             const std::string p = dir.File("other.plist");
             WriteFile(p.c_str(), Sample(), 0600);
             // Giving a file away needs root. For other users the file stays their own, so the row
             // then expects the private read to succeed.
             if (geteuid() == 0) {
                 chown(p.c_str(), 65534, 65534);
             }
             return p;
         },
         true, geteuid() != 0},
        {"FIFO (must not block)",
         [&] {
             const std::string p = dir.File("fifo.plist");
             // No writer ever opens the FIFO. O_NONBLOCK lets the open return at once, and the
             // regular-file check then refuses it.
             mkfifo(p.c_str(), 0600);
             return p;
         },
         false, false},
        {"folder", [&] { return dir.path(); }, false, false},
        {"too large",
         [&] {
             const std::string p = dir.File("large.plist");
             std::ofstream(p) << std::string(kMaxFileSize + 1, ' ');
             return p;
         },
         false, false},
        {"missing", [&] { return dir.File("missing.plist"); }, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = c.make();
        Document any;
        EXPECT_EQ(ReadFile(path.c_str(), &any), c.anyOwner);
        // Starts as a dictionary without entries, so a refused read must leave a size of 0 and an
        // accepted one brings the five of Sample.
        Document mine = Document::NewDictionary();
        EXPECT_EQ(ReadFile(path.c_str(), &mine, Trust::kPrivateToUser), c.isPrivate);
        EXPECT_EQ(mine.Size(), c.isPrivate ? 5u : 0u);
    }
}

}  // namespace
}  // namespace Platform::Plist
