#include "agent/json/reader.h"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <iterator>
#include <memory>
#include <utility>
#include <vector>

namespace json {
namespace {

Reader::Location LocationAt(std::string_view text, size_t offset) {
    if (offset > text.size())
        offset = text.size();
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

// Thrown from inside the parser's handler and turned into a ParseException.
struct TooDeep {};
// An object of more members than the name table counts (some 20 GB of text).
struct TooLarge {};

// Builds the document from nlohmann's SAX events in time linear in the text.
//
// The members of an open object are gathered in a list of its own and moved into the object
// once it closes, with its size known: the ordered object's own insert looks every name up
// linearly, and its list of const-named pairs copies every value each time it grows. Duplicate
// names are found by a linear look at small objects and through a hash table of the names once
// an object reaches kIndexFrom members; the value of a later duplicate is skipped, not built.
// Nesting is counted over every value, skipped ones included.
class DocumentBuilder {
public:
    using Number = Value::number_integer_t;
    using Unsigned = Value::number_unsigned_t;
    using Float = Value::number_float_t;
    using String = Value::string_t;
    using Binary = Value::binary_t;

    bool null() { return Scalar(Value(nullptr)); }
    bool boolean(bool flag) { return Scalar(Value(flag)); }
    bool number_integer(Number number) { return Scalar(Value(number)); }
    bool number_unsigned(Unsigned number) { return Scalar(Value(number)); }
    bool number_float(Float number, const String&) { return Scalar(Value(number)); }
    bool string(String& text) { return Scalar(Value(std::move(text))); }
    bool binary(Binary& bytes) { return Scalar(Value::binary(std::move(bytes))); }

    bool start_object(std::size_t) { return Open(Value::value_t::object); }
    bool start_array(std::size_t) { return Open(Value::value_t::array); }
    bool end_object() { return Close(); }
    bool end_array() { return Close(); }

    bool key(String& name) {
        if (skipping_ > 0)
            return true;
        Level& level = *levels_[open_ - 1];
        if (level.members.size() >= UINT32_MAX - 1)
            throw TooLarge{};
        level.members.emplace_back(std::move(name), Value());
        if (level.IsDuplicateOfEarlier()) {
            level.members.pop_back();
            skipNext_ = true;
        }
        return true;
    }

    // Rethrows nlohmann's own exception (parse_error or out_of_range) for Read to sort.
    template <typename Error>
    bool parse_error(std::size_t, const std::string&, const Error& error) {
        throw error;
    }

    // The root, once the parse has succeeded; false when it is not an object.
    bool TakeRoot(Value& out) {
        if (!rootIsObject_)
            return false;
        out = std::move(root_);
        return true;
    }

private:
    static constexpr size_t kIndexFrom = 16;

    // The open object or array at one depth; kept for reuse by later containers at that depth.
    struct Level {
        // Whether the newest member's name was taken by an earlier one of this object. From
        // kIndexFrom members on, names are found through an open-addressing table: a slot holds
        // a name's 32-bit hash above its position in `members` plus one (0 = a free slot).
        bool IsDuplicateOfEarlier() {
            const size_t newest = members.size() - 1;
            const std::string& name = members[newest].first;
            if (newest < kIndexFrom) {
                for (size_t i = 0; i < newest; ++i)
                    if (members[i].first == name)
                        return true;
                return false;
            }
            if (newest == kIndexFrom) {
                slots.assign(4 * kIndexFrom, 0);
                for (size_t i = 0; i < newest; ++i)
                    Insert(Hash(members[i].first), i);
            } else if (2 * (newest + 1) > slots.size()) {
                Grow();
            }
            const uint64_t hash = Hash(name);
            const size_t mask = slots.size() - 1;
            size_t at = static_cast<size_t>(hash) & mask;
            for (; slots[at] != 0; at = (at + 1) & mask) {
                if ((slots[at] >> 32) == hash &&
                    members[static_cast<uint32_t>(slots[at]) - 1].first == name)
                    return true;
            }
            slots[at] = hash << 32 | (newest + 1);
            return false;
        }

        // Empties the level for the next container at its depth. A table that was used is
        // freed, so that no later small object pays for clearing the largest one's.
        void Reset() {
            members.clear();
            if (!slots.empty())
                std::vector<uint64_t>().swap(slots);
        }

        Value* container = nullptr;  // in its parent, or the root; not owned
        std::vector<std::pair<std::string, Value>> members;  // of an open object
        std::vector<uint64_t> slots;  // a power of two in size, at most half of them taken

    private:
        static uint64_t Hash(const std::string& name) {
            return static_cast<uint32_t>(std::hash<std::string>()(name));
        }

        void Insert(uint64_t hash, size_t position) {
            const size_t mask = slots.size() - 1;
            size_t at = static_cast<size_t>(hash) & mask;
            while (slots[at] != 0)
                at = (at + 1) & mask;
            slots[at] = hash << 32 | (position + 1);
        }

        void Grow() {
            std::vector<uint64_t> old(2 * slots.size(), 0);
            old.swap(slots);
            for (const uint64_t slot : old)
                if (slot != 0)
                    Insert(slot >> 32, static_cast<uint32_t>(slot) - 1);
        }
    };

    bool Scalar(Value&& value) {
        if (skipping_ > 0)
            return true;
        if (skipNext_) {
            skipNext_ = false;
            return true;
        }
        Place(std::move(value));
        return true;
    }

    bool Open(Value::value_t kind) {
        if (++depth_ > Reader::kMaxDepth)
            throw TooDeep{};
        if (skipping_ > 0) {
            ++skipping_;
            return true;
        }
        if (skipNext_) {
            skipNext_ = false;
            skipping_ = 1;
            return true;
        }
        if (open_ == 0 && kind != Value::value_t::object) {
            // Not a document; still parsed to its end, so that a token error counts first.
            skipping_ = 1;
            return true;
        }
        if (open_ == 0)
            rootIsObject_ = true;
        Value* container = Place(Value(kind));
        if (levels_.size() == open_)
            levels_.push_back(std::make_unique<Level>());
        levels_[open_]->container = container;
        ++open_;
        return true;
    }

    bool Close() {
        --depth_;
        if (skipping_ > 0) {
            --skipping_;
            return true;
        }
        Level& level = *levels_[--open_];
        if (level.container->is_object()) {
            auto& object = level.container->get_ref<Value::object_t&>();
            object.reserve(level.members.size());
            for (auto& [name, value] : level.members)
                object.emplace_back(std::move(name), std::move(value));
        }
        level.Reset();
        return true;
    }

    // Puts a value where the document expects the next one; returns where it now is.
    Value* Place(Value&& value) {
        if (open_ == 0) {
            root_ = std::move(value);
            return &root_;
        }
        Level& level = *levels_[open_ - 1];
        if (level.container->is_array()) {
            auto& array = level.container->get_ref<Value::array_t&>();
            array.push_back(std::move(value));
            return &array.back();
        }
        Value& slot = level.members.back().second;
        slot = std::move(value);
        return &slot;
    }

    Value root_;
    bool rootIsObject_ = false;
    std::vector<std::unique_ptr<Level>> levels_;  // [0, open_) are the open containers
    size_t open_ = 0;
    int depth_ = 0;          // every open container, skipped ones included
    int skipping_ = 0;       // open containers of a skipped value
    bool skipNext_ = false;  // the next value belongs to a duplicate name
};

// nlohmann reports token errors with the lexer's text ("invalid literal", "invalid string: ...")
// and structure errors as "unexpected <token>".
bool IsStructureError(const Value::parse_error& error) {
    return std::string_view(error.what()).find("- unexpected ") != std::string_view::npos;
}

}  // namespace

void Reader::Read(Object& object, std::string_view text) {
    DocumentBuilder builder;
    try {
        Value::sax_parse(text.begin(), text.end(), &builder);
    } catch (const TooDeep&) {
        // The handler does not learn the position; the whole text is the best location.
        throw ParseException("Nesting too deep", Location{}, LocationAt(text, text.size()));
    } catch (const TooLarge&) {
        throw ParseException("Object too large", Location{}, LocationAt(text, text.size()));
    } catch (const Value::parse_error& error) {
        const size_t offset = error.byte > 0 ? error.byte - 1 : 0;
        const Location location = LocationAt(text, offset);
        if (IsStructureError(error))
            throw ParseException(error.what(), location, location);
        throw ScanException(error.what(), location);
    } catch (const Value::out_of_range& error) {
        // A number beyond the range of a double.
        throw ScanException(error.what(), Location{});
    } catch (const Value::exception& error) {
        throw Exception(error.what());
    }
    if (!builder.TakeRoot(object)) {
        throw ParseException("Unexpected token: expected object begin", Location{},
                             LocationAt(text, 0));
    }
}

void Reader::Read(Object& object, std::istream& stream) {
    const std::string text((std::istreambuf_iterator<char>(stream)),
                           std::istreambuf_iterator<char>());
    Read(object, text);
}

}  // namespace json
