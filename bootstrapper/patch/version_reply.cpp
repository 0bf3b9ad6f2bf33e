/*
 * Writes the version request and reads the two server documents with expat callbacks. Each parse
 * keeps its state in a local struct that expat passes to the callbacks as user data. For a reply,
 * the start callback picks the requested record an element answers, the text callback gathers its
 * content and the end callback stores it trimmed. For product information, a stack of open
 * elements gathers text per level, and closing a "component" appends a record.
 */
#include "bootstrapper/patch/version_reply.h"

#include <expat.h>

#include <climits>
#include <cstring>
#include <memory>

#include "core/string/xml_text.h"

namespace Bootstrapper {
namespace {

// Text of blanks alone gives an empty string. The early return is needed because npos must not
// reach substr as a start. Blanks inside the text stay.
std::string Trimmed(const std::string& text) {
    const char* blanks = " \t\r\n";
    const size_t first = text.find_first_not_of(blanks);
    if (first == std::string::npos)
        return {};
    return text.substr(first, text.find_last_not_of(blanks) - first + 1);
}

using ParserPtr = std::unique_ptr<XML_ParserStruct, decltype(&XML_ParserFree)>;

// A parser set up as both documents are read; null when expat cannot make one.
ParserPtr MakeParser(void* userData) {
    ParserPtr parser(XML_ParserCreate(nullptr), &XML_ParserFree);
    if (parser) {
        // A reset clears the user data and handlers, so it has to come before they are set.
        XML_ParserReset(parser.get(), nullptr);
        XML_SetUserData(parser.get(), userData);
    }
    return parser;
}

// The whole document goes in as one final chunk, so elements still open at its end count as an
// error. Expat takes the length as an int, hence the limit.
bool ParseWhole(XML_Parser parser, const std::string& text) {
    if (text.size() > static_cast<size_t>(INT_MAX))
        return false;
    return XML_Parse(parser, text.data(), static_cast<int>(text.size()), XML_TRUE) == XML_STATUS_OK;
}

struct ReplyParser {
    std::string currentProgram;
    // Meaningful only while hasCurrentRecord is set. Later insertions into the map leave a
    // std::map iterator valid.
    VersionAnswers::iterator currentRecord;
    bool hasCurrentRecord = false;
    std::string text;  // the current record's content so far
    // Requested records not answered yet; each leaves the list when an element matches it, so a
    // second element for it finds nothing.
    std::vector<VersionRecord> pending;
    VersionAnswers answers;
};

void XMLCALL OnReplyStart(void* data, const XML_Char* name, const XML_Char** attributes) {
    auto* parser = static_cast<ReplyParser*>(data);
    if (std::strcmp(name, "record") != 0)
        return;
    // Expat gives the attributes as name and value pairs ended by a null pointer, in document
    // order. The component is looked up as soon as it is met, so "program" must already have been
    // read.
    for (size_t i = 0; attributes[i] != nullptr && attributes[i + 1] != nullptr; i += 2) {
        const char* key = attributes[i];
        const char* value = attributes[i + 1];
        if (std::strcmp(key, "program") == 0) {
            parser->currentProgram = value;
        } else if (std::strcmp(key, "component") == 0 && !parser->currentProgram.empty()) {
            for (auto it = parser->pending.begin(); it != parser->pending.end(); ++it) {
                if (it->program.Text() == parser->currentProgram && it->component.Text() == value) {
                    // The answer is entered empty at the start tag, so an element without content
                    // still counts as answered.
                    const auto answer = parser->answers.emplace(*it, std::string()).first;
                    parser->pending.erase(it);
                    parser->currentRecord = answer;
                    parser->hasCurrentRecord = true;
                    parser->text.clear();
                    // The erase invalidated the loop's iterator, so the search must end here.
                    break;
                }
            }
        }
    }
}

void XMLCALL OnReplyEnd(void* data, const XML_Char* name) {
    auto* parser = static_cast<ReplyParser*>(data);
    if (std::strcmp(name, "record") != 0)
        return;
    if (parser->hasCurrentRecord)
        parser->currentRecord->second = Trimmed(parser->text);
    // Clearing the program keeps the next record from matching with this one's when it has no
    // "program" before its "component".
    parser->currentProgram.clear();
    parser->hasCurrentRecord = false;
    parser->text.clear();
}

void XMLCALL OnReplyText(void* data, const XML_Char* text, int length) {
    auto* parser = static_cast<ReplyParser*>(data);
    // Text of elements nested in the record is added too: "<b>in</b>side" becomes "inside".
    if (parser->hasCurrentRecord && length > 0)
        parser->text.append(text, static_cast<size_t>(length));
}

// names and texts grow and shrink together, one entry per open element. Unlike in a reply, text
// belongs to the innermost element alone and is not added to its parent's.
struct ProductInfoParser {
    std::string tag;
    std::vector<std::string> names;  // the open elements, innermost last
    std::vector<std::string> texts;  // their content so far
    FourCC program;
    FourCC component;
    std::string version;
    std::vector<VersionRecord>* records;
};

void XMLCALL OnProductStart(void* data, const XML_Char* name, const XML_Char**) {
    auto* parser = static_cast<ProductInfoParser*>(data);
    if (std::strcmp(name, "component") == 0) {
        // Forgetting the previous component's values keeps them out of a record that lacks one of
        // these elements.
        parser->program = FourCC();
        parser->component = FourCC();
        parser->version.clear();
    }
    parser->names.emplace_back(name);
    parser->texts.emplace_back();
}

void XMLCALL OnProductEnd(void* data, const XML_Char* name) {
    auto* parser = static_cast<ProductInfoParser*>(data);
    if (parser->names.empty())
        return;
    const std::string& element = parser->names.back();
    const std::string text = Trimmed(parser->texts.back());
    if (element == "product")
        parser->program = FourCC(text);
    else if (element == "name")
        parser->component = FourCC(text);
    else if (element == "version")
        parser->version = text;

    // Run at every closing tag, so the program is already renamed when its "component" closes
    // below.
    if (parser->program == FourCC(std::string("QX5")))
        parser->program = FourCC(std::string("Q7"));
    if (std::strcmp(name, "component") == 0)
        parser->records->push_back(
            {parser->program, parser->component, parser->tag, parser->version});
    // Popped last, since element refers to the top of names.
    parser->names.pop_back();
    parser->texts.pop_back();
}

void XMLCALL OnProductText(void* data, const XML_Char* text, int length) {
    auto* parser = static_cast<ProductInfoParser*>(data);
    if (!parser->texts.empty() && length > 0)
        parser->texts.back().append(text, static_cast<size_t>(length));
}

}  // namespace

std::string BuildVersionRequest(const std::string& programCode,
                                const std::vector<VersionRecord>& records) {
    std::string request = "<version program=\"" + Corvalen::String::EscapeXml(programCode) + "\">";
    // The records keep the caller's order, and none at all gives "<version
    // program=\"...\"></version>".
    for (const VersionRecord& record : records) {
        request += "<record program=\"" + Corvalen::String::EscapeXml(record.program.Text()) +
                   "\" component=\"" + Corvalen::String::EscapeXml(record.component.Text()) +
                   "\" version=\"" + Corvalen::String::EscapeXml(record.version) + "\" />";
    }
    request += "</version>";
    return request;
}

bool ParseVersionReply(const std::string& reply, const std::vector<VersionRecord>& records,
                       VersionAnswers& answers) {
    ReplyParser state;
    state.pending = records;
    // state is declared before the parser and so outlives it; the parser holds a pointer to it.
    ParserPtr parser = MakeParser(&state);
    if (!parser)
        return false;
    XML_SetElementHandler(parser.get(), &OnReplyStart, &OnReplyEnd);
    XML_SetCharacterDataHandler(parser.get(), &OnReplyText);
    const bool parsed = ParseWhole(parser.get(), reply);
    // Handed over even after a failed parse, so answers may then hold part of a reply; the caller
    // must look at the returned value first. When no parser could be made, answers is left as it
    // was.
    answers = std::move(state.answers);
    return parsed;
}

bool ParseProductInfo(std::vector<VersionRecord>& records, const std::string& tag,
                      const std::string& document) {
    ProductInfoParser state;
    state.tag = tag;
    state.records = &records;
    ParserPtr parser = MakeParser(&state);
    if (!parser)
        return false;
    XML_SetElementHandler(parser.get(), &OnProductStart, &OnProductEnd);
    XML_SetCharacterDataHandler(parser.get(), &OnProductText);
    return ParseWhole(parser.get(), document);
}

}  // namespace Bootstrapper
