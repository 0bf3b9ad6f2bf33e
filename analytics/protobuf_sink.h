// The business-intelligence message sinks: ProtobufSink<T> holds one message of package
// OSTV.BI and fills its fields by name; its base ProtobufSinkDispatcher serialises the message
// and posts it as the body of a POST to the submit URL, with the headers "ir-exchange: BIAPI"
// and "irrh-x-proto-message-type: OSTV.BI.<message>".
//
// A setter looks the field's name up among the message's own fields of its kind, exactly (letter
// case included): an int field sets an int32 field, a bool field a bool, a string field a
// string, a time point only the field "timestamp" (microseconds since 1970); the session sets
// "session_id". A name or kind the message lacks is ignored. The install report keeps its agent
// versions unset for the value -1.
//
// A message sink is reached only through SinkBI, which decides on the enabled flag; an empty
// submit URL (the endpoint not configured) sends nothing.
//
// Threads: a sink belongs to the reporting thread; what it posts holds only copies.
#pragma once

#include <google/protobuf/descriptor.h>
#include <google/protobuf/message.h>

#include <cstddef>
#include <ostream>
#include <string>

#include "analytics/Protocol/installreport.pb.h"
#include "analytics/sink.h"

namespace qva::analytics {

class ProtobufSinkDispatcher : public Sink {
public:
    explicit ProtobufSinkDispatcher(const std::string& url) : url_(url) {}

    void Dispatch(RequestProcessor* processor) override;

    virtual bool IsInitialized() const = 0;
    // Stores the encoded size in `byteSize`, then writes the encoding to `stream`; false when
    // the write fails.
    virtual bool SerializeMessage(std::ostream& stream, size_t& byteSize) const = 0;
    // "OSTV.BI." and the message name.
    virtual std::string GetMessageTypeName() const = 0;
    // The message in protobuf text format.
    virtual std::string GetDebugString() const = 0;
    virtual bool LogResponses() const = 0;
    virtual bool IsVerbose() const = 0;

    const std::string& url() const { return url_; }

private:
    std::string url_;
};

namespace internal {

// Sets the field `name` of `message` when the message has one of `type`; false otherwise.
bool SetInt32Field(google::protobuf::Message& message, const std::string& name, int32_t value);
bool SetBoolField(google::protobuf::Message& message, const std::string& name, bool value);
bool SetStringField(google::protobuf::Message& message, const std::string& name,
                    const std::string& value);
bool SetUInt64Field(google::protobuf::Message& message, const std::string& name, uint64_t value);

// Whether `value` leaves the int field `name` of a message of type T unset.
template <typename T>
bool LeavesIntFieldUnset(const std::string&, int32_t) {
    return false;
}
template <>
inline bool LeavesIntFieldUnset<OSTV::BI::BootstrapperInstallReport>(const std::string& name,
                                                                     int32_t value) {
    return value == -1 && (name == "retail_agent_version" || name == "beta_agent_version");
}

}  // namespace internal

template <typename T>
class ProtobufSink : public ProtobufSinkDispatcher {
public:
    explicit ProtobufSink(const std::string& url) : ProtobufSinkDispatcher(url) {}

    using Sink::Set;
    void SetOptions(const SinkOptions& options) override { options_ = options; }
    void Set(const IntField& field) override {
        if (!internal::LeavesIntFieldUnset<T>(field.name, field.value))
            internal::SetInt32Field(message_, field.name, field.value);
    }
    void Set(const TimestampField& field) override {
        if (field.name == "timestamp") {
            internal::SetUInt64Field(message_, "timestamp",
                                     static_cast<uint64_t>(field.value.time_since_epoch().count()));
        }
    }
    void Set(const BoolField& field) override {
        internal::SetBoolField(message_, field.name, field.value);
    }
    void Set(const StringField& field) override {
        internal::SetStringField(message_, field.name, field.value);
    }
    void Set(const SessionInfo& info) override { message_.set_session_id(info.session_id); }

    bool IsInitialized() const override { return message_.IsInitialized(); }
    bool SerializeMessage(std::ostream& stream, size_t& byteSize) const override {
        byteSize = message_.ByteSizeLong();
        return message_.SerializeToOstream(&stream);
    }
    std::string GetMessageTypeName() const override { return T::descriptor()->full_name(); }
    std::string GetDebugString() const override { return message_.DebugString(); }
    bool LogResponses() const override { return options_.logResponses; }
    bool IsVerbose() const override { return options_.verbose; }

    const T& message() const { return message_; }

private:
    T message_;
    SinkOptions options_;
};

}  // namespace qva::analytics
