/*
 * Checks the kind of a JSON value, either to cast it or to pick the visitor operation for it. The
 * casts return the reference they were given, so the result lives no longer than the argument.
 * Accept makes one visitor call and does not descend into arrays or objects itself.
 */
#include "agent/json/document.h"

namespace json {

const Object& AsObject(const Value& value) {
    if (!value.is_object())
        throw Exception("Bad cast");
    return value;
}

const Array& AsArray(const Value& value) {
    if (!value.is_array())
        throw Exception("Bad cast");
    return value;
}

void Accept(const Value& value, ConstVisitor& visitor) {
    switch (value.type()) {
        case Value::value_t::array:
            visitor.WriteArray(value);
            return;
        case Value::value_t::object:
            visitor.WriteObject(value);
            return;
        case Value::value_t::number_integer:
            // A double holds integers exactly only up to 2^53 in magnitude: 9007199254740993
            // reaches the visitor as 9007199254740992.
            visitor.WriteNumber(static_cast<double>(value.get<int64_t>()));
            return;
        case Value::value_t::number_unsigned:
            visitor.WriteNumber(static_cast<double>(value.get<uint64_t>()));
            return;
        case Value::value_t::number_float:
            visitor.WriteNumber(value.get<double>());
            return;
        case Value::value_t::string:
            visitor.WriteString(value.get_ref<const std::string&>());
            return;
        case Value::value_t::boolean:
            visitor.WriteBoolean(value.get<bool>());
            return;
        case Value::value_t::null:
        case Value::value_t::binary:
        case Value::value_t::discarded:
            visitor.WriteNull();
            return;
    }
    visitor.WriteNull();
}

}  // namespace json
