// Writes a JSON document into text in the one layout every request body to the update agent
// has: each member or element on its own line, indented by one tab per depth, a member as
// "name" : value, members separated by ",", an empty object or array as "{}" / "[]", and no line
// break after the final closing bracket. For example {"a": true, "b": []} is written as
//
//     {\n\t"a" : true,\n\t"b" : []\n}
//
// Numbers use the "%f" form (1 is 1.000000); a number that is not finite is written as null.
// Strings and member names are written with the same escaping: the double quote, the backslash,
// backspace, tab, line feed, form feed and carriage return as their two-character escapes, the
// other control bytes (below 0x20) as \u00XX, and every other byte (UTF-8 sequences included)
// unchanged, so the output is always valid JSON.
//
// Threads: a writer is made on the stack for one document and used by one thread.
#pragma once

#include <cstdint>
#include <string>

#include "agent/json/document.h"

namespace json {

class Writer : public ConstVisitor {
public:
    // Appends to *output (not owned; must outlive the writer), starting at depth 0.
    explicit Writer(std::string* output) : output_(output) {}
    ~Writer() override = default;
    Writer(const Writer&) = delete;
    Writer& operator=(const Writer&) = delete;

    // Appends `object` written at depth 0 to `text`; callers that want a fresh text empty it
    // first. A value that is not an object is written as its own kind.
    static void Write(const Object& object, std::string& text);

    void WriteArray(const Array& array) override;
    void WriteObject(const Object& object) override;
    void WriteNumber(double number) override;
    void WriteString(const std::string& text) override;
    void WriteBoolean(bool flag) override;
    void WriteNull() override;

    static const std::string kLineBreak;  // "\n"

private:
    void WriteIndent();
    void WriteQuoted(const std::string& text);

    std::string* output_;  // not owned
    int32_t depth_ = 0;
};

}  // namespace json
