/*
 * Prints a document as tab-indented JSON. Write binds a Writer to the caller's string and passes
 * it to Accept; WriteObject and WriteArray hand each nested value to Accept with the same Writer,
 * so the whole recursion shares depth_ and output_. A container with content raises depth_ after
 * its opening bracket and lowers it before the closing one, which leaves the level as it was
 * found.
 */
#include "agent/json/writer.h"

#include <cmath>
#include <cstdio>

namespace json {

const std::string Writer::kLineBreak = "\n";

// The methods here only append, so text already in the string stays in front; a caller that wants
// the document alone clears it first.
void Writer::Write(const Object& object, std::string& text) {
    Writer writer(&text);
    Accept(object, writer);
}

void Writer::WriteIndent() {
    if (depth_ > 0)
        output_->append(static_cast<size_t>(depth_), '\t');
}

void Writer::WriteObject(const Object& object) {
    // Another kind of value goes to Accept instead, so braces are written only for real objects.
    if (!object.is_object()) {
        Accept(object, *this);
        return;
    }
    if (object.empty()) {
        output_->append("{}");
        return;
    }
    output_->append("{");
    output_->append(kLineBreak);
    ++depth_;
    size_t left = object.size();
    for (const auto& member : object.items()) {
        WriteIndent();
        // Names are escaped like strings: a name from outside (inline instructions) must not be
        // able to end itself early and add members of its own.
        WriteQuoted(member.key());
        output_->append(" : ");
        Accept(member.value(), *this);
        // JSON allows no comma after the last member. With two members the counter is 1 after the
        // first, which gets a comma, and 0 after the second, which gets none.
        if (--left > 0)
            output_->append(",");
        output_->append(kLineBreak);
    }
    // Lowered before the indent, so the closing brace lines up with the line that opened the
    // object.
    --depth_;
    WriteIndent();
    output_->append("}");
}

void Writer::WriteArray(const Array& array) {
    if (!array.is_array()) {
        Accept(array, *this);
        return;
    }
    if (array.empty()) {
        output_->append("[]");
        return;
    }
    output_->append("[");
    output_->append(kLineBreak);
    ++depth_;
    size_t left = array.size();
    for (const Value& element : array) {
        WriteIndent();
        Accept(element, *this);
        if (--left > 0)
            output_->append(",");
        output_->append(kLineBreak);
    }
    --depth_;
    WriteIndent();
    output_->append("]");
}

void Writer::WriteNumber(double number) {
    if (!std::isfinite(number)) {
        // "%f" would give "nan" or "inf", which no JSON reader accepts.
        WriteNull();
        return;
    }
    // Large enough for every finite double in "%f" form (DBL_MAX has 309 integer digits), so no
    // value loses its tail.
    char buffer[400];
    // The longest result is a sign, 309 digits, the point and six decimals: 317 characters, which
    // fit with the terminator. The returned length leaves the terminator out.
    const int length = std::snprintf(buffer, sizeof buffer, "%f", number);
    if (length > 0)
        output_->append(buffer, static_cast<size_t>(length) < sizeof buffer
                                    ? static_cast<size_t>(length)
                                    : sizeof buffer - 1);
}

void Writer::WriteString(const std::string& text) {
    WriteQuoted(text);
}

void Writer::WriteQuoted(const std::string& text) {
    static const char kHex[] = "0123456789abcdef";
    output_->push_back('"');
    for (const char c : text) {
        switch (c) {
            case '"':
                output_->append("\\\"");
                break;
            case '\\':
                output_->append("\\\\");
                break;
            case '\b':
                output_->append("\\b");
                break;
            case '\t':
                output_->append("\\t");
                break;
            case '\n':
                output_->append("\\n");
                break;
            case '\f':
                output_->append("\\f");
                break;
            case '\r':
                output_->append("\\r");
                break;
            default: {
                // Where char is signed, UTF-8 bytes from 0x80 up are negative and would pass the
                // test for control bytes; as unsigned they are copied unchanged.
                const auto byte = static_cast<unsigned char>(c);
                if (byte < 0x20) {
                    // A raw control byte would make the whole body invalid JSON.
                    const char escape[] = {'\\', 'u', '0', '0', kHex[byte >> 4], kHex[byte & 15]};
                    output_->append(escape, sizeof escape);
                } else {
                    output_->push_back(c);
                }
            }
        }
    }
    output_->push_back('"');
}

void Writer::WriteBoolean(bool flag) {
    output_->append(flag ? "true" : "false");
}

void Writer::WriteNull() {
    output_->append("null");
}

}  // namespace json
