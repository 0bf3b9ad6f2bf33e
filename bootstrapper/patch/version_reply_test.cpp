/*
 * Checks the four-character codes, the exact text of the request and the reading of replies and
 * product documents. Replies run through a table that pairs a document with the answers expected
 * for two requested records. The parsers are called directly on literal strings, so no network is
 * involved.
 */
#include "bootstrapper/patch/version_reply.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace Bootstrapper {
namespace {

// The version is fixed at "1" because it takes no part in looking up an answer; it shows only in
// the request.
VersionRecord Record(const std::string& program, const std::string& component) {
    return {FourCC(program), FourCC(component), "", "1"};
}

// The order matters to the request test, which expects "cdn" before "Mac"; the replies may answer
// in either order.
const std::vector<VersionRecord> kAgentRecords = {Record("Pvok", "cdn"), Record("Pvok", "Mac")};

TEST(FourCCTest, TextValueAndMatching) {
    EXPECT_EQ(FourCC(std::string("Pvok")).Text(), "Pvok");
    EXPECT_EQ(FourCC(std::string("Pvokxyz")).Text(), "Pvok");
    EXPECT_EQ(FourCC(std::string("cdn")).Text(), "cdn");
    EXPECT_EQ(FourCC(std::string()).Text(), "");
    // The zero in the middle is skipped rather than ending the text, so "b" survives.
    EXPECT_EQ(FourCC('a', 0, 'b', 0).Text(), "ab");
    // The three letters fill the high bytes and the missing fourth leaves 00 at the low end.
    EXPECT_EQ(FourCC(std::string("Mac")).Value(), 0x4D616300u);
    // 'M' is 0x4D and 'P' is 0x50, so the first byte already decides the order.
    EXPECT_TRUE(FourCC(std::string("Mac")) < FourCC(std::string("Pvok")));
    EXPECT_TRUE(FourCC(std::string("cdn")).Matches("cdn"));
    // Refused for its five characters; the code's three bytes alone would have matched.
    EXPECT_FALSE(FourCC(std::string("cdn")).Matches("cdn12"));
    // Here the text ends before the code does: the third byte, 'o', has nothing to be compared
    // with.
    EXPECT_FALSE(FourCC(std::string("Pvok")).Matches("Pv"));
}

TEST(VersionReplyTest, RequestOfTheAgentQuery) {
    EXPECT_EQ(BuildVersionRequest(kRequestingProgram, kAgentRecords),
              "<version program=\"RWMB\"><record program=\"Pvok\" component=\"cdn\" "
              "version=\"1\" /><record program=\"Pvok\" component=\"Mac\" version=\"1\" "
              "/></version>");
    // Quote, less-than and ampersand each sit in a different attribute, so a missing escape in any
    // of the three shows up.
    EXPECT_EQ(BuildVersionRequest(
                  "RWMB", {{FourCC(std::string("a\"b")), FourCC(std::string("<")), "", "&"}}),
              "<version program=\"RWMB\"><record program=\"a&quot;b\" component=\"&lt;\" "
              "version=\"&amp;\" /></version>");
}

TEST(VersionReplyTest, AnswersOfReplies) {
    struct Case {
        const char* name;
        std::string reply;
        bool parses;
        // Null and an empty string differ here: null means that the map has no entry, "" that the
        // record was answered without text.
        const char* mac;  // the agent record's answer; null: not answered
        const char* cdn;
    };
    // Shared opening tag; the cases close it themselves, which lets the malformed one leave its
    // record open.
    const std::string head = "<version program=\"RWMB\">";
    const Case cases[] = {
        {"plain answers",
         head + "<record program=\"Pvok\" component=\"Mac\">a;b</record>"
                "<record program=\"Pvok\" component=\"cdn\">c</record></version>",
         true, "a;b", "c"},
        {"text split at entities is kept whole",
         head + "<record program=\"Pvok\" component=\"Mac\">;;;;7;http://h/a?x=1&amp;y=2&lt;"
                "</record></version>",
         true, ";;;;7;http://h/a?x=1&y=2<", nullptr},
        {"line breaks around the answer are trimmed, inside it kept",
         head + "\n  <record program=\"Pvok\" component=\"Mac\">\n   a;\n b  \r\n</record>\n"
                "</version>\n",
         true, "a;\n b", nullptr},
        {"character references and CDATA",
         head + "<record program=\"Pvok\" component=\"Mac\">&#65;<![CDATA[;&;]]>B</record>"
                "</version>",
         true, "A;&;B", nullptr},
        {"component before program matches nothing",
         head + "<record component=\"Mac\" program=\"Pvok\">x</record></version>", true, nullptr,
         nullptr},
        {"the first of two records counts",
         head + "<record program=\"Pvok\" component=\"Mac\">first</record>"
                "<record program=\"Pvok\" component=\"Mac\">second</record></version>",
         true, "first", nullptr},
        {"records nobody asked for and other elements are ignored",
         head + "<note>hi</note><record program=\"Zzzz\" component=\"Mac\">x</record>"
                "<record program=\"Pvok\" component=\"Mac\" extra=\"1\"><b>in</b>side</record>"
                "</version>",
         true, "inside", nullptr},
        {"an empty answer", head + "<record program=\"Pvok\" component=\"cdn\"/></version>", true,
         nullptr, ""},
        {"malformed XML", head + "<record program=\"Pvok\" component=\"Mac\">x</version>", false,
         nullptr, nullptr},
        {"not XML at all", "HTTP/1.1 200 OK", false, nullptr, nullptr},
        {"an empty reply", "", false, nullptr, nullptr},
    };
    for (const Case& test : cases) {
        SCOPED_TRACE(test.name);
        VersionAnswers answers;
        // An entry from before the call, to show that the parser replaces the map instead of
        // adding to it.
        answers[Record("Old", "Old")] = "left over";
        EXPECT_EQ(ParseVersionReply(test.reply, kAgentRecords, answers), test.parses);
        // A failed parse may leave some answers behind, so their content is not checked.
        if (!test.parses)
            continue;
        const auto mac = answers.find(Record("Pvok", "Mac"));
        // ASSERT rather than EXPECT, because the next step dereferences the iterator.
        ASSERT_EQ(mac != answers.end(), test.mac != nullptr);
        if (test.mac != nullptr) {
            EXPECT_EQ(mac->second, test.mac);
        }
        const auto cdn = answers.find(Record("Pvok", "cdn"));
        ASSERT_EQ(cdn != answers.end(), test.cdn != nullptr);
        if (test.cdn != nullptr) {
            EXPECT_EQ(cdn->second, test.cdn);
        }
        EXPECT_EQ(answers.count(Record("Old", "Old")), 0u);
    }
}

// The first component has line breaks and an entity in its text, so trimming, text delivered in
// pieces and the renaming of "QX5" are covered together. The second, on one line, shows that
// nothing carries over from the first.
TEST(VersionReplyTest, ProductInformation) {
    const std::string document =
        "<products>\n"
        " <component>\n  <product>QX5</product>\n  <name>Mac</name>\n"
        "  <version>1.2&amp;3</version>\n </component>\n"
        " <component><product>Pvok</product><name>cdn</name><version>9</version></component>\n"
        "</products>";
    std::vector<VersionRecord> records;
    ASSERT_TRUE(ParseProductInfo(records, "retail", document));
    // The count must hold before the elements are indexed.
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(records[0].program.Text(), "Q7");
    EXPECT_EQ(records[0].component.Text(), "Mac");
    EXPECT_EQ(records[0].version, "1.2&3");
    EXPECT_EQ(records[0].tag, "retail");
    EXPECT_EQ(records[1].program.Text(), "Pvok");
    EXPECT_EQ(records[1].component.Text(), "cdn");
    EXPECT_EQ(records[1].version, "9");

    std::vector<VersionRecord> broken;
    // "product" is still open when "products" closes, which is not well-formed.
    EXPECT_FALSE(ParseProductInfo(broken, "", "<products><component><product>x</products>"));
}

}  // namespace
}  // namespace Bootstrapper
