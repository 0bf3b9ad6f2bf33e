// Reads the one JSON object a text holds into a document of one of nlohmann's JSON types
// (nlohmann::json, nlohmann::ordered_json, ...), on the library's own tokeniser, in time linear
// in the text. The agent client's json::Reader and the settings parser both read through it;
// each keeps its own way of reporting a failure.
//
//     nlohmann::ordered_json document;
//     Corvalen::Json::ReadError error;
//     if (!Corvalen::Json::ReadObject(text, document, {}, &error))
//         Report(error.message, error.begin);
//
// The rules:
// - The text holds exactly one object, with white space around it allowed. A text whose one
//   value is not an object fails as kNotAnObject, but only after it has been read to its end,
//   so that a token error in it is reported first.
// - Nesting deeper than ReadOptions::maxDepth objects and arrays (the root is depth 1) fails as
//   kTooDeep before anything is built at that depth; skipped values count too. Keeps the
//   recursive consumers of a document (writers, destructors, layout readers) off the stack's end.
// - A member name given more than once in one object: ReadOptions::duplicates says which value
//   stays. The object holds every name once, at the place of its first occurrence.
// - On failure `root` is left as it was.
//
// Threads: nothing is shared; any thread may read at once.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

namespace Corvalen::Json {

// A position in the text, all counted from 0; the column counts bytes.
struct Location {
    size_t line = 0;
    size_t column = 0;
    size_t offset = 0;
};

// The position of byte `offset` (the end for an offset past it).
Location LocationAt(std::string_view text, size_t offset);

enum class ReadFailure {
    kNone,
    // A token that is not JSON: a bad literal, a bad string or escape, a control character or
    // ill-formed UTF-8 inside a string, a number too large for a double.
    kToken,
    // Well-formed tokens in a wrong order: an empty text, a text that ends early or holds more
    // than one value.
    kStructure,
    kNotAnObject,
    kTooDeep,
    // An object of more members than the name table counts (some 20 GB of text).
    kTooLarge,
};

struct ReadError {
    ReadFailure failure = ReadFailure::kNone;
    std::string message;
    // Where the fault was seen; for kTooDeep and kTooLarge, whose place the tokeniser does not
    // say, the whole text (begin at its start, end at its end).
    Location begin;
    Location end;
};

// Which value a member name given again in one object keeps.
enum class DuplicateNames {
    kKeepFirst,  // the first; the later values are skipped, not built
    kTakeLast,   // the last, as the JSON library's own parse does
};

struct ReadOptions {
    int maxDepth = 512;
    DuplicateNames duplicates = DuplicateNames::kKeepFirst;
};

namespace internal {

// Whether a message of the library's parse_error tells tokens in a wrong order ("unexpected
// <token>") rather than a token that is not JSON.
bool IsStructureMessage(std::string_view message);

// Builds the document from the library's SAX events.
//
// The members of an open object are gathered in a list of its own and moved into the object
// once it closes, with its size known: the ordered object's own insert looks every name up
// linearly, and its list of const-named pairs copies every value each time it grows. Names are
// found by a linear look at small objects and through a hash table once an object reaches
// kIndexFrom members.
template <typename Json>
class ObjectBuilder {
public:
    using Integer = typename Json::number_integer_t;
    using Unsigned = typename Json::number_unsigned_t;
    using Float = typename Json::number_float_t;
    using String = typename Json::string_t;
    using Binary = typename Json::binary_t;

    explicit ObjectBuilder(const ReadOptions& options) : options_(options) {}

    bool null() { return Skipped() || Place(Json(nullptr)); }
    bool boolean(bool flag) { return Skipped() || Place(Json(flag)); }
    bool number_integer(Integer number) { return Skipped() || Place(Json(number)); }
    bool number_unsigned(Unsigned number) { return Skipped() || Place(Json(number)); }
    bool number_float(Float number, const String&) { return Skipped() || Place(Json(number)); }
    bool string(String& text) { return Skipped() || Place(Json(std::move(text))); }
    bool binary(Binary& bytes) { return Skipped() || Place(Json::binary(std::move(bytes))); }

    bool start_object(std::size_t) { return Open(Json::value_t::object); }
    bool start_array(std::size_t) { return Open(Json::value_t::array); }
    bool end_object() { return Close(); }
    bool end_array() { return Close(); }

    bool key(String& name) {
        if (skipping_ > 0)
            return true;
        Level& level = *levels_[open_ - 1];
        if (level.members.size() >= UINT32_MAX - 1)
            return Fail(ReadFailure::kTooLarge, "Object too large");
        bool earlier = false;
        level.slot = level.Member(std::move(name), &earlier);
        if (earlier && options_.duplicates == DuplicateNames::kKeepFirst)
            skipNext_ = true;
        return true;
    }

    template <typename Error>
    bool parse_error(std::size_t, const std::string&, const Error& error) {
        failure_ = ReadFailure::kToken;
        message_ = error.what();
        if constexpr (std::is_base_of_v<typename Json::parse_error, Error>) {
            offset_ = error.byte > 0 ? error.byte - 1 : 0;
            if (IsStructureMessage(message_))
                failure_ = ReadFailure::kStructure;
        }
        return false;
    }

    // After a successful parse: moves the root into `out`; false when it is no object.
    bool TakeRoot(Json& out) {
        if (!rootIsObject_)
            return false;
        out = std::move(root_);
        return true;
    }

    ReadFailure failure() const { return failure_; }
    const std::string& message() const { return message_; }
    // The fault's byte; npos for faults without a place.
    size_t offset() const { return offset_; }

private:
    static constexpr size_t kIndexFrom = 16;
    // An ordered object is a list, appended to with its size known; a sorted one is a tree.
    static constexpr bool kListObject = requires(typename Json::object_t & object) {
        object.reserve(size_t{});
        object.emplace_back(std::declval<String>(), std::declval<Json>());
    };

    // The open object or array at one depth; kept for reuse by later containers at that depth.
    struct Level {
        // The value of the member `name`: an earlier one of that name (*earlier set), or a new
        // last member. The name is added first and taken back when an earlier member has it.
        // From kIndexFrom members on, names are found through an open-addressing table: a slot
        // holds a name's 32-bit hash above its position in `members` plus one (0 = a free slot).
        Json* Member(String&& name, bool* earlier) {
            members.emplace_back(std::move(name), Json());
            const size_t newest = members.size() - 1;
            const size_t found = FindEarlier(newest);
            if (found == newest)
                return &members[newest].second;
            members.pop_back();
            *earlier = true;
            return &members[found].second;
        }

        // Empties the level for the next container at its depth. A table that was used is
        // freed, so that no later small object pays for clearing the largest one's.
        void Reset() {
            members.clear();
            slot = nullptr;
            if (!slots.empty())
                std::vector<uint64_t>().swap(slots);
        }

        Json* container = nullptr;                     // in its parent, or the root; not owned
        Json* slot = nullptr;                          // the member whose value comes next
        std::vector<std::pair<String, Json>> members;  // of an open object
        std::vector<uint64_t> slots;  // a power of two in size, at most half of them taken

    private:
        // The position of an earlier member named as members[newest], or newest when none is
        // (its name then joins the table).
        size_t FindEarlier(size_t newest) {
            const String& name = members[newest].first;
            if (newest < kIndexFrom) {
                for (size_t i = 0; i < newest; ++i)
                    if (members[i].first == name)
                        return i;
                return newest;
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
                const size_t position = static_cast<uint32_t>(slots[at]) - 1;
                if ((slots[at] >> 32) == hash && members[position].first == name)
                    return position;
            }
            slots[at] = hash << 32 | (newest + 1);
            return newest;
        }

        static uint64_t Hash(const String& name) {
            return static_cast<uint32_t>(std::hash<String>()(name));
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

    bool Fail(ReadFailure failure, const char* message) {
        failure_ = failure;
        message_ = message;
        return false;
    }

    // Whether the next value is not built: it lies inside a skipped value, belongs to a
    // duplicate name whose first value stays, or is a scalar root (no document).
    bool Skipped() {
        if (skipping_ > 0 || open_ == 0)
            return true;
        if (skipNext_) {
            skipNext_ = false;
            return true;
        }
        return false;
    }

    bool Open(typename Json::value_t kind) {
        if (++depth_ > options_.maxDepth)
            return Fail(ReadFailure::kTooDeep, "Nesting too deep");
        if (skipping_ > 0) {
            ++skipping_;
            return true;
        }
        if (skipNext_) {
            skipNext_ = false;
            skipping_ = 1;
            return true;
        }
        if (open_ == 0) {
            if (kind != Json::value_t::object) {
                // Not a document; still read to its end, so that a token error counts first.
                skipping_ = 1;
                return true;
            }
            rootIsObject_ = true;
            root_ = Json(kind);
            OpenLevel(&root_);
            return true;
        }
        OpenLevel(PlaceContainer(Json(kind)));
        return true;
    }

    void OpenLevel(Json* container) {
        if (levels_.size() == open_)
            levels_.push_back(std::make_unique<Level>());
        levels_[open_]->container = container;
        ++open_;
    }

    bool Close() {
        --depth_;
        if (skipping_ > 0) {
            --skipping_;
            return true;
        }
        Level& level = *levels_[--open_];
        if (level.container->is_object()) {
            auto& object = level.container->template get_ref<typename Json::object_t&>();
            if constexpr (kListObject) {
                object.reserve(level.members.size());
                for (auto& member : level.members)
                    object.emplace_back(std::move(member.first), std::move(member.second));
            } else {
                for (auto& member : level.members)
                    object.emplace(std::move(member.first), std::move(member.second));
            }
        }
        level.Reset();
        return true;
    }

    // Puts a value where the open container expects the next one; returns where it now is.
    Json* PlaceContainer(Json&& value) {
        Level& level = *levels_[open_ - 1];
        if (level.container->is_array()) {
            auto& array = level.container->template get_ref<typename Json::array_t&>();
            array.push_back(std::move(value));
            return &array.back();
        }
        *level.slot = std::move(value);
        return level.slot;
    }

    bool Place(Json&& value) {
        PlaceContainer(std::move(value));
        return true;
    }

    const ReadOptions options_;
    Json root_;
    bool rootIsObject_ = false;
    std::vector<std::unique_ptr<Level>> levels_;  // [0, open_) are the open containers
    size_t open_ = 0;
    int depth_ = 0;          // every open container, skipped ones included
    int skipping_ = 0;       // open containers of a skipped value
    bool skipNext_ = false;  // the next value belongs to a duplicate name whose first value stays
    ReadFailure failure_ = ReadFailure::kNone;
    std::string message_;
    size_t offset_ = std::string_view::npos;
};

}  // namespace internal

// Reads the object `text` holds into `root` (see the rules above). False on any failure, with
// `error` (when given) saying what and where; `root` is then unchanged. Throws nothing but the
// allocator's std::bad_alloc.
template <typename Json>
bool ReadObject(std::string_view text, Json& root, const ReadOptions& options = {},
                ReadError* error = nullptr) {
    internal::ObjectBuilder<Json> builder(options);
    const bool parsed = Json::sax_parse(text.begin(), text.end(), &builder);
    if (parsed && builder.TakeRoot(root))
        return true;
    if (error != nullptr) {
        *error = ReadError{};
        if (parsed) {
            error->failure = ReadFailure::kNotAnObject;
            error->message = "Unexpected token: expected object begin";
        } else {
            error->failure = builder.failure();
            error->message = builder.message();
            if (builder.offset() != std::string_view::npos) {
                error->begin = LocationAt(text, builder.offset());
                error->end = error->begin;
            } else if (error->failure != ReadFailure::kToken) {
                error->end = LocationAt(text, text.size());
            }
        }
    }
    return false;
}

}  // namespace Corvalen::Json
