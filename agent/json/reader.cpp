/*
 * Both Read overloads end in one call of the core's ReadObject, whose failure kind picks the
 * exception: kToken gives ScanException, the rest ParseException.
 */
#include "agent/json/reader.h"

#include <iterator>

#include "core/json/object_reader.h"

namespace json {
namespace {

Reader::Location ToLocation(const Corvalen::Json::Location& location) {
    Reader::Location out;
    out.line = location.line;
    out.column = location.column;
    out.offset = location.offset;
    return out;
}

}  // namespace

void Reader::Read(Object& object, std::string_view text) {
    Corvalen::Json::ReadOptions options;
    options.maxDepth = kMaxDepth;
    options.duplicates = Corvalen::Json::DuplicateNames::kKeepFirst;
    Corvalen::Json::ReadError error;
    if (Corvalen::Json::ReadObject(text, object, options, &error))
        return;
    if (error.failure == Corvalen::Json::ReadFailure::kToken)
        throw ScanException(error.message, ToLocation(error.begin));
    throw ParseException(error.message, ToLocation(error.begin), ToLocation(error.end));
}

// Gathers the stream into one string first, because the parser works on contiguous text.
void Reader::Read(Object& object, std::istream& stream) {
    // The extra parentheses keep this from being parsed as a function declaration.
    const std::string text((std::istreambuf_iterator<char>(stream)),
                           std::istreambuf_iterator<char>());
    Read(object, text);
}

}  // namespace json
