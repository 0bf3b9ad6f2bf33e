// Typed getters: read one member of an object by name and JSON type, leniently, for the agent's
// reply readers and the screen layout reader.
//
// A member is found by its exact name (the first of that name). It is missing when the object
// has none of that name (or `object` is not an object at all) and of the wrong type when it
// holds another JSON kind. Missing and mistyped members never throw: the getter answers false
// or leaves its outputs; an output is changed only where the comment says so.
//
// Numbers convert by truncation toward zero (int, int64) or by narrowing (float). Integers are
// taken exactly as written; a number beyond the target's range gives the nearest value of that
// range (floats: infinity of the same sign).
//
// Threads: no state; safe from any thread on values no one changes meanwhile.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "agent/json/document.h"

namespace json {

using StringMap = std::map<std::string, std::string>;
using StringPair = std::pair<std::string, std::string>;

// Null when the member is missing; else the first member of that name.
const Value* FindJsonMember(const Object& object, std::string_view name);

// Scalars: the output is set and the result true only when the member exists with the type.
bool GetJsonString(const Object& object, std::string_view name, std::string& text);
bool GetJsonBool(const Object& object, std::string_view name, bool& flag);
bool GetJsonInt(const Object& object, std::string_view name, int& value);
bool GetJsonNumber(const Object& object, std::string_view name, double& value);
// The string "link" of the object member `name`; false when `name` is not an object.
bool GetJsonLink(const Object& object, std::string_view name, std::string& text);

// Arrays: when the member is an array the list is emptied and refilled with its elements of
// the wanted type, in order (others skipped); the result is true when the array was empty or
// at least one element was taken. When the member is missing or not an array: false, list
// untouched.
bool GetJsonStringArray(const Object& object, std::string_view name,
                        std::vector<std::string>& list);
bool GetJsonNumberArray(const Object& object, std::string_view name, std::vector<double>& list);
bool GetJsonInt64Array(const Object& object, std::string_view name, std::vector<int64_t>& list);
bool ReadJsonFloatArray(const Object& object, std::string_view name, std::vector<float>& list);

// The object member `name` through ReadJsonStringMap; false with the map untouched when the
// member is missing or not an object.
bool GetJsonStringMap(const Object& object, std::string_view name, StringMap& map);
// Empties the map, then adds each member (name, string value) in member order; stops at the
// first member that is not a string and answers false, keeping the entries made so far. False
// with the map untouched when `object` is not an object.
bool ReadJsonStringMap(const Object& object, StringMap& map);

// The first member's name and string value; true (and `pair` set) only when the object has a
// first member and it is a string.
bool GetJsonFirstMember(const Object& object, StringPair& pair);
// For the array member `name`: empties the list, then adds GetJsonFirstMember of every element
// that is an object for which it succeeds (others skipped). True when the array was empty or
// at least one pair was added; false with the list untouched when the member is not an array.
bool GetJsonOperations(const Object& object, std::string_view name, std::vector<StringPair>& pairs);

// For i below `count`: when names[i] is a number member, values[i] = it as a float; otherwise
// values[i] keeps its value. Nothing happens when count is below 1. `names` holds at least
// `count` entries; a null name counts as missing.
void GetJsonFloats(float* values, const char* const* names, const Object& object, int count);
// `destinations` is a list of float pointers ended by a null pointer (not owned). The numbers of
// ReadJsonFloatArray(name) go in order into the destinations until either runs out; nothing is
// stored when that read fails or the first destination is null.
void GetJsonFloatArray(float* const* destinations, std::string_view name, const Object& object);
// `names` is a list of member names ended by a null pointer; destinations[i] (not owned) points
// at four floats for names[i]. For each name whose ReadJsonFloatArray succeeds, its first
// numbers, at most four, go into the destination; places without a number keep their value.
// A null destination is skipped.
void GetJsonFloatQuads(float* const* destinations, const char* const* names, const Object& object);

}  // namespace json
