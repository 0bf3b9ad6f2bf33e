#include "tools/errtable/error_table_source.h"

#include <gtest/gtest.h>

#include <map>

#include "tools/errtable/error_table_image.h"

namespace ErrTable {
namespace {

const char kLanguages[] =
    "# comment\n"
    "base enUS\n"
    "\n"
    "deDE\n"
    "enGB = enUS\n"
    "enUS\n"
    "ptBR\r\n"
    "ptPT=ptBR\n";

LanguageList Languages() {
    Parsed<LanguageList> parsed = ParseLanguageList(kLanguages, "languages.txt");
    EXPECT_TRUE(parsed.value) << parsed.error;
    return parsed.value.value_or(LanguageList{});
}

TEST(ErrorTableSourceTest, ReadsLanguagesAndTexts) {
    const LanguageList languages = Languages();
    ASSERT_EQ(languages.entries.size(), 5u);
    EXPECT_EQ(languages.base, "enUS");
    EXPECT_EQ(languages.entries[1].tag, "enGB");
    EXPECT_EQ(languages.entries[1].shares_with, "enUS");
    EXPECT_EQ(languages.entries[4].shares_with, "ptBR");

    const char source[] =
        "# header\n"
        "category BTS\n"
        "[enUS]\n"
        "13 In use (\"{filename}\").\n"
        "-1\tMinus one\r\n"
        "12    Two  spaces  inside, \\n kept \n"
        "[deDE]\n"
        "12 Voll\n";
    Parsed<CategorySource> parsed = ParseCategorySource(source, "bts.txt", languages);
    ASSERT_TRUE(parsed.value) << parsed.error;
    const CategorySource& s = *parsed.value;
    EXPECT_EQ(s.category, "BTS");
    EXPECT_EQ(s.codes, (std::vector<int32_t>{-1, 12, 13}));
    ASSERT_EQ(s.texts.size(), 3u) << "one text list per language with a block of its own";
    EXPECT_EQ(s.texts.at("enUS"),
              (std::vector<std::string>{"Minus one", "Two  spaces  inside, \\n kept ",
                                        "In use (\"{filename}\")."}));
    EXPECT_EQ(s.texts.at("deDE")[1], "Voll");
    EXPECT_EQ(s.texts.at("deDE")[0], "Minus one") << "gap filled from the base language";
    EXPECT_EQ(s.texts.at("ptBR"), s.texts.at("enUS")) << "no section: all base texts";
}

TEST(ErrorTableSourceTest, RejectsBadLanguageLists) {
    struct Case {
        const char* name;
        const char* text;
        const char* error;  // start of the message
    };
    const Case cases[] = {
        {"no base", "enUS\n", "l.txt: no base line"},
        {"base not listed", "base enUS\ndeDE\n", "l.txt:1: base must be"},
        {"base shares", "base enGB\nenUS\nenGB = enUS\n", "l.txt:1: base must be"},
        {"bad tag", "base enUS\nenU\n", "l.txt:2: expected a 4-letter tag"},
        {"twice", "base enUS\nenUS\nenUS\n", "l.txt:3: tag listed twice"},
        {"unknown target", "base enUS\nenUS\nenGB = enAU\n", "l.txt:3: unknown tag enAU"},
        {"chain", "base enUS\nenUS\nenGB = enUS\nenAU = enGB\n", "l.txt:4: enGB itself shares"},
        {"self", "base enUS\nenUS\nenGB = enGB\n", "l.txt:3: a tag shares with itself"},
        {"empty", "# nothing\n", "l.txt: no languages"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Parsed<LanguageList> parsed = ParseLanguageList(c.text, "l.txt");
        EXPECT_FALSE(parsed.value);
        EXPECT_EQ(parsed.error.rfind(c.error, 0), 0u) << parsed.error;
    }
}

TEST(ErrorTableSourceTest, RejectsBadCategorySources) {
    struct Case {
        const char* name;
        const char* text;
        const char* error;
    };
    const Case cases[] = {
        {"no category line", "[enUS]\n1 a\n", "c.txt:1: expected \"category XYZ\" first"},
        {"bad category", "category Bt\n", "c.txt:1: category is not three capital letters"},
        {"text before section", "category BTS\n1 a\n", "c.txt:2: text before any section"},
        {"unknown language", "category BTS\n[frFR]\n", "c.txt:2: language not in the list"},
        {"section for a sharing language", "category BTS\n[enGB]\n", "c.txt:2: enGB shares"},
        {"second section", "category BTS\n[enUS]\n1 a\n[enUS]\n", "c.txt:4: second section"},
        {"bad code", "category BTS\n[enUS]\nx a\n", "c.txt:3: expected a signed 32-bit code"},
        {"code too large", "category BTS\n[enUS]\n2147483648 a\n", "c.txt:3: expected a signed"},
        {"no text", "category BTS\n[enUS]\n12\n", "c.txt:3: expected blanks and a text"},
        {"only blanks", "category BTS\n[enUS]\n12   \n", "c.txt:3: empty text"},
        {"code glued to text", "category BTS\n[enUS]\n12a\n", "c.txt:3: expected blanks"},
        {"duplicate code", "category BTS\n[enUS]\n1 a\n1 b\n", "c.txt:4: code 1 given twice"},
        {"translation of an unknown code", "category BTS\n[enUS]\n1 a\n[deDE]\n2 b\n",
         "c.txt:5: code 2 has no text in the base language"},
        {"no base texts", "category BTS\n[deDE]\n1 a\n", "c.txt: no texts for the base"},
        {"not UTF-8", "category BTS\n[enUS]\n1 \xC3\x28\n", "c.txt:3: text is not UTF-8"},
        {"overlong UTF-8", "category BTS\n[enUS]\n1 \xC0\xAF\n", "c.txt:3: text is not UTF-8"},
        {"empty file", "", "c.txt: no category line"},
        {"code without a name", "category BTS\n[names]\n1 One\n[enUS]\n1 a\n2 b\n",
         "c.txt:6: code 2 has no name in the [names] section"},
        {"name given twice", "category BTS\n[names]\n1 One\n2 One\n",
         "c.txt:4: name One given twice"},
        {"code named twice", "category BTS\n[names]\n1 One\n1 Uno\n", "c.txt:4: code 1 named"},
        {"not a name", "category BTS\n[names]\n1 disk_full\n", "c.txt:3: expected a name"},
        {"no name", "category BTS\n[names]\n1   \n", "c.txt:3: expected a name"},
        {"second names section", "category BTS\n[names]\n[enUS]\n[names]\n",
         "c.txt:4: second [names] section"},
    };
    const LanguageList languages = Languages();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Parsed<CategorySource> parsed = ParseCategorySource(c.text, "c.txt", languages);
        EXPECT_FALSE(parsed.value);
        EXPECT_EQ(parsed.error.rfind(c.error, 0), 0u) << parsed.error;
    }
}

TEST(ErrorTableSourceTest, NamesEachCodeOnceAndMayNameACodeWithoutText) {
    const char source[] =
        "category BTS\n"
        "[names]\n"
        "12 DiskFull\n"
        "1000 AgentError\n"
        "-1 Minus1\n"
        "[enUS]\n"
        "12 Full\n"
        "-1 Minus one\n";
    Parsed<CategorySource> parsed = ParseCategorySource(source, "bts.txt", Languages());
    ASSERT_TRUE(parsed.value) << parsed.error;
    EXPECT_EQ(parsed.value->codes, (std::vector<int32_t>{-1, 12})) << "names add no texts";
    EXPECT_EQ(parsed.value->names, (std::map<int32_t, std::string>{
                                       {-1, "Minus1"}, {12, "DiskFull"}, {1000, "AgentError"}}));

    const std::string header = EmitCodesHeader(*parsed.value, "enUS", "Bootstrapper", "bts.txt");
    EXPECT_EQ(header.rfind("// Generated by errtable from bts.txt. Do not edit.\n", 0), 0u);
    EXPECT_NE(header.find("#pragma once"), std::string::npos);
    EXPECT_NE(header.find("namespace Bootstrapper {"), std::string::npos);
    const char* lines[] = {
        "// Minus one\ninline constexpr int32_t kMinus1Code = -1;\n",
        "// Full\ninline constexpr int32_t kDiskFullCode = 12;\n",
        "// (no text of its own)\ninline constexpr int32_t kAgentErrorCode = 1000;\n",
    };
    size_t at = 0;
    for (const char* line : lines) {
        SCOPED_TRACE(line);
        const size_t found = header.find(line, at);
        ASSERT_NE(found, std::string::npos) << header;
        at = found;
    }
}

TEST(ErrorTableSourceTest, ACategoryWithoutNamesNeedsNone) {
    Parsed<CategorySource> parsed =
        ParseCategorySource("category AGT\n[enUS]\n1 a\n", "agt.txt", Languages());
    ASSERT_TRUE(parsed.value) << parsed.error;
    EXPECT_TRUE(parsed.value->names.empty());
}

int32_t I32(const std::vector<unsigned char>& b, std::size_t at) {
    return static_cast<int32_t>(b[at] | b[at + 1] << 8 | b[at + 2] << 16 |
                                static_cast<uint32_t>(b[at + 3]) << 24);
}

TEST(ErrorTableImageTest, LaysOutHeaderDirectoryAndBlocks) {
    const LanguageList languages = Languages();
    Parsed<CategorySource> parsed = ParseCategorySource(
        "category AGT\n[enUS]\n7 seven\n3 three\n[ptBR]\n3 tres\n", "a.txt", languages);
    ASSERT_TRUE(parsed.value) << parsed.error;
    std::string error;
    const std::vector<unsigned char> b = BuildTableImage(*parsed.value, languages, &error);
    ASSERT_FALSE(b.empty()) << error;
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(b.data()), 4), std::string("AGT\0", 4));
    EXPECT_EQ(I32(b, 4), 5);  // L
    EXPECT_EQ(I32(b, 8), 2);  // N
    EXPECT_EQ(I32(b, 12), 3);
    EXPECT_EQ(I32(b, 16), 7);
    const std::size_t directory = 20;
    const char* tags[] = {"deDE", "enGB", "enUS", "ptBR", "ptPT"};
    for (int k = 0; k < 5; ++k) {
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(&b[directory + 8 * k]), 4), tags[k]);
    }
    const int32_t de = I32(b, directory + 4), en_gb = I32(b, directory + 12),
                  en_us = I32(b, directory + 20), pt_br = I32(b, directory + 28),
                  pt_pt = I32(b, directory + 36);
    EXPECT_EQ(de, static_cast<int32_t>(directory + 40)) << "first block right after the directory";
    EXPECT_EQ(en_gb, en_us);
    EXPECT_EQ(pt_br, pt_pt);
    auto text = [&](int32_t block, int i) {
        return std::string(reinterpret_cast<const char*>(&b[block + I32(b, block + 4 * i)]));
    };
    EXPECT_EQ(text(de, 0), "three");
    EXPECT_EQ(text(de, 1), "seven");
    EXPECT_EQ(I32(b, de), 8) << "first text right after the offsets";
    EXPECT_EQ(text(pt_br, 0), "tres");
    EXPECT_EQ(text(pt_br, 1), "seven");
    EXPECT_EQ(text(en_us, 1), "seven");
    EXPECT_EQ(b.back(), 0);
    EXPECT_EQ(b.size(), static_cast<std::size_t>(pt_br) + 8 + 5 + 6);  // "tres\0" "seven\0"
}

TEST(ErrorTableImageTest, EmitsDefinitions) {
    const std::string text =
        EmitSource({{"kTable", {65, 0, 255}}}, "Bootstrapper", "bootstrapper/errors/x.h");
    EXPECT_NE(text.find("#include \"bootstrapper/errors/x.h\""), std::string::npos);
    EXPECT_NE(text.find("namespace Bootstrapper {"), std::string::npos);
    EXPECT_NE(text.find("extern const unsigned char kTable[] = {\n    65, 0, 255,\n};"),
              std::string::npos)
        << text;
    EXPECT_NE(text.find("extern const std::size_t kTableSize = 3;"), std::string::npos);
}

}  // namespace
}  // namespace ErrTable
