/*
 * Sets message fields by name through protobuf reflection and turns a filled message into a POST
 * request. The setters share one lookup that refuses a field of the wrong kind before reflection
 * touches it. Dispatch checks, serialises and fills the request on the calling thread, then posts
 * a closure that does the sending, so the message is not read after Dispatch returns.
 */
#include "analytics/protobuf_sink.h"

#include <memory>
#include <sstream>
#include <vector>

#include "analytics/analytics_log.h"
#include "analytics/http/request_processor.h"

namespace qva::analytics {
namespace internal {
namespace {

using google::protobuf::FieldDescriptor;

// Returns null for an unknown name, a repeated field or another C++ type. The setters rely on this
// check, because protobuf reflection aborts the program when a singular setter is used on a field
// that does not fit it.
const FieldDescriptor* FieldOf(const google::protobuf::Message& message, const std::string& name,
                               FieldDescriptor::CppType type) {
    const FieldDescriptor* field = message.GetDescriptor()->FindFieldByName(name);
    if (field == nullptr || field->is_repeated() || field->cpp_type() != type)
        return nullptr;
    return field;
}

}  // namespace

bool SetInt32Field(google::protobuf::Message& message, const std::string& name, int32_t value) {
    const FieldDescriptor* field = FieldOf(message, name, FieldDescriptor::CPPTYPE_INT32);
    if (field == nullptr)
        return false;
    message.GetReflection()->SetInt32(&message, field, value);
    return true;
}

bool SetBoolField(google::protobuf::Message& message, const std::string& name, bool value) {
    const FieldDescriptor* field = FieldOf(message, name, FieldDescriptor::CPPTYPE_BOOL);
    if (field == nullptr)
        return false;
    message.GetReflection()->SetBool(&message, field, value);
    return true;
}

bool SetStringField(google::protobuf::Message& message, const std::string& name,
                    const std::string& value) {
    // CPPTYPE_STRING covers both string and bytes fields, so either kind is accepted here.
    const FieldDescriptor* field = FieldOf(message, name, FieldDescriptor::CPPTYPE_STRING);
    if (field == nullptr)
        return false;
    message.GetReflection()->SetString(&message, field, value);
    return true;
}

bool SetUInt64Field(google::protobuf::Message& message, const std::string& name, uint64_t value) {
    const FieldDescriptor* field = FieldOf(message, name, FieldDescriptor::CPPTYPE_UINT64);
    if (field == nullptr)
        return false;
    message.GetReflection()->SetUInt64(&message, field, value);
    return true;
}

}  // namespace internal

void ProtobufSinkDispatcher::Dispatch(RequestProcessor* processor) {
    // A message that lacks a required field is dropped here without a log line, as is one with no
    // URL or processor.
    if (!IsInitialized() || url_.empty() || processor == nullptr)
        return;
    std::ostringstream stream;
    size_t byteSize = 0;
    if (!SerializeMessage(stream, byteSize))
        return;

    std::shared_ptr<http::Request> request = processor->CreateRequest(url_, HttpMethod::kPost);
    request->Prepare();
    request->DisableRedirects();
    const std::string typeName = GetMessageTypeName();
    request->SetHeader("ir-exchange", "BIAPI");
    request->SetHeader("irrh-x-proto-message-type", typeName);

    const std::string encoded = stream.str();
    std::vector<unsigned char> body(byteSize, 0);
    // Both bounds are needed to stay inside the two buffers. An encoding of 0 bytes is still
    // posted, with an empty body.
    for (size_t i = 0; i < byteSize && i < encoded.size(); ++i)
        body[i] = static_cast<unsigned char>(encoded[i]);
    request->SetBody(body.data(), static_cast<uint32_t>(body.size()));

    http::ResponseCallback callback;
    if (LogResponses()) {
        // Captures copies of the type name and URL instead of the sink, since the answer arrives
        // on another thread and possibly after the sink is gone.
        callback = [typeName, url = url_](const std::shared_ptr<const http::Response>& response) {
            OSTV_LOG(AnalyticsLog(), ostv::log::LEVEL_DEBUG)
                << "Analytics response received. result_code="
                << static_cast<uint32_t>(response->GetResultCode()) << ", type=" << typeName
                << ", url=" << url;
        };
    }
    // The closure shares ownership of the request, which keeps it alive until it has been sent.
    // Nothing may change the request after this line.
    processor->Post([request, callback] { request->Send(callback); });

    OSTV_LOG(AnalyticsLog(), ostv::log::LEVEL_DEBUG)
        << "Analytics request sent. type=" << typeName
        << (IsVerbose() ? ", packet=" + GetDebugString() : std::string());
}

}  // namespace qva::analytics
