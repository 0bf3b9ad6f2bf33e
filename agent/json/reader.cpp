#include "agent/json/reader.h"

#include <iterator>
#include <set>
#include <vector>

namespace json {
namespace {

Reader::Location LocationAt(std::string_view text, size_t offset) {
    if (offset > text.size()) offset = text.size();
    Reader::Location location;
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

// Thrown from inside the parser's callback and turned into a ParseException at its position.
struct TooDeep {};

// Tracks, per open object, the member names seen so far, so that later duplicates are dropped;
// and refuses nesting beyond the limit. The callback's depth is the number of containers open
// around the event.
class ParseGuard {
public:
    bool operator()(int depth, nlohmann::ordered_json::parse_event_t event,
                    nlohmann::ordered_json& parsed) {
        using Event = nlohmann::ordered_json::parse_event_t;
        switch (event) {
            case Event::object_start:
            case Event::array_start:
                if (depth + 1 > Reader::kMaxDepth) throw TooDeep{};
                if (event == Event::object_start) NamesAt(depth + 1).clear();
                return true;
            case Event::key:
                return NamesAt(depth).insert(parsed.get<std::string>()).second;
            default:
                return true;
        }
    }

private:
    std::set<std::string>& NamesAt(int depth) {
        const size_t index = depth < 0 ? 0 : static_cast<size_t>(depth);
        if (names_.size() <= index) names_.resize(index + 1);
        return names_[index];
    }

    std::vector<std::set<std::string>> names_;
};

// nlohmann reports token errors with the lexer's text ("invalid literal", "invalid string: ...")
// and structure errors as "unexpected <token>".
bool IsStructureError(const nlohmann::ordered_json::parse_error& error) {
    return std::string_view(error.what()).find("- unexpected ") != std::string_view::npos;
}

}  // namespace

void Reader::Read(Object& object, std::string_view text) {
    Value parsed;
    try {
        ParseGuard guard;
        parsed = Value::parse(text.begin(), text.end(),
                              [&guard](int depth, Value::parse_event_t event, Value& value) {
                                  return guard(depth, event, value);
                              });
    } catch (const TooDeep&) {
        // The callback does not learn the position; the whole text is the best location.
        throw ParseException("Nesting too deep", Location{}, LocationAt(text, text.size()));
    } catch (const Value::parse_error& error) {
        const size_t offset = error.byte > 0 ? error.byte - 1 : 0;
        const Location location = LocationAt(text, offset);
        if (IsStructureError(error)) throw ParseException(error.what(), location, location);
        throw ScanException(error.what(), location);
    } catch (const Value::out_of_range& error) {
        // A number beyond the range of a double.
        throw ScanException(error.what(), Location{});
    } catch (const Value::exception& error) {
        throw Exception(error.what());
    }
    if (!parsed.is_object()) {
        throw ParseException("Unexpected token: expected object begin", Location{},
                             LocationAt(text, 0));
    }
    object = std::move(parsed);
}

void Reader::Read(Object& object, std::istream& stream) {
    const std::string text((std::istreambuf_iterator<char>(stream)),
                           std::istreambuf_iterator<char>());
    Read(object, text);
}

}  // namespace json
