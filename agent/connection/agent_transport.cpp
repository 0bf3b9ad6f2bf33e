#include "agent/connection/agent_transport.h"

#include <curl/curl.h>

#include <chrono>
#include <cstring>
#include <mutex>

#include "agent/connection/client_dispatcher.h"
#include "agent/connection/stop_signal.h"
#include "core/pipe/named_pipe.h"

namespace Agent {

namespace {

void InitCurlOnce() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_ALL); });
}

// Appends each chunk to the response body. A body growing past kMaxReplyBytes is refused, which
// ends the transfer with CURLE_WRITE_ERROR.
size_t WriteBody(char* data, size_t size, size_t count, void* user) {
    auto* body = static_cast<std::string*>(user);
    const size_t length = size * count;
    if (length > kMaxReplyBytes - body->size()) {
        return 0;
    }
    body->append(data, length);
    return length;
}

// The idle check of one transfer: libcurl's low-speed limit counts whole seconds, so the
// progress callback ends a transfer once no byte has moved either way for the idle limit, and
// at once when the request's stop signal has been given.
struct IdleWatch {
    std::chrono::milliseconds limit{0};
    std::chrono::steady_clock::time_point lastActivity;
    curl_off_t moved = -1;  // bytes down plus up at the last activity
    bool timedOut = false;
    const StopSignal* stop = nullptr;  // not owned; may be null

    void Restart() {
        lastActivity = std::chrono::steady_clock::now();
        moved = -1;
        timedOut = false;
    }
    bool Stopped() const { return stop != nullptr && stop->IsStopped(); }
    // How long one wait of the transfer may last, so that the idle limit is noticed in time.
    int PollSliceMs() const {
        const auto slice = limit.count() / 10;
        return static_cast<int>(slice < 10 ? 10 : slice > 1000 ? 1000 : slice);
    }
};

int CheckIdle(void* user, curl_off_t, curl_off_t downloaded, curl_off_t, curl_off_t uploaded) {
    auto* watch = static_cast<IdleWatch*>(user);
    if (watch->Stopped())
        return 1;  // ends the transfer with CURLE_ABORTED_BY_CALLBACK
    const auto now = std::chrono::steady_clock::now();
    const curl_off_t moved = downloaded + uploaded;
    if (moved != watch->moved) {
        watch->moved = moved;
        watch->lastActivity = now;
        return 0;
    }
    if (now - watch->lastActivity < watch->limit)
        return 0;
    watch->timedOut = true;
    return 1;  // ends the transfer with CURLE_ABORTED_BY_CALLBACK
}

// One transfer of `easy`. A multi handle of its own rather than curl_easy_perform, so that the
// stop signal's descriptor is among those the transfer waits on: a stop ends it at once, not at
// the next progress check.
CURLcode PerformOnce(CURL* easy, const IdleWatch& watch) {
    CURLM* multi = curl_multi_init();
    if (multi == nullptr)
        return CURLE_OUT_OF_MEMORY;
    if (curl_multi_add_handle(multi, easy) != CURLM_OK) {
        curl_multi_cleanup(multi);
        return CURLE_FAILED_INIT;
    }
    const int stopFd = watch.stop != nullptr ? watch.stop->Descriptor() : -1;
    curl_waitfd extra{stopFd, CURL_WAIT_POLLIN, 0};
    CURLcode code = CURLE_OK;
    for (;;) {
        if (watch.Stopped()) {
            code = CURLE_ABORTED_BY_CALLBACK;
            break;
        }
        int running = 0;
        if (curl_multi_perform(multi, &running) != CURLM_OK) {
            code = CURLE_FAILED_INIT;
            break;
        }
        bool done = false;
        int left = 0;
        while (CURLMsg* message = curl_multi_info_read(multi, &left)) {
            if (message->msg == CURLMSG_DONE && message->easy_handle == easy) {
                code = message->data.result;
                done = true;
            }
        }
        if (done)
            break;
        if (running == 0) {  // not expected: ended without a message
            code = CURLE_FAILED_INIT;
            break;
        }
        curl_multi_poll(multi, stopFd >= 0 ? &extra : nullptr, stopFd >= 0 ? 1 : 0,
                        watch.PollSliceMs(), nullptr);
    }
    curl_multi_remove_handle(multi, easy);
    curl_multi_cleanup(multi);
    return code;
}

// Performs the transfer up to kCurlAttempts times, each attempt into an empty body so that a
// transfer cut short leaves nothing in front of the reply of the attempt that completes. An
// attempt that timed out is not repeated: the agent accepted and went quiet, and each repeat
// would hold the sending thread for another time-out. A time-out is CURLE_OPERATION_TIMEDOUT;
// a stopped request ends with CURLE_ABORTED_BY_CALLBACK and is not repeated either.
CURLcode PerformWithRetry(CURL* easy, AgentResponse* response, IdleWatch* watch) {
    CURLcode result = CURLE_OK;
    for (int attempt = 0; attempt < kCurlAttempts; ++attempt) {
        response->body.clear();
        watch->Restart();
        result = PerformOnce(easy, *watch);
        if (watch->Stopped())
            return CURLE_ABORTED_BY_CALLBACK;
        if (watch->timedOut)
            result = CURLE_OPERATION_TIMEDOUT;
        if (result == CURLE_OK || result == CURLE_OPERATION_TIMEDOUT)
            break;
    }
    return result;
}

bool IsStopped(const AgentRequest& request) {
    return request.stop != nullptr && request.stop->IsStopped();
}

struct EasyHandle {
    CURL* easy = nullptr;
    curl_slist* headers = nullptr;
    ~EasyHandle() {
        if (headers != nullptr)
            curl_slist_free_all(headers);
        if (easy != nullptr)
            curl_easy_cleanup(easy);
    }
};

}  // namespace

bool IsAgentPath(const std::string& path) {
    return !path.empty() && path[0] == '/';
}

bool IsLoopbackHttpUrl(const std::string& url) {
    CURLU* parsed = curl_url();
    if (parsed == nullptr)
        return false;
    bool loopback = false;
    if (curl_url_set(parsed, CURLUPART_URL, url.c_str(), 0) == CURLUE_OK) {
        char* scheme = nullptr;
        char* host = nullptr;
        char* user = nullptr;
        const bool hasScheme = curl_url_get(parsed, CURLUPART_SCHEME, &scheme, 0) == CURLUE_OK;
        const bool hasHost = curl_url_get(parsed, CURLUPART_HOST, &host, 0) == CURLUE_OK;
        const bool hasUser = curl_url_get(parsed, CURLUPART_USER, &user, 0) == CURLUE_OK;
        loopback = hasScheme && hasHost && !hasUser && std::strcmp(scheme, "http") == 0 &&
                   std::strcmp(host, "127.0.0.1") == 0;
        curl_free(scheme);
        curl_free(host);
        curl_free(user);
    }
    curl_url_cleanup(parsed);
    return loopback;
}

int SendCurlRequest(AgentRequest* request, AgentResponse* response) {
    InitCurlOnce();
    EasyHandle handle;
    handle.easy = curl_easy_init();
    if (handle.easy == nullptr) {
        return CURLE_FAILED_INIT;
    }
    CURL* easy = handle.easy;

    const std::string url = GetRequestURL(request);
    if ((request->host && !IsAgentPath(request->path)) || !IsLoopbackHttpUrl(url)) {
        response->status = 0;
        return CURLE_URL_MALFORMAT;
    }

    curl_easy_setopt(easy, CURLOPT_FAILONERROR, 0L);
    curl_easy_setopt(easy, CURLOPT_PROXY, "");
    curl_easy_setopt(easy, CURLOPT_URL, url.c_str());
    curl_easy_setopt(easy, CURLOPT_USERAGENT, kAgentUserAgent);
    curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST,
                     request->method.empty() ? nullptr : request->method.c_str());
    // Redirects are followed below, and only within 127.0.0.1.
    curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http");
    curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);

    const uint32_t connectMs =
        request->connectTimeoutMs != 0 ? request->connectTimeoutMs : kAgentConnectTimeoutMs;
    const uint32_t idleMs =
        request->idleTimeoutMs != 0 ? request->idleTimeoutMs : kAgentIdleTimeoutMs;
    IdleWatch watch;
    watch.limit = std::chrono::milliseconds(idleMs);
    watch.stop = request->stop;
    curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(connectMs));
    // A backstop in whole seconds should the progress callback not be called.
    curl_easy_setopt(easy, CURLOPT_LOW_SPEED_LIMIT, 1L);
    curl_easy_setopt(easy, CURLOPT_LOW_SPEED_TIME, static_cast<long>((idleMs + 999ull) / 1000));
    curl_easy_setopt(easy, CURLOPT_XFERINFOFUNCTION, &CheckIdle);
    curl_easy_setopt(easy, CURLOPT_XFERINFODATA, &watch);
    curl_easy_setopt(easy, CURLOPT_NOPROGRESS, 0L);

    for (const auto& [name, value] : request->headers) {
        const std::string line = name + ": " + value;
        curl_slist* grown = curl_slist_append(handle.headers, line.c_str());
        if (grown == nullptr)
            return CURLE_OUT_OF_MEMORY;
        handle.headers = grown;
    }
    if (request->bodyLength != 0) {
        // The size first, so that libcurl never measures the (not terminated) body itself.
        curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE,
                         static_cast<curl_off_t>(request->bodyLength));
        curl_easy_setopt(easy, CURLOPT_POSTFIELDS, request->body);
        curl_slist* grown = curl_slist_append(handle.headers, "Content-Type: text/plain");
        if (grown == nullptr)
            return CURLE_OUT_OF_MEMORY;
        handle.headers = grown;
    }
    if (handle.headers != nullptr) {
        curl_easy_setopt(easy, CURLOPT_HTTPHEADER, handle.headers);
    }
    curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &WriteBody);
    curl_easy_setopt(easy, CURLOPT_WRITEDATA, &response->body);

    CURLcode result = PerformWithRetry(easy, response, &watch);
    long status = 0;
    for (int hop = 0; result == CURLE_OK && hop < kMaxLoopbackRedirects; ++hop) {
        curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status);
        char* location = nullptr;
        if (status < 300 || status > 399 ||
            curl_easy_getinfo(easy, CURLINFO_REDIRECT_URL, &location) != CURLE_OK ||
            location == nullptr || !IsLoopbackHttpUrl(location)) {
            break;
        }
        const std::string next = location;  // owned by the handle until the next transfer
        curl_easy_setopt(easy, CURLOPT_URL, next.c_str());
        result = PerformWithRetry(easy, response, &watch);
    }
    status = 0;
    curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status);
    response->status = status;
    return result;
}

std::string BuildPipeMessage(const AgentRequest& request) {
    std::string message;
    message.append(request.method);
    message.push_back('\0');
    message.append(request.path);
    message.push_back('\0');
    for (const auto& [name, value] : request.headers) {
        message.append(name);
        message.push_back(':');
        message.append(value);
        message.push_back('\n');
    }
    message.push_back('\0');
    if (request.body != nullptr && request.bodyLength != 0) {
        message.append(request.body, request.bodyLength);
    }
    message.push_back('\0');
    return message;
}

int SendPipeRequest(AgentRequest* request, AgentResponse* response) {
    if (!IsAgentPath(request->path))
        return -1;
    const uint32_t idleMs =
        request->idleTimeoutMs != 0 ? request->idleTimeoutMs : kAgentIdleTimeoutMs;
    const std::string message = BuildPipeMessage(*request);
    int result = -1;
    for (int attempt = 0; attempt < 2 && !IsStopped(*request); ++attempt) {
        const std::string& name = SelectPipeName(request, attempt != 0);
        Transport::ClientDispatcher dispatcher(response, name, idleMs, request->stop);
        dispatcher.Queue(message);
        result = Corvalen::NamedPipe::NamedPipeClientLoop(&dispatcher);
        if (result == 0 && dispatcher.malformed()) {
            result = -1;
        }
        if (result == 0)
            break;
    }
    return IsStopped(*request) ? -1 : result;
}

int SendAgentRequest(AgentRequest* request, AgentResponse* response) {
    if (IsStopped(*request))
        return kSendFailed;
    switch (request->transportMode) {
        case kTransportHttp:
            return SendCurlRequest(request, response) == CURLE_OK ? kSendDelivered : kSendFailed;
        case kTransportPipe:
            return SendPipeRequest(request, response) == 0 ? kSendDelivered : kSendFailed;
        case kTransportHttpFirst:
            if (SendCurlRequest(request, response) == CURLE_OK)
                return kSendDelivered;
            if (IsStopped(*request))
                return kSendFailed;
            return SendPipeRequest(request, response) == 0 ? kSendDelivered : kSendFailed;
        case kTransportPipeFirst:
            if (SendPipeRequest(request, response) == 0)
                return kSendDelivered;
            if (IsStopped(*request))
                return kSendFailed;
            return SendCurlRequest(request, response) == CURLE_OK ? kSendDelivered : kSendFailed;
        default:
            return kSendUnknownMode;
    }
}

}  // namespace Agent
