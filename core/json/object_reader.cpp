#include "core/json/object_reader.h"

namespace Corvalen::Json {

Location LocationAt(std::string_view text, size_t offset) {
    if (offset > text.size())
        offset = text.size();
    Location location;
    location.offset = offset;
    for (size_t i = 0; i < offset; ++i) {
        if (text[i] == '\n') {
            ++location.line;
            location.column = 0;
        } else {
            ++location.column;
        }
    }
    return location;
}

namespace internal {

// The library words its token errors with the lexer's text ("invalid literal", "invalid string:
// ...") and its structure errors as "unexpected <token>".
bool IsStructureMessage(std::string_view message) {
    return message.find("- unexpected ") != std::string_view::npos;
}

}  // namespace internal
}  // namespace Corvalen::Json
