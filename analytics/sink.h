// The sink interface of analytics, and the named fields that events set on sinks.
//
// A sink is one kind of analytics output for one event: the event sets its hit type and its
// fields, then Dispatch validates them and, when they are complete and the sink is enabled,
// posts one HTTP request to the "Analytics" thread. Field names and hit types are compared
// exactly; a sink ignores the names it does not know, without a message.
//
// Threads: a sink belongs to the thread that reports its event.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "analytics/session_info.h"

namespace qva::analytics {

class RequestProcessor;

// The flags every sink keeps a copy of.
struct SinkOptions {
    bool enabled = true;        // false: the sink sends nothing
    bool verbose = false;       // business intelligence: the message text in the sent line
    bool logResponses = false;  // log each HTTP answer
};

// The system clock's time, in microseconds since 1970-01-01 00:00:00 UTC.
using TimePoint = std::chrono::time_point<std::chrono::system_clock, std::chrono::microseconds>;

struct CustomVariable {
    int32_t index = 0;
    std::string name;
    int32_t scope = 0;
    std::string value;
};

// A named value.
template <typename T>
struct AnalyticsField {
    std::string name;
    T value;
};

using IntField = AnalyticsField<int32_t>;
using Int64Field = AnalyticsField<int64_t>;
using FloatField = AnalyticsField<float>;
using TimestampField = AnalyticsField<TimePoint>;
using UInt32Field = AnalyticsField<uint32_t>;
using DoubleField = AnalyticsField<double>;
using BoolField = AnalyticsField<bool>;
using StringField = AnalyticsField<std::string>;
using CustomVariablesField = AnalyticsField<std::vector<CustomVariable>>;

// Every setter does nothing unless a sink overrides it; the 64-bit, float, unsigned and double
// kinds are set by no event and used by no sink.
class Sink {
public:
    virtual ~Sink() = default;
    virtual void SetOptions(const SinkOptions& options) { (void)options; }
    virtual void SetHitType(const std::string& name) { (void)name; }
    virtual void Set(const IntField& field) { (void)field; }
    virtual void Set(const Int64Field& field) { (void)field; }
    virtual void Set(const FloatField& field) { (void)field; }
    virtual void Set(const TimestampField& field) { (void)field; }
    virtual void Set(const UInt32Field& field) { (void)field; }
    virtual void Set(const DoubleField& field) { (void)field; }
    virtual void Set(const BoolField& field) { (void)field; }
    virtual void Set(const StringField& field) { (void)field; }
    // Every sink ignores the custom variables.
    virtual void Set(const CustomVariablesField& field) { (void)field; }
    virtual void Set(const SessionInfo& info) { (void)info; }
    // Validates the fields and, when they are complete and the sink is enabled, posts one
    // request to `processor` (not owned).
    virtual void Dispatch(RequestProcessor* processor) = 0;
};

}  // namespace qva::analytics
