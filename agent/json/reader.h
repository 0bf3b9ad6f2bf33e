// Reads one JSON object from text: agent replies, screen layouts, the embedded data and the
// inline registration instructions. The reading itself is the core's (core/json/object_reader.h,
// which the settings parser uses too); this class gives it the exceptions its callers catch.
//
// The text must hold exactly one object (white space around it is allowed). Failures throw:
// - ScanException: a token that is not JSON (a bad literal, a bad string or escape, a control
//   character or ill-formed UTF-8 inside a string, a number too large for a double);
// - ParseException: well-formed tokens in a wrong order (including text that is empty, ends
//   early, holds something other than an object at its root or more than one value), and
//   nesting deeper than kMaxDepth.
// Both derive from json::Exception. On a throw the output object is left as it was.
//
// A member name that occurs more than once in one object keeps its first value; the later ones
// are skipped, not built, so the object holds every name once, in the order of first occurrence.
//
// Threads: the functions keep no state; any thread may call them at once.
#pragma once

#include <cstddef>
#include <istream>
#include <string>
#include <string_view>

#include "agent/json/document.h"

namespace json {

class Reader {
public:
    // Deepest nesting of objects and arrays accepted (the root object is depth 1). Keeps the
    // recursive consumers of a document (the writer, the layout reader) off the stack's end.
    static constexpr int kMaxDepth = 512;

    // A position in the text, all counted from 0; the column counts bytes.
    struct Location {
        size_t line = 0;
        size_t column = 0;
        size_t offset = 0;
    };

    class ScanException : public Exception {
    public:
        ScanException(const std::string& message, const Location& location)
            : Exception(message), location_(location) {}
        const Location& location() const { return location_; }

    private:
        Location location_;
    };

    class ParseException : public Exception {
    public:
        ParseException(const std::string& message, const Location& begin, const Location& end)
            : Exception(message), begin_(begin), end_(end) {}
        const Location& begin() const { return begin_; }
        const Location& end() const { return end_; }

    private:
        Location begin_;
        Location end_;
    };

    // Replaces `object` with the object the text holds.
    static void Read(Object& object, std::string_view text);
    // The same for the whole rest of the stream.
    static void Read(Object& object, std::istream& stream);
};

}  // namespace json
