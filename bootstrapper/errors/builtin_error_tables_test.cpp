// Checks the generated built-in tables byte by byte against the table layout, with a reader of
// its own (not LocalizedErrorTable), and the data the program relies on.
#include "bootstrapper/errors/builtin_error_tables.h"

#include <algorithm>
#include <cstring>
#include <map>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "bootstrapper/errors/localized_error_table.h"

namespace Bootstrapper {
namespace {

// Must stay ascending, because the layout test compares it with the parsed codes as whole vectors,
// order included.
const std::vector<int32_t> kEngineCodes = {10, 11, 12, 13, 14, 15, 16, 35, 36, 37, 40,  41,   50,
                                           51, 52, 53, 54, 55, 70, 71, 72, 73, 74, 75,  76,   77,
                                           78, 79, 80, 81, 82, 90, 91, 92, 93, 94, 100, 1001, 2000};

// Also ascending. The placeholder test builds a std::string straight from the text of each of
// these codes, so a code listed here must have a text in the table.
const std::vector<int32_t> kAgentCodes = {
    1,    2,    700,  701,  702,  703,  704,  705,  800,  801,  802,  803,  804,  805,
    806,  807,  808,  809,  810,  2100, 2101, 2102, 2110, 2111, 2112, 2113, 2115, 2116,
    2117, 2118, 2120, 2121, 2122, 2123, 2126, 2130, 2131, 2132, 2140, 2150, 2151, 2160,
    2161, 2200, 2201, 2202, 2203, 2204, 2205, 2206, 2207, 2210, 2211, 2212, 2213, 2214,
    2220, 2221, 2222, 2230, 2231, 2300, 2310, 2311, 2312, 2400, 2410, 2420, 2421, 2422,
    2423, 2424, 2425, 2426, 2427, 2430, 2431, 2432, 2433, 2440, 2441, 2500, 2501, 2510,
    2511, 2512, 2513, 2601, 2602, 2700, 2800, 2801, 2999, 3000, 3001, 3002, 3003};

// Expected position of each language tag. There are 16 tags but 14 text blocks, since enGB shares
// with enUS and ptBR with ptPT.
const std::vector<std::string> kDirectoryOrder = {"deDE", "enGB", "enUS", "esES", "esMX", "frFR",
                                                  "itIT", "jaJP", "koKR", "plPL", "ptBR", "ptPT",
                                                  "ruRU", "thTH", "zhCN", "zhTW"};

// Reads four bytes as a little-endian number, starting from the highest one, so the bytes 0C 00 00
// 00 give 12. Going byte by byte avoids any need for alignment and any dependence on the host's
// byte order. It checks no bounds: the caller must have made sure that four bytes are there.
int32_t I32(const unsigned char* table, std::size_t at) {
    uint32_t v = 0;
    for (int i = 3; i >= 0; --i)
        v = v << 8 | table[at + i];
    return static_cast<int32_t>(v);
}

// Walks the string one character at a time: the lead byte tells how many continuation bytes must
// follow. Bytes 80 to C1 and F5 to FF cannot start a character and give -1. For example C3 A9 has
// one extra byte, so the walk moves on by two. An empty string passes.
bool IsUtf8(const std::string& s) {
    for (std::size_t i = 0; i < s.size();) {
        const unsigned char c = static_cast<unsigned char>(s[i]);
        const int extra = c < 0x80                 ? 0
                          : c >= 0xC2 && c <= 0xDF ? 1
                          : c >= 0xE0 && c <= 0xEF ? 2
                          : c >= 0xF0 && c <= 0xF4 ? 3
                                                   : -1;
        // The remaining size includes the lead byte, so it must be greater than the number of
        // extra bytes. A lone C3 at the end has 1 left and needs 1 more, which fails here before
        // the loop could read past the end.
        if (extra < 0 || s.size() - i <= static_cast<std::size_t>(extra))
            return false;
        for (int k = 1; k <= extra; ++k) {
            // Continuation bytes have the top bits 10, which the mask C0 isolates as 80.
            if ((static_cast<unsigned char>(s[i + k]) & 0xC0) != 0x80)
                return false;
        }
        i += extra + 1;
    }
    return true;
}

// Blocks are keyed by offset, so languages that share a block appear once. Within a block, the
// text at index i belongs to the code at index i.
struct ParsedTable {
    std::string category;
    std::vector<int32_t> codes;
    std::vector<std::pair<std::string, int32_t>> directory;
    std::map<int32_t, std::vector<std::string>> blocks;  // block offset -> texts
    std::size_t highest_end = 0;                         // one past the last text's NUL
};

// Parses with every bound checked; any failure is a test failure.
void Parse(const unsigned char* table, std::size_t size, ParsedTable* out) {
    // The fixed header takes 12 bytes: three category letters, a NUL and two 32-bit counts,
    // languages before codes. An ASSERT leaves only this function, so after a failure the result
    // may be half filled and the caller has to check for that.
    ASSERT_GE(size, 12u);
    ASSERT_EQ(table[3], 0) << "category must end in NUL";
    out->category.assign(reinterpret_cast<const char*>(table), 3);
    const int32_t l = I32(table, 4);
    const int32_t n = I32(table, 8);
    ASSERT_GT(l, 0);
    ASSERT_GT(n, 0);
    // The codes take 4 bytes each and the directory entries 8: a four-letter tag and a block
    // offset. With 39 codes and 16 languages the directory starts at 12 + 156 = 168 and the first
    // block can start at 296.
    const std::size_t directory = 12 + 4 * static_cast<std::size_t>(n);
    ASSERT_LE(directory + 8 * static_cast<std::size_t>(l), size);
    for (int32_t i = 0; i < n; ++i)
        out->codes.push_back(I32(table, 12 + 4 * i));
    for (int32_t k = 0; k < l; ++k) {
        const std::size_t entry = directory + 8 * k;
        out->directory.emplace_back(std::string(reinterpret_cast<const char*>(table + entry), 4),
                                    I32(table, entry + 4));
    }
    const std::size_t first_block = directory + 8 * static_cast<std::size_t>(l);
    for (const auto& [tag, block] : out->directory) {
        SCOPED_TRACE(tag);
        // Compared as signed numbers first, so a negative offset is rejected before the cast below
        // could turn it into a huge unsigned one.
        ASSERT_GE(block, static_cast<int32_t>(first_block)) << "block inside header or directory";
        ASSERT_LE(static_cast<std::size_t>(block) + 4 * n, size);
        // A second tag for a block already read adds nothing; reading it again would append its
        // texts twice and break the match between texts and codes.
        if (out->blocks.count(block))
            continue;
        std::vector<std::string>& texts = out->blocks[block];
        for (int32_t i = 0; i < n; ++i) {
            const int32_t offset = I32(table, block + 4 * i);
            // Text offsets count from the start of the block, not of the table. The block opens
            // with one 4-byte offset per code, so the lowest valid value is 4 * n.
            ASSERT_GE(offset, 4 * n) << "text inside the block's offset list";
            const std::size_t at = static_cast<std::size_t>(block) + offset;
            ASSERT_LT(at, size);
            // The search is limited to the bytes left in the table, so a missing terminator is
            // reported instead of being read past.
            const void* nul = std::memchr(table + at, 0, size - at);
            ASSERT_NE(nul, nullptr) << "text of code " << out->codes[i] << " not terminated";
            const std::size_t end = static_cast<const unsigned char*>(nul) - table;
            texts.emplace_back(reinterpret_cast<const char*>(table + at), end - at);
            // Directory order need not be the order in memory, hence the maximum instead of the
            // last value seen.
            out->highest_end = std::max(out->highest_end, end + 1);
        }
    }
}

struct TableCase {
    const char* name;
    const unsigned char* bytes;
    std::size_t size;
    const char* category;
    const std::vector<int32_t>* codes;
};

// Parses both tables independently, compares codes and directory with the lists above, then checks
// that the bytes are fully used: block follows block, and the last text ends the table.
TEST(BuiltinErrorTablesTest, LayoutMatchesTheFormat) {
    const TableCase cases[] = {
        {"agent", kAgentErrorTable, kAgentErrorTableSize, "AGT", &kAgentCodes},
        {"engine", kEngineErrorTable, kEngineErrorTableSize, "BTS", &kEngineCodes},
    };
    for (const TableCase& c : cases) {
        SCOPED_TRACE(c.name);
        ParsedTable t;
        Parse(c.bytes, c.size, &t);
        // An ASSERT inside Parse does not stop this test by itself, and the checks below would
        // index incomplete vectors.
        if (HasFatalFailure())
            return;
        EXPECT_EQ(t.category, c.category);
        EXPECT_EQ(t.codes, *c.codes) << "codes, ascending";
        // Fatal on a mismatch, because the loop below indexes both lists with the same k.
        ASSERT_EQ(t.directory.size(), kDirectoryOrder.size());
        std::map<std::string, int32_t> block_of;
        for (std::size_t k = 0; k < t.directory.size(); ++k) {
            EXPECT_EQ(t.directory[k].first, kDirectoryOrder[k]) << "entry " << k;
            block_of[t.directory[k].first] = t.directory[k].second;
        }
        EXPECT_EQ(block_of["enGB"], block_of["enUS"]);
        EXPECT_EQ(block_of["ptBR"], block_of["ptPT"]);
        EXPECT_EQ(t.blocks.size(), 14u) << "every other language has a block of its own";
        // Rules out stray bytes after the last text.
        EXPECT_EQ(t.highest_end, c.size) << "the table ends with the last text's NUL";
        // Blocks follow one another without overlap: each ends where the next begins.
        std::vector<int32_t> starts;
        // The map iterates in ascending offset order, so the starts come out sorted and neighbours
        // can be compared.
        for (const auto& [start, texts] : t.blocks)
            starts.push_back(start);
        // A block's length is 4 bytes per code plus each text with its NUL: two codes with the
        // texts "ab" and "c" take 8 + 3 + 2 = 13 bytes. The last block has no successor; its end
        // is covered by the highest_end check above.
        for (std::size_t b = 0; b + 1 < starts.size(); ++b) {
            const auto& texts = t.blocks[starts[b]];
            std::size_t length = 4 * t.codes.size();
            for (const std::string& text : texts)
                length += text.size() + 1;
            EXPECT_EQ(starts[b] + length, static_cast<std::size_t>(starts[b + 1]));
        }
        for (const auto& [start, texts] : t.blocks) {
            for (std::size_t i = 0; i < texts.size(); ++i) {
                SCOPED_TRACE(t.codes[i]);
                EXPECT_FALSE(texts[i].empty());
                EXPECT_TRUE(IsUtf8(texts[i]));
                // A cheap test for a placeholder that lost one of its braces; it compares counts,
                // not their order.
                EXPECT_EQ(std::count(texts[i].begin(), texts[i].end(), '{'),
                          std::count(texts[i].begin(), texts[i].end(), '}'));
            }
        }
        // The program's own reader has to accept the same bytes that the independent parser
        // accepted.
        EXPECT_TRUE(LocalizedErrorTable({c.bytes, c.size}).IsValid());
    }
}

TEST(BuiltinErrorTablesTest, QuotedEnglishTexts) {
    struct Case {
        bool agent;
        int32_t code;
        const char* text;
    };
    // A doubled backslash before n in these literals means that the table holds a backslash and
    // the letter n as two characters, not a line break.
    const Case cases[] = {
        {false, 12, "Your hard drive is full! Please clear some space and try again."},
        {false, 13,
         "We're trying to patch a file that is currently in use (\"{filename}\"). Please try "
         "closing the program and try again. If you see this error again, you may need to "
         "reinstall Ostravel."},
        {false, 16,
         "Please close this program, and run the game launcher directly from your game "
         "directory."},
        {false, 77,
         "Something went wrong while trying to install. Please try again. If this error happens "
         "again, please reinstall Ostravel."},
        {false, 1001, "Whoops! Looks like something broke. Error Code: {error_code}"},
        {false, 2000, "Whoops! Looks like something broke. {message}"},
        {true, 701, "You have to agree first!"},
        {true, 2501, "(enUS) PH AGT_ERROR_PID_NOT_FOUND (2501)"},
        {true, 2511,
         "We can't install {game_name} because your operating system doesn't meet the minimum "
         "specs to run it.\\n\\nYour OS: {current_spec}\\nMinimum: {min_spec}"},
        {true, 2602,
         "We're trying to patch \"{filename}\" but it's running so we can't.  Please close it "
         "and try again."},
        {true, 3001, "Decryption key for {game_name} is missing. Please uninstall and reinstall."},
    };
    // No language is selected on either table, so the lookups give the initial one, enUS.
    LocalizedErrorTable agent({kAgentErrorTable, kAgentErrorTableSize});
    LocalizedErrorTable engine({kEngineErrorTable, kEngineErrorTableSize});
    for (const Case& c : cases) {
        SCOPED_TRACE(c.code);
        const char* text = (c.agent ? agent : engine).GetText(c.code);
        ASSERT_NE(text, nullptr);
        EXPECT_STREQ(text, c.text);
    }
}

// Collects the codes whose English text has at least one placeholder and compares them with the
// expected set. Set equality catches both a placeholder that vanished and one that turned up in
// another text.
TEST(BuiltinErrorTablesTest, AgentPlaceholdersAreWhereTheAgentFillsThem) {
    const std::set<int32_t> expected = {704,  705,  802,  805,  807,  2102, 2421, 2426,
                                        2510, 2511, 2512, 2513, 2602, 3001, 3002, 3003};
    // The names keep their braces because the substring looked up below includes them.
    const std::set<std::string> known = {"{game_name}", "{error_message}", "{filename}",
                                         "{current_spec}", "{min_spec}"};
    LocalizedErrorTable agent({kAgentErrorTable, kAgentErrorTableSize});
    std::set<int32_t> found;
    for (int32_t code : kAgentCodes) {
        const std::string text = agent.GetText(code);
        // Continues one character after the last opening brace, so every placeholder of a text is
        // checked; the set ignores a code inserted twice.
        for (std::size_t open = text.find('{'); open != std::string::npos;
             open = text.find('{', open + 1)) {
            found.insert(code);
            const std::size_t close = text.find('}', open);
            ASSERT_NE(close, std::string::npos) << code;
            // The + 1 takes in the closing brace. In the text of 2602 the braces are at 23 and 32,
            // which gives the 10 characters of {filename}.
            EXPECT_TRUE(known.count(text.substr(open, close - open + 1))) << code << ": " << text;
        }
    }
    EXPECT_EQ(found, expected);
}

}  // namespace
}  // namespace Bootstrapper
