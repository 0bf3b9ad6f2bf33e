// The analytics request and response interfaces: what a sink fills and hands to the "Analytics"
// thread, and what that thread hands back to the sink's optional callback.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace qva::analytics {

// The request methods; any other value is sent as the method text "Unknown HTTP Request".
enum class HttpMethod : int32_t { kGet = 0, kPost = 1 };

namespace http {

// The answer to one request.
class Response {
public:
    virtual ~Response() = default;
    // The HTTP status of the answer; 0 when no answer was received.
    virtual int32_t GetResultCode() const = 0;
};

// Called on the "Analytics" thread with the answer of a request.
using ResponseCallback = std::function<void(const std::shared_ptr<const Response>& response)>;

// One request. Filled on the reporting thread, then sent on the "Analytics" thread; never used
// by two threads at once.
class Request {
public:
    // Called before the request is filled; requests that need no preparation ignore it.
    virtual void Prepare() = 0;
    // The request will not follow redirects.
    virtual void DisableRedirects() = 0;
    // Adds a header; a name added twice is sent twice.
    virtual void SetHeader(const std::string& name, const std::string& value) = 0;
    // Copies `length` bytes as the body (replacing an earlier one) and adds the header
    // "Content-Type: text/plain".
    virtual void SetBody(const void* bytes, uint32_t length) = 0;
    // Performs the request on the calling thread, then hands the answer to `callback` unless it
    // is empty.
    virtual void Send(const ResponseCallback& callback) = 0;
    virtual ~Request() = default;
};

}  // namespace http
}  // namespace qva::analytics
