// The applicators: each sets one value on a sink through one Sink operation and returns the
// same sink, so that calls can be chained. The list forms call the single-value operation once
// per element, each with the list's name, in order.
#pragma once

#include <string>
#include <vector>

#include "analytics/sink.h"

namespace qva::analytics {

// The field's static type decides which Set the compiler picks, so one body serves the scalar,
// timestamp and custom-variable forms below.
template <typename T>
Sink& ApplyField(Sink& sink, const AnalyticsField<T>& field) {
    sink.Set(field);
    return sink;
}

template <typename T>
Sink& ApplyListField(Sink& sink, const std::string& name, const std::vector<T>& values) {
    // The name "id" with {3, 5} makes two calls, Set({"id", 3}) and then Set({"id", 5}). An empty
    // vector makes none, so the sink is not told that there was a list. Each field is a temporary
    // that ends with its call, so a sink must not keep a reference to it.
    for (const T& value : values)
        sink.Set(AnalyticsField<T>{name, value});
    return sink;
}

inline Sink& ApplyHitType(Sink& sink, const std::string& name) {
    sink.SetHitType(name);
    return sink;
}
// Unlike the template, a wrapper with a fixed field type accepts a braced argument such as
// {"count", 5}, from which T could not be deduced.
inline Sink& ApplyIntField(Sink& sink, const IntField& field) {
    return ApplyField(sink, field);
}
inline Sink& ApplyInt64Field(Sink& sink, const Int64Field& field) {
    return ApplyField(sink, field);
}
inline Sink& ApplyFloatField(Sink& sink, const FloatField& field) {
    return ApplyField(sink, field);
}
inline Sink& ApplyTimestampField(Sink& sink, const TimestampField& field) {
    return ApplyField(sink, field);
}
inline Sink& ApplyUInt32Field(Sink& sink, const UInt32Field& field) {
    return ApplyField(sink, field);
}
inline Sink& ApplyDoubleField(Sink& sink, const DoubleField& field) {
    return ApplyField(sink, field);
}
inline Sink& ApplyBoolField(Sink& sink, const BoolField& field) {
    return ApplyField(sink, field);
}
inline Sink& ApplyStringField(Sink& sink, const StringField& field) {
    return ApplyField(sink, field);
}
// The variables go to the sink in one Set call. ApplyField deduces T from the argument, so
// CustomVariablesField has to stay a form of AnalyticsField.
inline Sink& ApplyCustomVariables(Sink& sink, const CustomVariablesField& field) {
    return ApplyField(sink, field);
}
// Calls Set directly instead of going through ApplyField, so SessionInfo does not have to be an
// AnalyticsField.
inline Sink& ApplySessionInfo(Sink& sink, const SessionInfo& info) {
    sink.Set(info);
    return sink;
}

// The element type of the vector becomes T, and with it the field type handed to Set; changing it
// here can select another Set operation.
inline Sink& ApplyStringListField(Sink& sink, const std::string& name,
                                  const std::vector<std::string>& values) {
    return ApplyListField(sink, name, values);
}
inline Sink& ApplyIntListField(Sink& sink, const std::string& name,
                               const std::vector<int32_t>& values) {
    return ApplyListField(sink, name, values);
}
inline Sink& ApplyInt64ListField(Sink& sink, const std::string& name,
                                 const std::vector<int64_t>& values) {
    return ApplyListField(sink, name, values);
}
inline Sink& ApplyFloatListField(Sink& sink, const std::string& name,
                                 const std::vector<float>& values) {
    return ApplyListField(sink, name, values);
}
inline Sink& ApplyUInt32ListField(Sink& sink, const std::string& name,
                                  const std::vector<uint32_t>& values) {
    return ApplyListField(sink, name, values);
}
inline Sink& ApplyDoubleListField(Sink& sink, const std::string& name,
                                  const std::vector<double>& values) {
    return ApplyListField(sink, name, values);
}
// A packed list of bools, from the first bit to the last.
inline Sink& ApplyBoolListField(Sink& sink, const std::string& name,
                                const std::vector<bool>& values) {
    // A packed bit has no address of its own, so each one is copied into a bool. {true, false}
    // gives Set({name, true}) and then Set({name, false}).
    for (const bool value : values)
        sink.Set(BoolField{name, value});
    return sink;
}

}  // namespace qva::analytics
