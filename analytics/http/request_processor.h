// RequestProcessor: where sinks create their requests and post the work that sends them.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "analytics/http/request.h"

namespace qva::analytics {

using Closure = std::function<void()>;

class RequestProcessor {
public:
    // Queues `closure` (never empty) for the "Analytics" thread and returns at once; closures
    // run one at a time, in the order posted.
    virtual void Post(Closure closure) = 0;
    // A new request for `url`, to be filled by the caller and sent by a posted closure.
    virtual std::shared_ptr<http::Request> CreateRequest(const std::string& url,
                                                         HttpMethod method) = 0;
    virtual ~RequestProcessor() = default;
};

}  // namespace qva::analytics
