/*
 * Checks the null-safe string functions, the reference-counted SharedString handle, and the
 * comparator and hash objects used for container keys. Table-driven tests name the current row
 * through SCOPED_TRACE, so a failure says which case broke. The SharedString tests keep a raw
 * block pointer and read its count after handles change, which is valid only while some reference
 * to that block remains. The comparator tests compare the accepted key forms with one another,
 * then put the objects to work in real containers and a sort.
 */
#include "core/string/shared_string.h"

#include <algorithm>
#include <cstring>
#include <map>
#include <set>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include <gtest/gtest.h>

#include "core/string/comparators.h"
#include "core/string/string_basics.h"

namespace Corvalen::String {
namespace {

// A typed null, so that calls such as HashNoCase{}(kNull) select the const char* form; a bare
// nullptr carries no character type.
const char* const kNull = nullptr;

TEST(StringBasicsTest, NullSafeFunctionsGiveTheirNeutralResults) {
    const char* same = "same";
    struct Case {
        const char* name;
        const char* a;
        const char* b;
        bool equal;
        bool equalNoCase;
        int compareSign;
        int compareNoCaseSign;
    };
    // Two nulls compare as 0 yet are not Equal, so a zero from Compare does not imply equality
    // when null is possible. Otherwise null sorts before text.
    const Case cases[] = {
        {"both null", kNull, kNull, false, false, 0, 0},
        {"a null", kNull, "x", false, false, -1, -1},
        {"b null", "x", kNull, false, false, 1, 1},
        {"same pointer", same, same, true, true, 0, 0},
        {"equal copies", "abc", "abc", true, true, 0, 0},
        {"case differs", "abc", "ABC", false, true, 1, 0},
        {"ordered", "abc", "abd", false, false, -1, -1},
        {"prefix", "ab", "abc", false, false, -1, -1},
        {"empty vs text", "", "a", false, false, -1, -1},
    };
    // Reduces a result to -1, 0 or 1, because only the sign matters for two non-null strings: 7
    // gives 1 - 0 = 1, and -3 gives 0 - 1 = -1.
    auto sign = [](int v) { return (v > 0) - (v < 0); };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(Equal(c.a, c.b), c.equal);
        EXPECT_EQ(EqualNoCase(c.a, c.b), c.equalNoCase);
        EXPECT_EQ(sign(Compare(c.a, c.b)), c.compareSign);
        EXPECT_EQ(sign(CompareNoCase(c.a, c.b)), c.compareNoCaseSign);
    }
    // Exact values for the null cases: callers test for -1 and 1.
    EXPECT_EQ(Compare(kNull, "x"), -1);
    EXPECT_EQ(Compare("x", kNull), 1);
    EXPECT_EQ(CompareNoCase(kNull, "x"), -1);
    EXPECT_EQ(CompareNoCase("x", kNull), 1);

    EXPECT_EQ(Length(kNull), 0u);
    EXPECT_EQ(Length(""), 0u);
    EXPECT_EQ(Length("four"), 4u);
    EXPECT_STREQ(Empty, "");
}

TEST(StringBasicsTest, AllocBufferAndFreeBuffer) {
    void* buffer = AllocBuffer(16);
    ASSERT_NE(buffer, nullptr);
    // Writing all 16 bytes lets a memory checker notice a buffer that is shorter than requested.
    std::memset(buffer, 0xAB, 16);
    FreeBuffer(buffer);
    FreeBuffer(nullptr);  // ignored
}

TEST(SharedStringTest, CopyingConstructionOwnsACountedBlock) {
    // An array rather than a pointer to a literal, since the test later writes to it.
    char source[] = "hello";
    SharedString s(source);
    ASSERT_NE(s.Block(), nullptr);
    // The characters start right after the 4-byte count, so this pins the block layout as well as
    // the pointer.
    EXPECT_EQ(s.Characters(), s.Block() + 4);
    EXPECT_EQ(SharedString::ReferenceCount(s.Block()), 1);
    EXPECT_STREQ(s.Characters(), "hello");
    EXPECT_EQ(s.Length(), 5u);
    source[0] = 'J';  // a copy: the source may change or die
    EXPECT_STREQ(s.Characters(), "hello");

    // A null source still yields an owned block holding only a terminator, unlike View, where null
    // gives a handle with no block.
    SharedString fromNull(kNull);
    ASSERT_NE(fromNull.Block(), nullptr);
    EXPECT_STREQ(fromNull.Characters(), "");
    EXPECT_EQ(SharedString::ReferenceCount(fromNull.Block()), 1);

    // The temporary std::string is gone after this statement, so the checks below can pass
    // reliably only if its text was copied.
    SharedString fromStd(std::string("standard"));
    ASSERT_NE(fromStd.Block(), nullptr);
    EXPECT_STREQ(fromStd.Characters(), "standard");
}

TEST(SharedStringTest, HandlesSharingOneBlockCountAndFreeItOnce) {
    // Heap handles let the test choose when each one dies, so the count can be checked after each
    // deletion while another handle keeps the block alive.
    SharedString* first = new SharedString("shared");
    char* block = first->Block();
    SharedString* second = new SharedString(*first);
    EXPECT_EQ(second->Block(), block);
    EXPECT_EQ(second->Characters(), first->Characters());
    EXPECT_EQ(SharedString::ReferenceCount(block), 2);

    SharedString third;
    // Assigning over an empty view has no old block to release, so the count only rises, from 2 to
    // 3.
    third = *second;
    EXPECT_EQ(SharedString::ReferenceCount(block), 3);

    delete first;
    EXPECT_EQ(SharedString::ReferenceCount(block), 2);
    EXPECT_STREQ(second->Characters(), "shared");  // still valid
    delete second;
    EXPECT_EQ(SharedString::ReferenceCount(block), 1);
    EXPECT_STREQ(third.Characters(), "shared");
    // `third` frees the block at the end of the test; ASan reports a double free or a leak.
}

TEST(SharedStringTest, AssignmentDropsTheOldBlockAndSelfAssignmentChangesNothing) {
    SharedString a("first");
    SharedString b("second");
    char* blockB = b.Block();
    // This second reference keeps the first block allocated once a moves on, so its count can
    // still be read below.
    SharedString keepA(a);
    char* blockA = a.Block();
    EXPECT_EQ(SharedString::ReferenceCount(blockA), 2);

    // The "second" block goes from 1 to 2 and the "first" block from 2 to 1, with keepA as its
    // remaining owner.
    a = b;
    EXPECT_EQ(a.Block(), blockB);
    EXPECT_EQ(SharedString::ReferenceCount(blockB), 2);
    EXPECT_EQ(SharedString::ReferenceCount(blockA), 1);

    SharedString& alias = a;
    // The alias is the same object, so operator= finds this equal to &other and leaves both count
    // and pointers alone.
    a = alias;
    EXPECT_EQ(a.Block(), blockB);
    EXPECT_EQ(SharedString::ReferenceCount(blockB), 2);

    // Assigning a handle of the same block (not the same handle) keeps the count right.
    a = b;
    // The count went from 2 to 3 when the reference was added, then back to 2 when the old one was
    // released.
    EXPECT_EQ(SharedString::ReferenceCount(blockB), 2);
    EXPECT_STREQ(a.Characters(), "second");
}

TEST(SharedStringTest, ViewsOwnNothingAndTheirCopiesAreViews) {
    std::string owner = "viewed text";
    SharedString view = SharedString::View(owner.c_str());
    EXPECT_EQ(view.Block(), nullptr);
    // EXPECT_EQ on char pointers compares addresses, which proves that nothing was copied;
    // EXPECT_STREQ would also accept a copy.
    EXPECT_EQ(view.Characters(), owner.c_str());

    {
        // The inner scope destroys both copies before the owner's text is read again, so a wrongly
        // released view would show up there.
        SharedString copy(view);
        EXPECT_EQ(copy.Block(), nullptr);
        EXPECT_EQ(copy.Characters(), owner.c_str());
        SharedString assigned("owned");
        assigned = view;  // frees the owned block, becomes a view
        EXPECT_EQ(assigned.Block(), nullptr);
        EXPECT_EQ(assigned.Characters(), owner.c_str());
    }
    EXPECT_STREQ(view.Characters(), "viewed text");  // nothing freed the owner's characters

    SharedString stdView = SharedString::View(owner);
    EXPECT_EQ(stdView.Characters(), owner.c_str());
    SharedString nullView = SharedString::View(kNull);
    EXPECT_EQ(nullView.Characters(), Empty);
    SharedString empty;
    EXPECT_EQ(empty.Characters(), Empty);
    EXPECT_EQ(empty.Block(), nullptr);
    EXPECT_EQ(empty.Length(), 0u);
}

TEST(SharedStringTest, AdoptTakesOverAReferenceWithoutCounting) {
    char* block = SharedString::AllocateBlock("adopted");
    ASSERT_NE(block, nullptr);
    EXPECT_EQ(SharedString::ReferenceCount(block), 1);
    {
        // The count is now 2: one reference held by the test and one for Adopt to take. Without
        // this call, the handle's destructor would free the block while the test still uses it.
        SharedString::AddReference(block);  // a reference for the handle below
        SharedString handle = SharedString::Adopt(block);
        EXPECT_EQ(handle.Characters(), block + 4);
        EXPECT_EQ(SharedString::ReferenceCount(block), 2);
    }
    // The handle's destructor gave back its own reference, leaving the one from AllocateBlock.
    EXPECT_EQ(SharedString::ReferenceCount(block), 1);
    // No ReleaseBlock call follows, because this handle now owns the last reference and frees the
    // block when it is destroyed.
    SharedString last = SharedString::Adopt(block);  // takes the last reference
    EXPECT_STREQ(last.Characters(), "adopted");

    SharedString fromNull = SharedString::Adopt(nullptr);
    EXPECT_EQ(fromNull.Characters(), Empty);
    SharedString::AddReference(nullptr);
    SharedString::ReleaseBlock(nullptr);
}

TEST(SharedStringTest, MakeEmptyReleasesTheBlock) {
    SharedString a("text");
    // The second handle keeps the block alive after a lets go, which makes reading its count
    // afterwards valid.
    SharedString b(a);
    char* block = a.Block();
    EXPECT_EQ(a.MakeEmpty(), Empty);
    EXPECT_EQ(a.Characters(), Empty);
    EXPECT_EQ(a.Block(), nullptr);
    EXPECT_EQ(SharedString::ReferenceCount(block), 1);
    EXPECT_STREQ(b.Characters(), "text");
}

// Every key form of a function object must give the same answer.
template <typename Fn>
auto AllForms(Fn fn, const char* a, const char* b) {
    const auto direct = fn(a, b);
    // Constructing a std::string from a null pointer is undefined, so that form runs only when
    // both keys are present.
    if (a != nullptr && b != nullptr) {
        EXPECT_EQ(fn(std::string(a), std::string(b)), direct);
    }
    // Passes the addresses of the parameters, which gives the pointer-to-key form used by
    // sort-style callers. Null keys are covered here too, as non-null pointers to null.
    EXPECT_EQ(fn(&a, &b), direct);
    return direct;
}

TEST(ComparatorTest, LessOrdersNullFirstAndIsFalseForTheSamePointer) {
    const char* same = "x";
    struct Case {
        const char* name;
        const char* a;
        const char* b;
        bool less;
        bool lessNoCase;
    };
    // 'B' is 66 and 'a' is 97, so "B" comes first by byte value but after "a" when case is
    // ignored. "abc" and "ABC" are not less in either direction without case, which makes them
    // equivalent keys.
    const Case cases[] = {
        {"null before text", kNull, "a", true, true},
        {"text after null", "a", kNull, false, false},
        {"null null", kNull, kNull, false, false},
        {"same pointer", same, same, false, false},
        {"null before empty", kNull, "", true, true},
        {"ordered", "a", "b", true, true},
        {"reversed", "b", "a", false, false},
        {"upper before lower case-sensitively", "B", "a", true, false},
        {"caseless equal", "abc", "ABC", false, false},
        {"caseless reversed equal", "ABC", "abc", true, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(AllForms(Less{}, c.a, c.b), c.less);
        EXPECT_EQ(AllForms(LessNoCase{}, c.a, c.b), c.lessNoCase);
    }
    // A null pointer-to-key is a null key.
    EXPECT_TRUE(Less{}(static_cast<const char* const*>(nullptr), &same));
    // The mirror of the check above: null comes first, so text is never less than it.
    EXPECT_FALSE(Less{}(&same, static_cast<const char* const*>(nullptr)));
}

// Null does not even equal null here, so an unordered container using these objects cannot find a
// null key again. Less treats two nulls as equivalent, so an ordered set can hold one.
TEST(ComparatorTest, EqualObjectsNeverMatchNull) {
    struct Case {
        const char* name;
        const char* a;
        const char* b;
        bool equal;
        bool equalNoCase;
    };
    const Case cases[] = {
        {"null null", kNull, kNull, false, false}, {"null text", kNull, "a", false, false},
        {"equal", "key", "key", true, true},       {"case", "Key", "kEY", false, true},
        {"different", "key", "kez", false, false}, {"empty", "", "", true, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(AllForms(EqualTo{}, c.a, c.b), c.equal);
        EXPECT_EQ(AllForms(EqualToNoCase{}, c.a, c.b), c.equalNoCase);
    }
}

TEST(ComparatorTest, HashesAreFnv1aFromTheOffsetBasis) {
    struct Case {
        const char* name;
        const char* key;
        uint32_t hash;
    };
    // Reference values of 32-bit FNV-1a.
    const Case cases[] = {
        {"null", kNull, 0x811C9DC5u},
        {"empty", "", 0x811C9DC5u},
        {"a", "a", 0xE40C292Cu},
        {"foobar (length not a multiple of four)", "foobar", 0xBF9CF968u},
        {"four bytes", "abcd", 0xCE3479BDu},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(Hash{}(c.key), c.hash);
        EXPECT_EQ(Hash{}(&c.key), c.hash);
        if (c.key != nullptr) {
            EXPECT_EQ(Hash{}(std::string(c.key)), c.hash);
        }
    }
    // The expected values hash the upper-case text, so folding must go to upper case; folding to
    // lower case would be just as caseless but fail here.
    EXPECT_EQ(HashNoCase{}("abc"), Hash{}("ABC"));
    EXPECT_EQ(HashNoCase{}(std::string("MiXeD")), Hash{}("MIXED"));
    EXPECT_EQ(HashNoCase{}(kNull), 0x811C9DC5u);
    EXPECT_NE(Hash{}("abc"), Hash{}("ABC"));
    // High bytes hash unsigned.
    EXPECT_EQ(Hash{}("\xE9"), (0x811C9DC5u ^ 0xE9u) * 16777619u);
}

TEST(ComparatorTest, ContainersKeyedCaselesslyFindEveryCaseOfAKey) {
    // The map stores only pointers, which is fine for literals because they last for the whole
    // program. The lookups below succeed by content, and need the hash and the equality to ignore
    // case alike.
    std::unordered_map<const char*, int, HashNoCase, EqualToNoCase> byName;
    byName["Locale"] = 1;
    byName["Region"] = 2;
    EXPECT_EQ(byName.count("LOCALE"), 1u);
    EXPECT_EQ(byName.at("region"), 2);
    EXPECT_EQ(byName.count("Locales"), 0u);

    std::map<std::string, int, LessNoCase> ordered{{"beta", 2}, {"Alpha", 1}, {"GAMMA", 3}};
    std::vector<std::string> keys;
    for (const auto& entry : ordered) {
        keys.push_back(entry.first);
    }
    // Plain byte order would put "GAMMA" before "beta", since 'G' is 71 and 'b' is 98.
    EXPECT_EQ(keys, (std::vector<std::string>{"Alpha", "beta", "GAMMA"}));
    EXPECT_EQ(ordered.count("ALPHA"), 1u);

    std::set<const char*, Less> withNull{"b", kNull, "a"};
    auto it = withNull.begin();
    EXPECT_EQ(*it++, kNull);
    EXPECT_STREQ(*it++, "a");
    EXPECT_STREQ(*it++, "b");
}

TEST(ComparatorTest, EntryKeyReadsTheFirstPointerMember) {
    struct Entry {
        const char* key;
        int value;
    };
    const Entry entries[] = {{"zeta", 1}, {"Alpha", 2}, {"beta", 3}};
    // Sorting pointers leaves the const entries in place.
    std::vector<const Entry*> sorted = {&entries[0], &entries[1], &entries[2]};
    std::sort(sorted.begin(), sorted.end(), [](const Entry* a, const Entry* b) {
        // Each key is held in a local because LessNoCase is called with the addresses of keys, and
        // a returned value has no address to take.
        const char* ka = EntryKey{}(*a);
        const char* kb = EntryKey{}(*b);
        return LessNoCase{}(&ka, &kb);
    });
    EXPECT_EQ(sorted[0]->value, 2);
    EXPECT_EQ(sorted[1]->value, 3);
    EXPECT_EQ(sorted[2]->value, 1);
}

}  // namespace
}  // namespace Corvalen::String
