// The JSON document model of the setup program: nlohmann's ordered JSON value, so that an
// object keeps its members in insertion (or document) order.
//
// One value type stands for every element. `json::Object` and `json::Array` name the same type;
// they say which kind of value a signature expects. Build an object with `json::Object::object()`
// (or `json::NewObject()`) and add members with `object["name"] = value`; build an array with
// `json::Object::array()` and `push_back`. Read documents with `json::Reader` (reader.h), write
// them with `json::Writer` (writer.h), and read single members by type with the getters
// (getters.h).
//
// Failures of the model are thrown as `json::Exception` (the cast helpers below); the reader
// throws `json::Reader::ScanException` and `json::Reader::ParseException`, both derived from it.
//
// Threads: a value is a plain value; reading one from several threads at once is safe, changing
// one needs the caller's own exclusion.
#pragma once

#include <stdexcept>
#include <string>

#include <nlohmann/json.hpp>

namespace json {

using Value = nlohmann::ordered_json;
using Object = Value;  // a value holding an object
using Array = Value;   // a value holding an array

inline Object NewObject() {
    return Object::object();
}
inline Array NewArray() {
    return Array::array();
}

// Base of every failure of the document model and the reader.
class Exception : public std::runtime_error {
public:
    explicit Exception(const std::string& message) : std::runtime_error(message) {}
};

// The cast the model makes where an element must be of one kind: the value itself when it is
// an object (array), else json::Exception("Bad cast").
const Object& AsObject(const Value& value);
const Array& AsArray(const Value& value);

// The visitor of one value; a nested value is visited by handing it, with the same visitor, to
// Accept. Operations in this order: arrays, objects, numbers, strings, booleans, null.
class ConstVisitor {
public:
    virtual ~ConstVisitor() = default;
    virtual void WriteArray(const Array& array) = 0;
    virtual void WriteObject(const Object& object) = 0;
    virtual void WriteNumber(double number) = 0;
    virtual void WriteString(const std::string& text) = 0;
    virtual void WriteBoolean(bool flag) = 0;
    virtual void WriteNull() = 0;
};

// Calls the visitor's operation for the kind of `value`. Integers are visited as numbers (their
// double value). Kinds that no document holds (binary, discarded) are visited as null.
void Accept(const Value& value, ConstVisitor& visitor);

}  // namespace json
