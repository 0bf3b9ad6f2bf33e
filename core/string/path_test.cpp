/*
 * Tests the path helpers with tables of named cases, followed by single checks for null arguments
 * and shared buffers that do not fit a table. Writing functions mostly get heap buffers from
 * Buffer, sized to the capacity under test, so an overrun leaves the allocation. Expected
 * positions are plain indexes, which At derives from the returned pointers. The in-place tests
 * matter most when changing the order of steps in CombinePath or SplitPath, since they fail if
 * input is overwritten before it is read.
 */
#include "core/string/path.h"

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/string/string_basics.h"
#include "core/string/string_util.h"

namespace Corvalen::File {
namespace {

// A typed null, which lets the calls below choose the const char* overload; a bare nullptr would
// fit the char* one equally well.
const char* const kNull = nullptr;

// A heap buffer of exactly `capacity` bytes filled with '#', so ASan reports any write past the
// capacity and the test sees what was left untouched.
std::unique_ptr<char[]> Buffer(size_t capacity, const char* initial = nullptr) {
    std::unique_ptr<char[]> buffer(new char[capacity == 0 ? 1 : capacity]);
    std::memset(buffer.get(), '#', capacity == 0 ? 1 : capacity);
    if (initial != nullptr) {
        // The capacity must be at least the text's length plus one, as nothing checks it here:
        // "abcde" needs the full 6 bytes that its case gives.
        std::memcpy(buffer.get(), initial, std::strlen(initial) + 1);
    }
    return buffer;
}

// Turns a returned pointer into an index, with -1 for null, so that tables can list results as
// numbers. The result must point into `text`, or the subtraction has no meaning.
long At(const char* text, const char* result) {
    return result == nullptr ? -1 : static_cast<long>(result - text);
}

TEST(PathTest, SeparatorsOfMixedPaths) {
    struct Case {
        const char* name;
        const char* path;
        int32_t n;
        char separator;
        long first;
        long last;
    };
    // In "a/b\c" a window of 3 covers indexes 0 to 2, so the backslash at 3 stays hidden and the
    // last separator is also the first, at 1.
    const Case cases[] = {
        {"forward", "/a/b", String::kWholeString, '/', 0, 2},
        {"backslash first", "a\\b/c", String::kWholeString, '\\', 1, 3},
        {"slash first", "a/b\\c", String::kWholeString, '/', 1, 3},
        {"none", "abc", String::kWholeString, '/', -1, -1},
        {"window hides the last", "a/b\\c", 3, '/', 1, 1},
        {"window hides all", "ab/c", 2, '/', -1, -1},
        {"volumes root", "/Volumes/x", String::kWholeString, '/', 0, 8},
        {"empty", "", String::kWholeString, '/', -1, -1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Takes no window, so its expected value comes from the whole path even in the cases that
        // limit n.
        EXPECT_EQ(GetSeparator(c.path), c.separator);
        EXPECT_EQ(At(c.path, FindSeparator(c.path, c.n)), c.first);
        EXPECT_EQ(At(c.path, FindLastSeparator(c.path, c.n)), c.last);
    }
    EXPECT_EQ(GetSeparator(kNull), '/');
    EXPECT_EQ(FindSeparator(kNull, 10), nullptr);
    EXPECT_EQ(FindLastSeparator(kNull, 10), nullptr);
}

TEST(PathTest, ExtensionsOfTheLastComponent) {
    struct Case {
        const char* name;
        const char* path;
        const char* withDot;
        const char* withoutDot;
    };
    // A separator after the dot cancels it, which is why "a.b\c" has no extension. A leading dot
    // does count: ".profile" is all extension.
    const Case cases[] = {
        {"double extension", "a/b.tar.gz", ".gz", "gz"},
        {"dot only in a folder", "dir.d/name", "", ""},
        {"dot only in a backslash folder", "a.b\\c", "", ""},
        {"trailing dot", "name.", ".", ""},
        {"hidden file", "dir/.profile", ".profile", "profile"},
        {"no dot", "plain", "", ""},
        {"volumes root", "/Volumes/x.y/z", "", ""},
        {"bundle", "/Volumes/x/Setup.app", ".app", "app"},
        {"empty", "", "", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const char* withDot = FindExtension(c.path);
        const char* withoutDot = GetExtension(c.path);
        EXPECT_STREQ(withDot, c.withDot);
        EXPECT_STREQ(withoutDot, c.withoutDot);
        // Both point into the path (the terminator when there is no extension).
        EXPECT_EQ(withDot + std::strlen(withDot), c.path + std::strlen(c.path));
        EXPECT_EQ(withoutDot + std::strlen(withoutDot), c.path + std::strlen(c.path));
    }
    // Compares addresses, not text: a null path has no terminator to point at, so the shared empty
    // string itself must come back.
    EXPECT_EQ(FindExtension(kNull), String::Empty);
    EXPECT_EQ(GetExtension(kNull), String::Empty);
    // Offsets stay within the string.
    const char* path = "a.b";
    // The dot is at 1 and the length is 3. Offset 5 would reach 6 and is held at 3, -5 would reach
    // -4 and is held at 0, and -1 lands on 0 exactly.
    EXPECT_EQ(FindExtensionAt(path, 5), path + 3);
    EXPECT_EQ(FindExtensionAt(path, -5), path);
    EXPECT_EQ(FindExtensionAt(path, -1), path);

    // An array, not a pointer to a literal, because the next statement writes a terminator over
    // the dot at index 11.
    char strip[] = "dir/archive.zqv";
    *FindExtension(strip) = '\0';
    EXPECT_STREQ(strip, "dir/archive");
}

TEST(PathTest, InvalidNameCharacters) {
    struct Case {
        const char* name;
        const char* text;
        bool invalid;
    };
    // The backslash is the one separator that passes, so a name accepted here can still split into
    // components elsewhere in these helpers.
    const Case cases[] = {
        {"backslash allowed", "a\\b", false},
        {"colon", "a:b", true},
        {"slash", "a/b", true},
        {"quote", "a\"b", true},
        {"star", "*", true},
        {"angle brackets", "<x>", true},
        {"question", "why?", true},
        {"bar", "a|b", true},
        {"plain", "Setup OSX.zqv", false},
        {"empty", "", false},
        {"null", kNull, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(HasInvalidNameChars(c.text), c.invalid);
    }
}

TEST(PathTest, AppendSeparatorEndsInExactlyOneSeparator) {
    struct Case {
        const char* name;
        const char* path;
        int32_t capacity;
        char separator;
        const char* expected;
    };
    // "a/b\c" gains a '/' but keeps its inner backslash: only the end of the path is adjusted, and
    // making the kinds agree is left to UnifySeparators. The empty path becomes "/", which is why
    // CombinePath must skip this step for an empty folder.
    const Case cases[] = {
        {"own backslash kept", "a\\", 16, 0, "a\\"},
        {"other kind replaced", "a\\", 16, '/', "a/"},
        {"added", "a", 16, 0, "a/"},
        {"empty path gets one", "", 16, 0, "/"},
        {"own kind is the first separator", "a/b\\c", 16, 0, "a/b\\c/"},
        {"last of the other kind replaced", "a/b\\", 16, 0, "a/b/"},
        {"full buffer overwrites the last character", "abc", 4, 0, "ab/"},
        {"capacity one: nothing", "abc", 1, 0, "abc"},
        {"capacity zero: nothing", "abc", 0, 0, "abc"},
        {"negative capacity: nothing", "abc", -4, 0, "abc"},
        {"volumes root", "/Volumes/x", 16, 0, "/Volumes/x/"},
        {"backslash path", "C:\\dir", 16, 0, "C:\\dir\\"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Large enough for the text even when the stated capacity is smaller: "abc" with capacity
        // 0 still gets 4 bytes, so the comparison has a terminated string to read. A negative
        // capacity is replaced by 0 before it could be cast to a huge size.
        const size_t size = std::max<size_t>(std::strlen(c.path) + 1,
                                             c.capacity > 0 ? static_cast<size_t>(c.capacity) : 0);
        auto buffer = Buffer(size, c.path);
        AppendSeparator(buffer.get(), c.capacity, c.separator);
        EXPECT_STREQ(buffer.get(), c.expected);
    }
    // There is no result to compare; the call only has to return without touching memory.
    AppendSeparator(nullptr, 16, 0);

    // A buffer without a terminator is read no further than its capacity and gets one.
    struct Unterminated {
        const char* name;
        const char* bytes;
        const char* expected;
    };
    // All three fill their 4 bytes, so the write position is moved back to 2 and the terminator
    // goes to 3. In "a/c\" that replaces the 'c' with '/', and the first slash stays, giving
    // "a//".
    const Unterminated unterminated[] = {
        {"letters", "abcd", "ab/"},
        {"ends in the separator", "abc/", "ab/"},
        {"ends in the other separator", "a/c\\", "a//"},
    };
    for (const Unterminated& c : unterminated) {
        SCOPED_TRACE(c.name);
        // Buffer would copy a terminator as well, so the four bytes are placed by hand without the
        // literal's NUL.
        std::unique_ptr<char[]> bytes(new char[4]);
        std::memcpy(bytes.get(), c.bytes, 4);
        AppendSeparator(bytes.get(), 4, 0);
        EXPECT_STREQ(bytes.get(), c.expected);
    }
}

TEST(PathTest, UnifySeparatorsTakesTheFirstKind) {
    struct Case {
        const char* name;
        const char* source;
        int32_t capacity;
        const char* expected;
    };
    // With capacity 4 three characters are kept, and the third, a backslash, has already taken the
    // kind of the leading slash: "/x/".
    const Case cases[] = {
        {"backslash first", "a\\b/c\\d", 32, "a\\b\\c\\d"},
        {"slash first", "/x\\y/z", 32, "/x/y/z"},
        {"none", "abc", 32, "abc"},
        {"cut", "/x\\y/z", 4, "/x/"},
        {"capacity one", "/x", 1, ""},
        {"null source", kNull, 8, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto buffer = Buffer(static_cast<size_t>(c.capacity));
        EXPECT_EQ(UnifySeparators(c.source, buffer.get(), c.capacity), buffer.get());
        EXPECT_STREQ(buffer.get(), c.expected);
    }
    char keep[4] = "abc";
    // The null result must come with an unchanged buffer, which the next check confirms.
    EXPECT_EQ(UnifySeparators("x/y", keep, 0), nullptr);
    EXPECT_STREQ(keep, "abc");
    EXPECT_EQ(UnifySeparators("x/y", nullptr, 8), nullptr);
    char inPlace[] = "top\\x/y\\z";
    // Works in place because each character is read and written at the same index, never ahead of
    // the read position. sizeof counts the terminator, so nothing is cut.
    EXPECT_EQ(UnifySeparators(inPlace, inPlace, sizeof(inPlace)), inPlace);
    EXPECT_STREQ(inPlace, "top\\x\\y\\z");
}

TEST(PathTest, CombinePathTable) {
    struct Case {
        const char* name;
        int32_t capacity;
        const char* folder;
        const char* file;
        const char* expected;
    };
    // The cut cases follow the order of steps. With capacity 6, "abcdef" is first cut to "abcde",
    // then the separator takes the place of the 'e', and no room is left for the name. Capacity 8
    // leaves four characters of the name after "ab/". Capacity 2 keeps one letter, which the
    // separator replaces; capacity 1 keeps none, so no separator is added.
    const Case cases[] = {
        {"empty folder gives the name alone", 64, "", "a/b", "a/b"},
        {"backslash folder", 64, "top\\x", "/y/z", "top\\x\\y\\z"},
        {"leading separators of the name skipped", 64, "dir/", "//file", "dir/file"},
        {"mixed folder and name", 64, "/Users/me/Library\\", "\\Logs/run.log",
         "/Users/me/Library/Logs/run.log"},
        {"volumes root", 64, "/Volumes/x", "Setup.app", "/Volumes/x/Setup.app"},
        {"volumes root with separator", 64, "/Volumes/x/", "\\Contents\\MacOS",
         "/Volumes/x/Contents/MacOS"},
        {"folder is a root", 64, "/", "etc", "/etc"},
        {"drive-like folder", 64, "C:\\dir", "a/b", "C:\\dir\\a\\b"},
        {"name of separators only", 64, "a", "\\\\", "a/"},
        {"null folder", 64, kNull, "name", "name"},
        {"null name", 64, "dir", kNull, "dir/"},
        {"both null", 64, kNull, kNull, ""},
        {"cut folder keeps its separator", 6, "abcdef", "g", "abcd/"},
        {"cut in the name", 8, "ab", "cdefghij", "ab/cdef"},
        {"exact fit", 6, "ab", "cd", "ab/cd"},
        {"capacity one", 1, "abc", "d", ""},
        {"capacity two", 2, "abc", "d", "/"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto buffer = Buffer(static_cast<size_t>(c.capacity));
        EXPECT_EQ(CombinePath(buffer.get(), c.capacity, c.folder, c.file), buffer.get());
        EXPECT_STREQ(buffer.get(), c.expected);
        // A length below the capacity means the terminator lies inside the buffer, also in the
        // cases where the text was cut.
        EXPECT_LT(std::strlen(buffer.get()), static_cast<size_t>(c.capacity));
    }
}

TEST(PathTest, CombinePathNeutralResults) {
    EXPECT_EQ(CombinePath(nullptr, 64, "a", "b"), nullptr);
    char keep[8] = "keep";
    EXPECT_EQ(CombinePath(keep, 0, "a", "b"), nullptr);
    EXPECT_STREQ(keep, "keep");
    // A negative capacity has to be refused before it is turned into an unsigned size, where -1
    // would be 4294967295.
    EXPECT_EQ(CombinePath(keep, -1, "a", "b"), nullptr);
    EXPECT_STREQ(keep, "keep");
}

TEST(PathTest, CombinePathInPlace) {
    struct Case {
        const char* name;
        int32_t capacity;
        const char* folder;
        const char* file;
        const char* expected;
    };
    // The destination is the folder's own buffer, of exactly `capacity` bytes.
    const Case cases[] = {
        {"join in place", 32, "base\\dir", "x/y", "base\\dir\\x\\y"},
        {"separator already there", 32, "base/", "/leaf", "base/leaf"},
        {"cut in place", 6, "abcde", "fgh", "abcd/"},
        {"empty folder in place", 8, "", "\\n/m", "n/m"},
        {"volumes in place", 32, "/Volumes/x", "y", "/Volumes/x/y"},
    };
    // Runs the join with one buffer as both folder and destination, so the folder's copy onto
    // itself must leave the text intact. In the 6-byte case "abcde" already fills the buffer, and
    // its last letter gives way to the separator.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto buffer = Buffer(static_cast<size_t>(c.capacity), c.folder);
        EXPECT_EQ(CombinePath(buffer.get(), c.capacity, buffer.get(), c.file), buffer.get());
        EXPECT_STREQ(buffer.get(), c.expected);
    }
    // The name may lie in the destination too.
    auto name = Buffer(32, "leaf\\file");
    // Writing "root" first would destroy "leaf\file" at the same address, so this passes only if
    // the name is duplicated before the folder is copied. The name's backslash then takes the
    // folder's kind.
    EXPECT_EQ(CombinePath(name.get(), 32, "root", name.get()), name.get());
    EXPECT_STREQ(name.get(), "root/leaf/file");
    auto tail = Buffer(32, "dir/");
    // Four bytes, so the terminator of "sub" comes along; without it the name would run on into
    // the '#' fill.
    std::memcpy(tail.get() + 20, "sub", 4);  // a name after the folder's terminator
    // Folder and name both lie in the destination here, which combines the self-copy with the
    // duplicated name.
    EXPECT_EQ(CombinePath(tail.get(), 32, tail.get(), tail.get() + 20), tail.get());
    EXPECT_STREQ(tail.get(), "dir/sub");
}

TEST(PathTest, SplitPathTable) {
    struct Case {
        const char* name;
        const char* path;
        int32_t folderCapacity;
        int32_t nameCapacity;
        const char* folder;  // null: untouched
        const char* file;
    };
    // The split keeps separators as they are, so "a\b/c" gives "a\b/". When the folder is cut, its
    // separator can be lost: "abc/def/g" has 8 folder characters, but capacity 4 leaves only
    // "abc".
    const Case cases[] = {
        {"folder and name", "a/b/c.txt", 32, 32, "a/b/", "c.txt"},
        {"name only", "c.txt", 32, 32, "", "c.txt"},
        {"plain name", "name", 32, 32, "", "name"},
        {"root", "/", 32, 32, "/", ""},
        {"mixed separators", "a\\b/c", 32, 32, "a\\b/", "c"},
        {"backslash only", "dir\\file", 32, 32, "dir\\", "file"},
        {"volumes root", "/Volumes/x", 32, 32, "/Volumes/", "x"},
        {"volumes folder", "/Volumes/x/", 32, 32, "/Volumes/x/", ""},
        {"folder cut", "abc/def/g", 4, 32, "abc", "g"},
        {"name cut", "a/bcdef", 32, 3, "a/", "bc"},
        {"zero capacities write nothing", "a/b", 0, 0, kNull, kNull},
        {"negative capacities write nothing", "a/b", -1, -1, kNull, kNull},
        {"null path", kNull, 8, 8, "", ""},
        {"null path, zero capacity", kNull, 0, 8, kNull, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The table's capacities must not exceed these 32 bytes, since the function trusts the
        // number it is given.
        char folder[32];
        char file[32];
        std::memset(folder, '#', sizeof(folder));
        std::memset(file, '#', sizeof(file));
        // A terminator at the very end bounds the text that a failed comparison would print if the
        // function wrote nothing.
        folder[31] = file[31] = '\0';
        SplitPath(c.path, folder, c.folderCapacity, file, c.nameCapacity);
        if (c.folder == nullptr) {
            // Looking at the first byte is enough: even an empty result would have put a NUL
            // there.
            EXPECT_EQ(folder[0], '#');
        } else {
            EXPECT_STREQ(folder, c.folder);
        }
        if (c.file == nullptr) {
            EXPECT_EQ(file[0], '#');
        } else {
            EXPECT_STREQ(file, c.file);
        }
    }
    char onlyName[8];
    // A null destination is skipped despite its positive capacity, and the other one must still be
    // filled.
    SplitPath("x/y", nullptr, 8, onlyName, sizeof(onlyName));
    EXPECT_STREQ(onlyName, "y");
    char onlyFolder[8];
    SplitPath("x/y", onlyFolder, sizeof(onlyFolder), nullptr, 8);
    EXPECT_STREQ(onlyFolder, "x/");

    // The folder destination may be the path itself.
    char path[] = "/Volumes/x/Setup.app";
    char name[16];
    // The folder's terminator goes to index 11, right over the 'S' of "Setup.app", so this fails
    // if the folder is written before the name is taken.
    SplitPath(path, path, sizeof(path), name, sizeof(name));
    EXPECT_STREQ(path, "/Volumes/x/");
    EXPECT_STREQ(name, "Setup.app");
}

}  // namespace
}  // namespace Corvalen::File
