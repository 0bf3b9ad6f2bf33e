// Loading the string table: a missing table, and tables cut short or damaged, give the empty
// table cleanly; the empty table answers like no table at all.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "bootstrapper/window/localized_strings.h"
#include "gui/strings/format/string_table_layout.h"
#include "gui/strings/localized_string_table.h"
#include "gui/strings/string_table_test_support.h"
#include "testing/file_contents.h"

namespace Bootstrapper {
namespace {

using testing::CompileTable;
using testing::FixedSystem;

// Checks the whole contract of a table that failed to load: no languages, "enUS" as the answer for
// the current language and for any code asked here, and ids handed back in braces. The reference
// is not const because the language is switched on the way. Every test of a refused table can end
// here, since the checks hold whatever the reason for the refusal.
void ExpectEmptyTable(LocalizedStringTable& table) {
    EXPECT_FALSE(table.IsLoaded());
    EXPECT_FALSE(table.GetLoadError().empty());
    EXPECT_TRUE(table.GetAvailableLanguages().empty());
    EXPECT_TRUE(table.GetLanguageNames().empty());
    EXPECT_EQ(table.GetPreferredLanguage(), "");
    EXPECT_EQ(table.GetSystemLanguage(), "");
    EXPECT_EQ(table.FindLanguage("enUS"), nullptr);
    EXPECT_EQ(table.GetCurrentLanguage(), "enUS");
    // Asking for a language the table lacks must be ignored without an exception; the next line
    // shows that the current language has not moved.
    table.SetCurrentLanguage("deDE");
    EXPECT_EQ(table.GetCurrentLanguage(), "enUS");
    EXPECT_EQ(table.GetLanguageCode("deDE"), "enUS");
    EXPECT_EQ(table.GetLanguageRegion("deDE"), "");
    EXPECT_EQ(table.GetString("Menu_Quit"), "{Menu_Quit}");
    EXPECT_EQ(table.GetLanguageFont("enUS"), "");
    // With true as second argument a size of 0 gives "--", which needs no string and so works
    // without a table.
    EXPECT_EQ(table.FormatSize(0, true), "--");
    // 1500000 bytes lie between one megabyte and one gigabyte, so the unit's id is Megabytes; with
    // no text for it the braced id comes back and the number is not shown.
    EXPECT_EQ(table.FormatSize(1500000, false), "{Megabytes}");
    EXPECT_EQ(table.FormatLocalized("Installing_App", 5), "{Installing_App}");
}

TEST(StringTableLoadingTest, AMissingTableHasNoLanguagesAndFallsBackToEnglish) {
    LocalizedStringTable table(nullptr, 0, FixedSystem("de"));
    ExpectEmptyTable(table);
    EXPECT_EQ(table.GetLoadError(), "there is no string table");

    // Registered, the engine's functions answer as without a table.
    SetStringTable(&table);
    // These free functions take no table argument; they reach the local one through the pointer
    // registered above.
    EXPECT_EQ(GetCurrentLanguage(), "enUS");
    SetCurrentLanguage("koKR");
    EXPECT_EQ(GetCurrentLanguage(), "enUS");
    EXPECT_EQ(GetLanguageCode("koKR"), "enUS");
    EXPECT_EQ(GetLanguageRegion("koKR"), "");
    EXPECT_EQ(GetLocalizedString("Updating_Wait"), "{Updating_Wait}");
    // Filling placeholders needs no strings, so it works with an empty table. Both forms are
    // replaced by the value of "size": the part after the colon does not keep the first from
    // matching.
    std::string text = "{size:bytes} of {size}";
    EXPECT_TRUE(FormatPlaceholders(text, {{"size", "1 MB"}}));
    EXPECT_EQ(text, "1 MB of 1 MB");
    // The table is a local variable, so it is unregistered before it goes out of scope; otherwise
    // later tests in this process could reach a dangling pointer.
    SetStringTable(nullptr);
}

TEST(StringTableLoadingTest, ATableCutAtAnyLengthFailsToLoad) {
    const std::vector<uint8_t> whole = CompileTable(testing::ThreeLanguages());
    // The uncut table has to load first, or the loop would pass for a fixture that is refused at
    // any length.
    ASSERT_TRUE(LocalizedStringTable(whole.data(), whole.size(), FixedSystem("en")).IsLoaded());
    // Runs from no bytes at all to one byte short of the whole. Even the longest cut must fail,
    // because the table's last byte is the one that ends the font block.
    for (size_t length = 0; length < whole.size(); ++length) {
        SCOPED_TRACE(length);
        // Exactly `length` bytes, so that a read past them is caught.
        const std::vector<uint8_t> cut(whole.begin(), whole.begin() + length);
        LocalizedStringTable table(cut.data(), cut.size(), FixedSystem("en"));
        // ASSERT stops at the first bad length, so one fault does not repeat for every length
        // after it.
        ASSERT_FALSE(table.IsLoaded());
        ASSERT_EQ(table.GetCurrentLanguage(), "enUS");
        // "Hello" has a text in every language of the fixture, so the braces show that nothing of
        // a partly read table is used.
        ASSERT_EQ(table.GetString("Hello"), "{Hello}");
    }
}

TEST(StringTableLoadingTest, TheProgramsOwnTableCutAtAnyLengthFailsToLoad) {
    const std::string file = ostv::testing::ReadFile(OSTV_STRINGS_RESOURCE);
    // An empty file would let the loop below run zero times and the test pass without checking
    // anything.
    ASSERT_FALSE(file.empty());
    for (size_t length = 0; length < file.size(); ++length) {
        const std::vector<uint8_t> cut(file.begin(), file.begin() + length);
        LocalizedStringTable table(cut.data(), cut.size(), FixedSystem("en"));
        ASSERT_FALSE(table.IsLoaded()) << length;
    }
}

// Offsets in the fixture: three records, one alias pair, then the name offsets.
constexpr size_t kRecords = StringFormat::kHeaderSize;
// Record 1 is deDE, the second section of ThreeLanguages(), which is why the expected errors name
// that code.
constexpr size_t kRecord1 = kRecords + StringFormat::kRecordSize;
// Holds only for a fixture with exactly three languages and one alias (deAT); adding either to
// ThreeLanguages() moves the name offsets, and this sum must follow.
constexpr size_t kNameOffsets = kRecords + 3 * StringFormat::kRecordSize + StringFormat::kAliasSize;

// Writes the low byte first and drops anything above 16 bits: 0x1234 is stored as 34 12. There is
// no bounds check, so `at + 1` must lie inside the bytes.
void StoreU16(std::vector<uint8_t>& bytes, size_t at, uint32_t value) {
    bytes[at] = static_cast<uint8_t>(value);
    bytes[at + 1] = static_cast<uint8_t>(value >> 8);
}

// Low half first, so 0x12345678 is stored as 78 56 34 12.
void StoreU32(std::vector<uint8_t>& bytes, size_t at, uint32_t value) {
    StoreU16(bytes, at, value & 0xFFFF);
    StoreU16(bytes, at + 2, value >> 16);
}

// Each case spoils one part of a good table and names the error that must result. The reason
// matters as much as the refusal: it shows that the intended check caught the damage and not an
// earlier one.
TEST(StringTableLoadingTest, ADamagedTableFailsToLoadWithItsReason) {
    const std::vector<uint8_t> good = CompileTable(testing::ThreeLanguages());
    ASSERT_TRUE(LocalizedStringTable(good.data(), good.size(), FixedSystem("en")).IsLoaded());
    const uint32_t size = static_cast<uint32_t>(good.size());
    // A record starts with the 32-bit offset of its language's string table; this one is enUS's.
    const uint32_t table0 = StringFormat::LoadU32(&good[kRecords]);
    const struct {
        const char* name;
        // A plain function pointer, so the lambdas cannot capture; the size and enUS's table
        // offset are passed in instead.
        void (*damage)(std::vector<uint8_t>& bytes, uint32_t size, uint32_t table0);
        const char* error;
    } cases[] = {
        {"too many languages",
         [](std::vector<uint8_t>& b, uint32_t, uint32_t) { StoreU16(b, 24, 0xFFFF); },
         "its records, aliases and name offsets run past its end"},
        {"too many aliases",
         [](std::vector<uint8_t>& b, uint32_t, uint32_t) { StoreU16(b, 26, 0xFFFF); },
         "its records, aliases and name offsets run past its end"},
        {"too many string ids",
         [](std::vector<uint8_t>& b, uint32_t, uint32_t) { StoreU32(b, 20, 0xFFFFFFFF); },
         "its records, aliases and name offsets run past its end"},
        {"a name offset past the end",
         [](std::vector<uint8_t>& b, uint32_t size, uint32_t) { StoreU16(b, kNameOffsets, size); },
         "string-id name 0 runs past its end or is too long"},
        {"a string table past the end",
         [](std::vector<uint8_t>& b, uint32_t size, uint32_t) { StoreU32(b, kRecord1, size - 4); },
         "the string table of deDE runs past its end"},
        {"a string table at 4 GiB",
         [](std::vector<uint8_t>& b, uint32_t, uint32_t) { StoreU32(b, kRecord1, 0xFFFFFFFF); },
         "the string table of deDE runs past its end"},
        {"a string past the end",
         [](std::vector<uint8_t>& b, uint32_t, uint32_t table0) { StoreU16(b, table0, 0xFFFF); },
         "string 0 of the table at"},
        {"overlapping string tables",
         [](std::vector<uint8_t>& b, uint32_t, uint32_t table0) {
             // deDE's strings now start two bytes into enUS's table, inside the bytes but shared
             // by two languages.
             StoreU32(b, kRecord1, table0 + 2);
         },
         "two languages' string tables overlap"},
        {"a code without its NUL",
         [](std::vector<uint8_t>& b, uint32_t, uint32_t) { b[kRecord1 + 8] = 'X'; },
         "language record 1 has a code or region without its NUL"},
        {"a region without its NUL",
         [](std::vector<uint8_t>& b, uint32_t, uint32_t) {
             // The region field is filled completely, its terminator included, while the code's
             // NUL at byte 8 stays, so only the region can be at fault.
             b[kRecord1 + 9] = b[kRecord1 + 10] = b[kRecord1 + 11] = 'X';
         },
         "language record 1 has a code or region without its NUL"},
        {"localisation names beyond the list",
         [](std::vector<uint8_t>& b, uint32_t, uint32_t) { b[kRecord1 + 13] = 200; },
         "the localisation names of deDE lie beyond the list"},
        {"more localisation names than the bytes hold",
         [](std::vector<uint8_t>& b, uint32_t, uint32_t) { b[kRecord1 + 14] = 255; },
         "the localisation names run past its end"},
        {"display names past the end",
         [](std::vector<uint8_t>& b, uint32_t size, uint32_t) { StoreU32(b, 12, size); },
         "the display names run past its end"},
        {"localisation names past the end",
         [](std::vector<uint8_t>& b, uint32_t size, uint32_t) { StoreU32(b, 8, size - 1); },
         "the localisation names run past its end"},
        {"font block past the end",
         [](std::vector<uint8_t>& b, uint32_t size, uint32_t) { StoreU32(b, 16, size); },
         "the font block has no end"},
        {"font block without its end",
         [](std::vector<uint8_t>& b, uint32_t size, uint32_t) { b[size - 1] = 'X'; },
         "the font block has no end"},
        {"no NUL anywhere",
         [](std::vector<uint8_t>& b, uint32_t, uint32_t) {
             // Starts after the header fields the other cases change, the last being the alias
             // count at bytes 26 and 27. The counts stay valid, so loading gets as far as record 0
             // and fails there.
             for (size_t i = 28; i < b.size(); ++i)
                 b[i] = 'X';
         },
         "language record 0 has a code or region without its NUL"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh copy for each case, so that damage does not add up.
        std::vector<uint8_t> bytes = good;
        c.damage(bytes, size, table0);
        LocalizedStringTable table(bytes.data(), bytes.size(), FixedSystem("en"));
        // rfind with position 0 can match only at the start, so this tests for a prefix; "string 0
        // of the table at" needs it, as the message goes on after those words.
        EXPECT_EQ(table.GetLoadError().rfind(c.error, 0), 0u) << table.GetLoadError();
        // Damage found late, as in the font block, must leave no languages behind from records
        // that were sound.
        ExpectEmptyTable(table);
    }
}

TEST(StringTableLoadingTest, AnIdNameLongerThanTheLimitIsRefused) {
    // The compiler refuses such a name too; lengthen one by hand by overwriting its NUL and the
    // names after it.
    const std::string longIds =
        "Id_" + std::string(200, 'a') + "1 = x\nId_" + std::string(200, 'a') + "2 = x\n";
    // Each id has 3 + 200 + 1 = 204 characters, and all three languages get both, which makes the
    // area of names long enough to overwrite.
    std::vector<uint8_t> bytes = CompileTable(testing::ThreeLanguages(longIds, longIds, longIds));
    const size_t name0 = StringFormat::LoadU16(&bytes[kNameOffsets]);
    const uint32_t table0 = StringFormat::LoadU32(&bytes[kRecords]);
    // The bytes overwritten next must end before enUS's string table, so that only names are
    // changed.
    ASSERT_GT(table0, name0 + StringFormat::kMaxIdNameLength + 1);
    // One byte more than the limit, leaving no NUL within the longest length allowed.
    std::fill(bytes.begin() + name0, bytes.begin() + name0 + StringFormat::kMaxIdNameLength + 1,
              'a');
    LocalizedStringTable table(bytes.data(), bytes.size(), FixedSystem("en"));
    EXPECT_EQ(table.GetLoadError(), "string-id name 0 runs past its end or is too long");
    EXPECT_FALSE(table.IsLoaded());
}

}  // namespace
}  // namespace Bootstrapper
