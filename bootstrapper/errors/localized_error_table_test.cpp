/*
 * Tests the table reader on small tables built in memory and on the two built-in ones. Good tables
 * are used to check selection, lookup and unusual but accepted contents. Damaged copies and cut
 * tables must then come out as empty views, with the cuts placed so that a read past the end can
 * be caught. The last test switches the language while a second thread reads. The byte vectors are
 * kept alive as long as the views on them, since a view does not own its bytes.
 */
#include "bootstrapper/errors/localized_error_table.h"

#include <algorithm>
#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "bootstrapper/errors/builtin_error_tables.h"
#include "bootstrapper/errors/error_table_fixture.h"

namespace Bootstrapper {
namespace {

using Testing::BuildFixtureTable;
using Testing::FixtureTable;

// Four tags over three blocks, with enGB and enUS sharing block 1; code 11 is left out so that
// tests can ask for a missing code. The table takes 146 bytes: header 12, codes 12, directory 32,
// then blocks of 30 bytes at 56, 86 and 116.
FixtureTable ThreeLanguages() {
    FixtureTable t;
    t.codes = {10, 12, 13};
    t.directory = {{"deDE", 0}, {"enGB", 1}, {"enUS", 1}, {"frFR", 2}};
    t.blocks = {
        {"de 10", "de 12", "de 13"},
        {"en 10", "en 12", "en 13"},
        {"fr 10", "fr 12", "fr 13"},
    };
    return t;
}

// Returns a std::string so that EXPECT_EQ compares characters and not pointers, and so that a null
// result can be compared and printed.
std::string TextOrNull(const char* text) {
    return text ? text : "(null)";
}

TEST(LocalizedErrorTableTest, LanguageSelection) {
    struct Case {
        const char* name;
        std::vector<std::pair<const char*, bool>> steps;  // SetLanguage(tag) and its result
        const char* text12;                               // GetText(12) afterwards
    };
    // Cases that expect a refusal mostly select another language first, so falling back to English
    // would show up as "en 12".
    const Case cases[] = {
        {"enUS after construction", {}, "en 12"},
        {"a listed language", {{"frFR", true}}, "fr 12"},
        {"an unknown tag keeps the previous language", {{"frFR", true}, {"xxXX", false}}, "fr 12"},
        {"a two-letter tag never matches", {{"frFR", true}, {"en", false}}, "fr 12"},
        {"an empty tag never matches", {{"deDE", true}, {"", false}}, "de 12"},
        {"only the first four characters count", {{"frFR-extra", true}}, "fr 12"},
        {"tags are case-sensitive", {{"frfr", false}}, "en 12"},
        {"back to English", {{"frFR", true}, {"enGB", true}}, "en 12"},
        {"an unknown tag right away keeps English", {{"ruRU", false}}, "en 12"},
    };
    const std::vector<unsigned char> bytes = BuildFixtureTable(ThreeLanguages());
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Built anew for each case, because the selection would otherwise carry over; no steps
        // means the constructor's own choice is tested.
        LocalizedErrorTable table(bytes);
        ASSERT_TRUE(table.IsValid());
        for (const auto& [tag, result] : c.steps)
            EXPECT_EQ(table.SetLanguage(tag), result) << tag;
        EXPECT_EQ(TextOrNull(table.GetText(12)), c.text12);
    }
}

TEST(LocalizedErrorTableTest, TextLookup) {
    const std::vector<unsigned char> bytes = BuildFixtureTable(ThreeLanguages());
    LocalizedErrorTable table(bytes);
    ASSERT_TRUE(table.IsValid());
    // French is selected so that a lookup by tag that wrongly used the selection would return "fr"
    // texts and fail.
    table.SetLanguage("frFR");
    struct Case {
        const char* name;
        int32_t code;
        const char* tag;  // null: the selected language
        const char* expected;
    };
    // Code -12 is looked up as 0xFFFFFFF4, so it cannot be mistaken for 12.
    const Case cases[] = {
        {"selected language", 10, nullptr, "fr 10"},
        {"last code", 13, nullptr, "fr 13"},
        {"explicit tag", 13, "deDE", "de 13"},
        {"explicit tag, first four characters", 10, "deDEXX", "de 10"},
        {"shared block", 12, "enGB", "en 12"},
        {"unknown tag gives nothing, not the selection", 12, "xxXX", "(null)"},
        {"short tag gives nothing", 12, "de", "(null)"},
        {"unknown code", 11, nullptr, "(null)"},
        {"unknown code with tag", 11, "deDE", "(null)"},
        {"negative code", -12, nullptr, "(null)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const char* text = c.tag ? table.GetText(c.code, c.tag) : table.GetText(c.code);
        EXPECT_EQ(TextOrNull(text), c.expected);
    }
    // Shared entries point at one block, so their texts are the same bytes.
    EXPECT_EQ(table.FindLanguage("enGB"), table.FindLanguage("enUS"));
    // Compares the pointers themselves on purpose: equal text at two addresses would not prove
    // that the block is shared.
    EXPECT_EQ(table.GetText(12, "enGB"), table.GetText(12, "enUS"));
    EXPECT_NE(table.FindLanguage("deDE"), table.FindLanguage("frFR"));
    EXPECT_EQ(table.FindLanguage("itIT"), nullptr);
    // The same address shows that the view refers to the caller's bytes and holds no copy.
    EXPECT_EQ(table.GetTable().data(), bytes.data());
    EXPECT_EQ(table.GetTable().size(), bytes.size());
    EXPECT_EQ(table.GetCategory(), "BTS");
    ASSERT_EQ(table.GetLanguageCount(), 4);
    EXPECT_EQ(table.GetCodeCount(), 3);
    EXPECT_EQ(table.GetLanguageTag(3), "frFR");
    // Index 4 equals the count, the first one out of range, and gives an empty tag.
    EXPECT_EQ(table.GetLanguageTag(4), "");
}

TEST(LocalizedErrorTableTest, OddButValidTables) {
    {
        SCOPED_TRACE("no enUS entry: nothing selected until a language is");
        FixtureTable t;
        t.codes = {1};
        t.directory = {{"deDE", 0}};
        t.blocks = {{"de 1"}};
        const auto bytes = BuildFixtureTable(t);
        LocalizedErrorTable table(bytes);
        ASSERT_TRUE(table.IsValid());
        // Without an enUS entry the selected block is null, although a lookup by tag already
        // works.
        EXPECT_EQ(table.GetText(1), nullptr);
        EXPECT_EQ(TextOrNull(table.GetText(1, "deDE")), "de 1");
        EXPECT_TRUE(table.SetLanguage("deDE"));
        EXPECT_EQ(TextOrNull(table.GetText(1)), "de 1");
    }
    {
        SCOPED_TRACE("a code listed twice keeps its last index");
        FixtureTable t;
        t.codes = {5, 5};
        t.directory = {{"enUS", 0}};
        t.blocks = {{"first", "second"}};
        const auto bytes = BuildFixtureTable(t);
        LocalizedErrorTable table(bytes);
        ASSERT_TRUE(table.IsValid());
        // The index is filled in list order, so 5 maps first to position 0 and then to 1, the
        // second text.
        EXPECT_EQ(TextOrNull(table.GetText(5)), "second");
    }
    {
        SCOPED_TRACE("no codes");
        FixtureTable t;
        t.directory = {{"enUS", 0}};
        t.blocks = {std::vector<std::string>{}};
        const auto bytes = BuildFixtureTable(t);
        LocalizedErrorTable table(bytes);
        ASSERT_TRUE(table.IsValid());
        // The block starts at byte 20, which is also the table's size. That is accepted because no
        // offsets follow, and the pointer is not null; GetText must then stop at the empty index
        // and not read there.
        EXPECT_NE(table.FindLanguage("enUS"), nullptr);
        EXPECT_EQ(table.GetText(0), nullptr);
    }
    {
        SCOPED_TRACE("code -1 is stored as 0xFFFFFFFF and found again");
        FixtureTable t;
        t.codes = {-1};
        t.directory = {{"enUS", 0}};
        t.blocks = {{"minus one"}};
        const auto bytes = BuildFixtureTable(t);
        LocalizedErrorTable table(bytes);
        // Code and lookup go through the same conversion to unsigned, so negative codes still
        // match.
        EXPECT_EQ(TextOrNull(table.GetText(-1)), "minus one");
    }
}

// A rejected table must behave as an empty one through each kind of lookup, not just report false
// from IsValid. Code 12 and enUS exist in the undamaged fixture, so finding them here would mean
// that members were set before a check failed.
void ExpectRejected(const LocalizedErrorTable& table) {
    EXPECT_FALSE(table.IsValid());
    EXPECT_EQ(table.GetText(12), nullptr);
    EXPECT_EQ(table.GetText(12, "enUS"), nullptr);
    EXPECT_EQ(table.FindLanguage("enUS"), nullptr);
    EXPECT_EQ(table.GetCategory(), "");
    EXPECT_EQ(table.GetLanguageCount(), 0);
}

TEST(LocalizedErrorTableTest, RejectsInconsistentTables) {
    const FixtureTable fixture = ThreeLanguages();
    const std::vector<unsigned char> good = BuildFixtureTable(fixture);
    // Entry 2 is enUS; its offset field lies at 12 + 4 * 3 + 8 * 2 + 4 = 44.
    const std::size_t en_field = Testing::DirectoryOffsetField(fixture, 2);
    // Two bytes are enough for this small table, where the block starts at 86.
    const int64_t en_block = good[en_field] | good[en_field + 1] << 8;
    struct Case {
        const char* name;
        std::size_t at;  // where to write value; SIZE_MAX: replace the last byte with 'x'
        int64_t value;
    };
    // Each case breaks one field of a good table of 146 bytes. An offset list at 146 - 8 = 138
    // would need 12 bytes and end at 150. A text offset of 146 from block 86 leads to 232. Without
    // the final NUL, the last such byte is at 139, but the last text starts at 140.
    const Case cases[] = {
        {"negative language count", 4, -1},
        {"negative code count", 8, -1},
        {"code count beyond the table", 8, 0x7FFFFFFF},
        {"language count beyond the table", 4, 1000},
        {"negative block offset", en_field, -4},
        {"block offset past the end", en_field, static_cast<int64_t>(good.size())},
        {"block's offset list runs past the end", en_field, static_cast<int64_t>(good.size()) - 8},
        {"negative text offset", static_cast<std::size_t>(en_block), -1},
        {"text offset past the end", static_cast<std::size_t>(en_block),
         static_cast<int64_t>(good.size())},
        {"last text not terminated", SIZE_MAX, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A new copy each time, so that damage from one case cannot cause the rejection in the
        // next.
        std::vector<unsigned char> bytes = good;
        if (c.at == SIZE_MAX) {
            bytes.back() = 'x';
        } else {
            Testing::SetI32(bytes, c.at, c.value);
        }
        ExpectRejected(LocalizedErrorTable(bytes));
    }
    {
        SCOPED_TRACE("category without its NUL");
        std::vector<unsigned char> bytes = good;
        bytes[3] = 'X';
        ExpectRejected(LocalizedErrorTable(bytes));
    }
    {
        SCOPED_TRACE("no bytes at all");
        // A default span has a null data pointer, so the constructor must return before reading
        // the header.
        ExpectRejected(LocalizedErrorTable(std::span<const unsigned char>()));
    }
}

// Cuts of a good table are all rejected, and none is read past its end: each cut is copied to
// the very end of one allocation, so under ASan a read beyond the cut is a read beyond the heap
// block. `every_byte` cuts at every length; otherwise (large tables) at every length in the
// first and last 4 KiB and within two bytes of every NUL byte, which covers the end of every
// text and the zero high bytes of every count and offset.
void SweepTruncations(std::span<const unsigned char> good, bool every_byte) {
    // Shows that the whole table is accepted, so a rejection below is due to the cut.
    ASSERT_TRUE(LocalizedErrorTable(good).IsValid());
    std::vector<bool> cut_at(good.size(), every_byte);
    for (std::size_t n = 0; n < good.size(); ++n) {
        if (n < 4096 || good.size() - n <= 4096)
            cut_at[n] = true;
        if (good[n] == 0) {
            // The lower bound avoids unsigned wrap-around when n is 0 or 1. A NUL at 10 marks
            // lengths 8 to 12: a cut at 10 drops the NUL, a cut at 11 keeps it as the last byte.
            for (std::size_t k = (n < 2 ? 0 : n - 2); k <= n + 2 && k < good.size(); ++k) {
                cut_at[k] = true;
            }
        }
    }
    std::vector<unsigned char> buffer(good.size());
    // Stops before the full length, which is the one that must be accepted. Length 0 gives an
    // empty span whose pointer is not null, unlike the default span tested above.
    for (std::size_t length = 0; length < good.size(); ++length) {
        if (!cut_at[length])
            continue;
        // The start moves back as the length grows, so each copy covers all bytes left from
        // shorter cuts and its end stays at the buffer's end.
        unsigned char* start = buffer.data() + buffer.size() - length;
        std::copy(good.begin(), good.begin() + length, start);
        LocalizedErrorTable table(std::span<const unsigned char>(start, length));
        // ASSERT leaves the sweep at the first failure, which avoids thousands of repeated
        // messages on a large table.
        ASSERT_FALSE(table.IsValid()) << "cut at " << length << " of " << good.size();
        ASSERT_EQ(table.GetText(12), nullptr);
    }
}

TEST(LocalizedErrorTableTest, TruncatedTablesAreRejected) {
    {
        SCOPED_TRACE("fixture");
        // The temporary vector lives until the call returns, which is long enough for the span
        // made from it.
        SweepTruncations(BuildFixtureTable(ThreeLanguages()), true);
    }
    {
        SCOPED_TRACE("built-in agent table");
        SweepTruncations({kAgentErrorTable, kAgentErrorTableSize}, false);
    }
    {
        SCOPED_TRACE("built-in engine table");
        SweepTruncations({kEngineErrorTable, kEngineErrorTableSize}, false);
    }
}

TEST(LocalizedErrorTableTest, LanguageChangesWhileAnotherThreadReads) {
    const std::vector<unsigned char> bytes = BuildFixtureTable(ThreeLanguages());
    LocalizedErrorTable table(bytes);
    std::atomic<bool> stop{false};
    std::atomic<int> bad{0};
    // Captures locals by reference, so it must be joined before this function ends.
    std::thread reader([&] {
        while (!stop.load()) {
            const std::string text = TextOrNull(table.GetText(13));
            // The loop below sets only these two languages, and enUS is selected from the start.
            // Any other result, including "(null)", means that a reader saw something between the
            // two states.
            if (text != "en 13" && text != "fr 13")
                bad.fetch_add(1);
        }
    });
    // Even steps select French and odd ones English, so the pointer changes with each call.
    for (int i = 0; i < 2000; ++i)
        table.SetLanguage(i % 2 ? "enUS" : "frFR");
    // Must come before join, since the reader runs until it sees this flag.
    stop.store(true);
    reader.join();
    // Read after the join, when the count can no longer change.
    EXPECT_EQ(bad.load(), 0);
}

}  // namespace
}  // namespace Bootstrapper
