/*
 * Reads members of a JSON object by name and type, reporting a missing member or a wrong kind
 * through the return value or by leaving the output alone, not by throwing. Lookups go through
 * FindJsonMember, and the getters then test the kind before they convert. Lists of plain values
 * share ReadArray, which skips elements of the wrong kind. Numbers that do not fit the target are
 * clamped for integers and become infinite for floats.
 */
#include "agent/json/getters.h"

#include <cmath>
#include <limits>

namespace json {
namespace {

template <typename Int>
Int TruncateToward0(const Value& number) {
    constexpr auto kMin = std::numeric_limits<Int>::min();
    constexpr auto kMax = std::numeric_limits<Int>::max();
    // Must come before the signed test, because is_number_integer is true for unsigned values too,
    // and one above the int64_t maximum would then be read as negative.
    if (number.is_number_unsigned()) {
        const uint64_t value = number.get<uint64_t>();
        return value > static_cast<uint64_t>(kMax) ? kMax : static_cast<Int>(value);
    }
    if (number.is_number_integer()) {
        const int64_t value = number.get<int64_t>();
        if (value < static_cast<int64_t>(kMin))
            return kMin;
        if (value > static_cast<int64_t>(kMax))
            return kMax;
        return static_cast<Int>(value);
    }
    const double value = std::trunc(number.get<double>());
    // NaN fails every comparison below and would reach the cast, which is undefined for it.
    if (std::isnan(value))
        return 0;
    // kMin is a power of two and so exact as a double; kMax + 1 is too.
    if (value <= static_cast<double>(kMin))
        return kMin;
    // The bound is written as -kMin since the int64_t maximum has no exact double. For int it is
    // 2147483648.0, the first value the cast could not hold.
    if (value >= -static_cast<double>(kMin))
        return kMax;
    return static_cast<Int>(value);
}

// Casting a finite double beyond the float range is undefined, so 1e39 is turned into infinity by
// hand. NaN passes both comparisons and stays NaN.
float NarrowToFloat(const Value& number) {
    const double value = number.get<double>();
    constexpr double kMax = std::numeric_limits<float>::max();
    if (value > kMax)
        return std::numeric_limits<float>::infinity();
    if (value < -kMax)
        return -std::numeric_limits<float>::infinity();
    return static_cast<float>(value);
}

}  // namespace

// The result points into object, so it is valid only while object lives and that member is not
// changed or removed. A value that is no object gives null, which callers treat like a missing
// member.
const Value* FindJsonMember(const Object& object, std::string_view name) {
    if (!object.is_object())
        return nullptr;
    for (auto it = object.begin(); it != object.end(); ++it) {
        if (it.key() == name)
            return &it.value();
    }
    return nullptr;
}

bool GetJsonString(const Object& object, std::string_view name, std::string& text) {
    const Value* member = FindJsonMember(object, name);
    if (member == nullptr || !member->is_string())
        return false;
    text = member->get_ref<const std::string&>();
    return true;
}

bool GetJsonBool(const Object& object, std::string_view name, bool& flag) {
    const Value* member = FindJsonMember(object, name);
    if (member == nullptr || !member->is_boolean())
        return false;
    flag = member->get<bool>();
    return true;
}

bool GetJsonInt(const Object& object, std::string_view name, int& value) {
    const Value* member = FindJsonMember(object, name);
    if (member == nullptr || !member->is_number())
        return false;
    value = TruncateToward0<int>(*member);
    return true;
}

bool GetJsonNumber(const Object& object, std::string_view name, double& value) {
    const Value* member = FindJsonMember(object, name);
    if (member == nullptr || !member->is_number())
        return false;
    value = member->get<double>();
    return true;
}

bool GetJsonLink(const Object& object, std::string_view name, std::string& text) {
    const Value* member = FindJsonMember(object, name);
    if (member == nullptr || !member->is_object())
        return false;
    // Text stays untouched unless the nested object holds a string under "link".
    return GetJsonString(*member, "link", text);
}

namespace {

// The array walk shared by the list getters: `take` converts an element of the wanted kind.
template <typename List, typename IsWanted, typename Take>
bool ReadArray(const Object& object, std::string_view name, List& list, IsWanted isWanted,
               Take take) {
    // A missing member or one that is no array returns before the clear, so the caller's list
    // keeps its contents.
    const Value* member = FindJsonMember(object, name);
    if (member == nullptr || !member->is_array())
        return false;
    list.clear();
    for (const Value& element : *member) {
        if (isWanted(element))
            list.push_back(take(element));
    }
    // An empty array counts as success, but one whose elements were all skipped does not. For
    // numbers, [1,"a",2] gives 1 and 2 with true, while ["a"] leaves the list empty with false.
    return member->empty() || !list.empty();
}

}  // namespace

bool GetJsonStringArray(const Object& object, std::string_view name,
                        std::vector<std::string>& list) {
    return ReadArray(
        object, name, list, [](const Value& v) { return v.is_string(); },
        [](const Value& v) { return v.get<std::string>(); });
}

bool GetJsonNumberArray(const Object& object, std::string_view name, std::vector<double>& list) {
    return ReadArray(
        object, name, list, [](const Value& v) { return v.is_number(); },
        [](const Value& v) { return v.get<double>(); });
}

bool GetJsonInt64Array(const Object& object, std::string_view name, std::vector<int64_t>& list) {
    return ReadArray(
        object, name, list, [](const Value& v) { return v.is_number(); },
        [](const Value& v) { return TruncateToward0<int64_t>(v); });
}

bool ReadJsonFloatArray(const Object& object, std::string_view name, std::vector<float>& list) {
    return ReadArray(
        object, name, list, [](const Value& v) { return v.is_number(); },
        [](const Value& v) { return NarrowToFloat(v); });
}

bool GetJsonStringMap(const Object& object, std::string_view name, StringMap& map) {
    const Value* member = FindJsonMember(object, name);
    if (member == nullptr || !member->is_object())
        return false;
    return ReadJsonStringMap(*member, map);
}

// Unlike the list getters, this stops at the first member that is not a string. The map has been
// cleared by then and may hold earlier members: {"a":"x","b":1} returns false with a set to x.
bool ReadJsonStringMap(const Object& object, StringMap& map) {
    if (!object.is_object())
        return false;
    map.clear();
    for (auto it = object.begin(); it != object.end(); ++it) {
        if (!it.value().is_string())
            return false;
        map[it.key()] = it.value().get<std::string>();
    }
    return true;
}

// Looks at the first member alone, in document order: {"a":"x","b":1} gives the pair a and x. On
// false the pair is unchanged.
bool GetJsonFirstMember(const Object& object, StringPair& pair) {
    if (!object.is_object() || object.empty())
        return false;
    const auto first = object.begin();
    if (!first.value().is_string())
        return false;
    pair.first = first.key();
    pair.second = first.value().get<std::string>();
    return true;
}

// Takes the first member of each element, so one object yields at most one pair. Elements without
// a leading string member are skipped, and the result follows the same rule as ReadArray.
bool GetJsonOperations(const Object& object, std::string_view name,
                       std::vector<StringPair>& pairs) {
    const Value* member = FindJsonMember(object, name);
    if (member == nullptr || !member->is_array())
        return false;
    pairs.clear();
    for (const Value& element : *member) {
        StringPair pair;
        if (element.is_object() && GetJsonFirstMember(element, pair)) {
            pairs.push_back(std::move(pair));
        }
    }
    return member->empty() || !pairs.empty();
}

// A place whose member is missing or no number keeps its value, so callers can preset defaults.
// Since count sets the length, a null name is a gap here and not the end.
void GetJsonFloats(float* values, const char* const* names, const Object& object, int count) {
    if (count < 1 || values == nullptr || names == nullptr)
        return;
    for (int i = 0; i < count; ++i) {
        if (names[i] == nullptr)
            continue;
        const Value* member = FindJsonMember(object, names[i]);
        if (member != nullptr && member->is_number())
            values[i] = NarrowToFloat(*member);
    }
}

// The destinations need a closing null pointer, because the array may hold more numbers than there
// are places. Skipped elements close up: [1,"x",3] writes 1 and 3 to the first two destinations.
void GetJsonFloatArray(float* const* destinations, std::string_view name, const Object& object) {
    if (destinations == nullptr || destinations[0] == nullptr)
        return;
    std::vector<float> numbers;
    if (!ReadJsonFloatArray(object, name, numbers))
        return;
    for (size_t i = 0; i < numbers.size() && destinations[i] != nullptr; ++i) {
        *destinations[i] = numbers[i];
    }
}

// The names end at a null pointer, and destinations needs an entry for each name before it. A null
// destination skips that name only. Each other entry must have room for four floats; [1,2] sets
// the first two and leaves the rest.
void GetJsonFloatQuads(float* const* destinations, const char* const* names, const Object& object) {
    if (destinations == nullptr || names == nullptr)
        return;
    for (size_t i = 0; names[i] != nullptr; ++i) {
        std::vector<float> numbers;
        if (destinations[i] == nullptr || !ReadJsonFloatArray(object, names[i], numbers))
            continue;
        // Never past the numbers read: a short array fills only the leading places.
        for (size_t k = 0; k < 4 && k < numbers.size(); ++k)
            destinations[i][k] = numbers[k];
    }
}

}  // namespace json
