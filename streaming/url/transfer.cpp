#include "streaming/url/transfer.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <mutex>
#include <string_view>
#include <utility>
#include <vector>

#include "core/string/ascii.h"

namespace Corvalen::URL::Internal {
namespace {

constexpr uint32_t kDefaultTimeoutMs = 60000;
constexpr long kMaxRedirects = 16;
// Loopback peers (the update agent, the tests' stand-ins) are never reached through a proxy.
constexpr const char* kNeverProxied = "127.0.0.1,localhost,::1";

void LockShared(CURL*, curl_lock_data data, curl_lock_access, void* user) {
    static_cast<std::mutex*>(user)[data].lock();
}

void UnlockShared(CURL*, curl_lock_data data, void* user) {
    static_cast<std::mutex*>(user)[data].unlock();
}

// RFC 9110 token characters: what a method and a header name may hold.
bool IsToken(std::string_view text) {
    if (text.empty())
        return false;
    for (const char c : text) {
        const auto b = static_cast<unsigned char>(c);
        if (b <= 0x20 || b >= 0x7f)
            return false;
        if (std::strchr("\"(),/:;<=>?@[\\]{}", c) != nullptr)
            return false;
    }
    return true;
}

// A header value must not end the header line early (CR, LF) or cut it (NUL).
bool IsSafeHeaderValue(std::string_view text) {
    return text.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos;
}

std::string_view Trim(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t'))
        text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r' ||
                             text.back() == '\n')) {
        text.remove_suffix(1);
    }
    return text;
}

// Request headers in the order they were set; setting a name again replaces its value.
class HeaderList {
public:
    void Set(std::string_view name, std::string_view value) {
        for (auto& entry : entries_) {
            if (Corvalen::String::Ascii::EqualNoCase(entry.first, name)) {
                entry.second = value;
                return;
            }
        }
        entries_.emplace_back(name, value);
    }
    bool Has(std::string_view name) const {
        for (const auto& entry : entries_) {
            if (Corvalen::String::Ascii::EqualNoCase(entry.first, name))
                return true;
        }
        return false;
    }
    // curl's forms: "Name: value"; "Name;" sends an empty value; "Name:" keeps curl from
    // sending a header of its own. Entries that could split the request are left out.
    curl_slist* ToCurl(const std::vector<std::string>& suppressed) const {
        curl_slist* list = nullptr;
        auto add = [&list](const std::string& line) {
            curl_slist* grown = curl_slist_append(list, line.c_str());
            if (grown != nullptr)
                list = grown;
        };
        for (const auto& [name, value] : entries_) {
            if (!IsToken(name) || !IsSafeHeaderValue(value))
                continue;
            add(value.empty() ? name + ";" : name + ": " + value);
        }
        for (const std::string& name : suppressed) {
            if (!Has(name))
                add(name + ":");
        }
        return list;
    }

private:
    std::vector<std::pair<std::string, std::string>> entries_;
};

std::string NoProxyList() {
    const char* fromEnvironment = std::getenv("no_proxy");
    if (fromEnvironment == nullptr || *fromEnvironment == '\0') {
        fromEnvironment = std::getenv("NO_PROXY");
    }
    std::string list = kNeverProxied;
    if (fromEnvironment != nullptr && *fromEnvironment != '\0') {
        list += ",";
        list += fromEnvironment;
    }
    return list;
}

bool IsTransportError(CURLcode code) {
    switch (code) {
        case CURLE_OUT_OF_MEMORY:
        case CURLE_FAILED_INIT:
        case CURLE_BAD_FUNCTION_ARGUMENT:
        case CURLE_NOT_BUILT_IN:
        case CURLE_UNKNOWN_OPTION:
            return false;
        default:
            return true;
    }
}

// 3xx statuses that curl follows when the response names a Location.
bool IsFollowedRedirect(long status) {
    switch (status) {
        case 300:
        case 301:
        case 302:
        case 303:
        case 307:
        case 308:
            return true;
        default:
            return false;
    }
}

}  // namespace

void InitializeCurl() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

CURLSH* CookieShare() {
    // Made once and never freed: transfers on any thread may use it until the process ends.
    static CURLSH* share = [] {
        InitializeCurl();
        CURLSH* made = curl_share_init();
        if (made == nullptr)
            return made;
        auto* locks = new std::mutex[CURL_LOCK_DATA_LAST];
        curl_share_setopt(made, CURLSHOPT_LOCKFUNC, &LockShared);
        curl_share_setopt(made, CURLSHOPT_UNLOCKFUNC, &UnlockShared);
        curl_share_setopt(made, CURLSHOPT_USERDATA, locks);
        curl_share_setopt(made, CURLSHOPT_SHARE, CURL_LOCK_DATA_COOKIE);
        return made;
    }();
    return share;
}

std::string Transfer::EscapeUrl(const char* text) {
    static const char kHex[] = "0123456789ABCDEF";
    std::string escaped;
    for (const char* p = text; *p != '\0'; ++p) {
        const auto b = static_cast<unsigned char>(*p);
        if (b <= 0x20 || b >= 0x7f || std::strchr("\"<>\\^`{|}", *p) != nullptr) {
            escaped += '%';
            escaped += kHex[b >> 4];
            escaped += kHex[b & 15];
        } else {
            escaped += *p;
        }
    }
    return escaped;
}

std::unique_ptr<Transfer> Transfer::Build(const char* url, DownloadCallback* callback) {
    if (url == nullptr || callback == nullptr)
        return nullptr;
    InitializeCurl();
    std::unique_ptr<Transfer> transfer(new Transfer());
    transfer->callback_ = callback;

    transfer->url_ = curl_url();
    if (transfer->url_ == nullptr)
        return nullptr;
    const std::string escaped = EscapeUrl(url);
    if (curl_url_set(transfer->url_, CURLUPART_URL, escaped.c_str(), 0) != CURLUE_OK) {
        return nullptr;
    }
    transfer->easy_ = curl_easy_init();
    if (transfer->easy_ == nullptr)
        return nullptr;
    CURL* easy = transfer->easy_;

    curl_easy_setopt(easy, CURLOPT_CURLU, transfer->url_);
    curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(easy, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(easy, CURLOPT_MAXREDIRS, kMaxRedirects);
    curl_easy_setopt(easy, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
    const std::string noProxy = NoProxyList();  // copied by curl
    curl_easy_setopt(easy, CURLOPT_NOPROXY, noProxy.c_str());
    curl_easy_setopt(easy, CURLOPT_PRIVATE, transfer.get());
    curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, &Transfer::HeaderThunk);
    curl_easy_setopt(easy, CURLOPT_HEADERDATA, transfer.get());
    curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &Transfer::WriteThunk);
    curl_easy_setopt(easy, CURLOPT_WRITEDATA, transfer.get());

    // An idle time-out: connecting may take that long, and the transfer ends once it has moved
    // less than one byte a second for that long.
    uint32_t timeoutMs = callback->GetTimeout();
    if (timeoutMs == 0)
        timeoutMs = kDefaultTimeoutMs;
    curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(timeoutMs));
    curl_easy_setopt(easy, CURLOPT_LOW_SPEED_LIMIT, 1L);
    curl_easy_setopt(easy, CURLOPT_LOW_SPEED_TIME, static_cast<long>((timeoutMs + 999ull) / 1000));
    // curl's speed is an average over several seconds, so a few bytes and then silence would
    // keep a transfer alive for seconds beyond the limit; the progress check counts the idle
    // time itself (curl calls it at least once a second).
    transfer->idleLimit_ = std::chrono::milliseconds(timeoutMs);
    curl_easy_setopt(easy, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(easy, CURLOPT_XFERINFOFUNCTION, &Transfer::ProgressThunk);
    curl_easy_setopt(easy, CURLOPT_XFERINFODATA, transfer.get());

    HeaderList headers;
    std::vector<std::string> suppressed = {"Expect"};

    const char* methodText = callback->GetMethod();
    const std::string method = methodText != nullptr ? methodText : "";
    if (!method.empty() && !IsToken(method))
        return nullptr;
    const bool sendsFields = method == "POST" || method == "PUT";
    if (method.empty() || method == "GET") {
        curl_easy_setopt(easy, CURLOPT_HTTPGET, 1L);
    } else if (method == "HEAD") {
        curl_easy_setopt(easy, CURLOPT_NOBODY, 1L);
    } else if (method == "POST") {
        curl_easy_setopt(easy, CURLOPT_POST, 1L);
    } else {
        curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, method.c_str());  // copied by curl
    }
    const char* postData = callback->GetPostData();
    if (postData != nullptr && sendsFields) {
        transfer->postBody_ = postData;
        transfer->postBody_ += "\r\n";
        const char* contentType = callback->GetContentType();
        headers.Set("Content-type", contentType != nullptr ? contentType : "text/html");
    }
    if (sendsFields && (postData != nullptr || method == "POST")) {
        curl_easy_setopt(easy, CURLOPT_POSTFIELDS, transfer->postBody_.c_str());
        curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE,
                         static_cast<curl_off_t>(transfer->postBody_.size()));
        suppressed.push_back("Content-Type");  // curl's own form type, when none was set
    }

    if (const char* since = callback->GetIfModifiedSince(); since != nullptr) {
        headers.Set("If-Modified-Since", since);
    }
    const ByteRange range = callback->GetRange();
    if (range.first != -1 || range.last != -1) {
        if (range.first > range.last)
            return nullptr;
        char value[64];
        std::snprintf(value, sizeof value, "bytes=%lld-%lld", static_cast<long long>(range.first),
                      static_cast<long long>(range.last));
        headers.Set("Range", value);
    }
    const Cookie cookie = callback->GetCookie();
    if (cookie.name != nullptr && cookie.value != nullptr) {
        headers.Set("Cookie", std::string(cookie.name) + "=" + cookie.value);
    }
    if (!callback->DisableCookieHandling()) {
        if (CURLSH* share = CookieShare(); share != nullptr) {
            curl_easy_setopt(easy, CURLOPT_SHARE, share);
        }
        curl_easy_setopt(easy, CURLOPT_COOKIEFILE, "");  // turns the cookie engine on
    }
    if (const char* agent = callback->GetUserAgent(); agent != nullptr) {
        headers.Set("User-Agent", agent);
    }
    if (const char* authorization = callback->GetAuthorization();
        authorization != nullptr && *authorization != '\0') {
        headers.Set("Authorization", authorization);
    }
    if (const HeaderMap* extra = callback->GetHeaders(); extra != nullptr) {
        for (const auto& [name, value] : *extra)
            headers.Set(name, value);
    }
    transfer->headerList_ = headers.ToCurl(suppressed);
    curl_easy_setopt(easy, CURLOPT_HTTPHEADER, transfer->headerList_);

    transfer->synchronous_ = callback->IsSynchronous();
    return transfer;
}

Transfer::~Transfer() {
    if (easy_ != nullptr)
        curl_easy_cleanup(easy_);
    curl_slist_free_all(headerList_);
    if (url_ != nullptr)
        curl_url_cleanup(url_);
}

size_t Transfer::HeaderThunk(char* data, size_t size, size_t count, void* self) {
    return static_cast<Transfer*>(self)->OnHeaderLine(data, size * count);
}

size_t Transfer::WriteThunk(char* data, size_t size, size_t count, void* self) {
    return static_cast<Transfer*>(self)->OnBody(data, size * count);
}

int Transfer::ProgressThunk(void* self, curl_off_t /*downloadTotal*/, curl_off_t downloaded,
                            curl_off_t /*uploadTotal*/, curl_off_t uploaded) {
    auto* transfer = static_cast<Transfer*>(self);
    // A synchronous request holds its caller's thread: another thread ends it through the
    // callback, asked here at least once a second (more often for short time-outs).
    if (transfer->synchronous_ && transfer->callback_->IsCancelled()) {
        transfer->abortResult_ = DOWNLOAD_CANCELLED;
        return 1;
    }
    return transfer->IsIdleTooLong(downloaded, uploaded) ? 1 : 0;
}

bool Transfer::IsIdleTooLong(curl_off_t downloaded, curl_off_t uploaded) {
    const auto now = std::chrono::steady_clock::now();
    if (downloaded != lastDownloaded_ || uploaded != lastUploaded_) {
        lastDownloaded_ = downloaded;
        lastUploaded_ = uploaded;
        lastActivity_ = now;
        return false;
    }
    if (now - lastActivity_ < idleLimit_)
        return false;
    idleTimedOut_ = true;
    return true;
}

size_t Transfer::OnHeaderLine(const char* data, size_t length) {
    const std::string_view line = Trim(std::string_view(data, length));
    if (line.size() >= 5 && line.substr(0, 5) == "HTTP/") {
        // A new response: the first, one after an interim or redirect response, or (never
        // expected) one after body bytes of a response taken as final.
        if (receivedData_) {
            std::fputs("ERROR: URL redirected after some data was received!\n", stderr);
        }
        if (headReported_)
            return length;  // the reported response stays the one that counts
        current_ = URLResponse{};
        currentHasLocation_ = false;
        finalSeen_ = false;
        body_.clear();
        return length;
    }
    if (finalSeen_)
        return length;  // trailers
    if (line.empty()) {
        EndOfHead();
        return completed_ ? 0 : length;  // a refused response stops the transfer
    }
    const size_t colon = line.find(':');
    if (colon == std::string_view::npos)
        return length;
    const std::string_view name = Trim(line.substr(0, colon));
    const std::string_view value = Trim(line.substr(colon + 1));
    if (Corvalen::String::Ascii::EqualNoCase(name, "Location"))
        currentHasLocation_ = true;
    current_.headers.emplace_back(std::string(name), std::string(value));
    return length;
}

void Transfer::EndOfHead() {
    long status = 0;
    curl_easy_getinfo(easy_, CURLINFO_RESPONSE_CODE, &status);
    current_.hasStatus = status > 0;
    current_.status = static_cast<int32_t>(status);
    if (status >= 100 && status < 200)
        return;  // interim; the real one follows
    if (IsFollowedRedirect(status) && currentHasLocation_)
        return;  // curl follows it
    finalSeen_ = true;
    if (synchronous_)
        return;  // reported once the whole response is in
    headReported_ = true;
    if (!HandleURLResponse(current_, callback_))
        completed_ = true;
}

size_t Transfer::OnBody(const char* data, size_t length) {
    if (!finalSeen_)
        return length;  // the body of a redirect that is followed
    if (synchronous_) {
        if (body_.size() + length > static_cast<size_t>(std::numeric_limits<int32_t>::max())) {
            bodyTooLarge_ = true;  // OnData takes the whole body with a 32-bit length
            return 0;
        }
        body_.append(data, length);
        return length;
    }
    if (completed_)
        return 0;
    receivedData_ = true;
    const bool accepted =
        callback_->OnData(reinterpret_cast<const uint8_t*>(data), static_cast<int32_t>(length));
    const bool cancelled = callback_->IsCancelled();
    if (cancelled || !accepted) {
        abortResult_ = cancelled ? DOWNLOAD_CANCELLED : DOWNLOAD_WRITE_FAILED;
        return 0;
    }
    return length;
}

void Transfer::Complete(DownloadResult result) {
    completed_ = true;
    callback_->OnComplete(result);
}

int Transfer::PollSliceMs() const {
    const auto slice = idleLimit_.count() / 10;
    return static_cast<int>(slice < 10 ? 10 : slice > 1000 ? 1000 : slice);
}

CURLcode Transfer::PerformHere() {
    // A multi handle of its own rather than curl_easy_perform, so that the loop wakes often
    // enough for a short idle time-out.
    CURLM* multi = curl_multi_init();
    if (multi == nullptr)
        return CURLE_OUT_OF_MEMORY;
    if (curl_multi_add_handle(multi, easy_) != CURLM_OK) {
        curl_multi_cleanup(multi);
        return CURLE_FAILED_INIT;
    }
    CURLcode code = CURLE_OK;
    bool done = false;
    while (!done) {
        int running = 0;
        if (curl_multi_perform(multi, &running) != CURLM_OK) {
            code = CURLE_FAILED_INIT;
            break;
        }
        int left = 0;
        while (CURLMsg* message = curl_multi_info_read(multi, &left)) {
            if (message->msg == CURLMSG_DONE && message->easy_handle == easy_) {
                code = message->data.result;
                done = true;
            }
        }
        if (!done && running == 0) {  // not expected: ended without a message
            code = CURLE_FAILED_INIT;
            break;
        }
        if (!done)
            curl_multi_poll(multi, nullptr, 0, PollSliceMs(), nullptr);
    }
    curl_multi_remove_handle(multi, easy_);
    curl_multi_cleanup(multi);
    return code;
}

bool Transfer::RunSynchronous() {
    const CURLcode code = PerformHere();
    bool delivered = false;
    if (code != CURLE_OK) {
        if (bodyTooLarge_) {
            Complete(DOWNLOAD_FAILED);
        } else if (abortResult_) {
            Complete(*abortResult_);
        } else {
            Complete(IsTransportError(code) ? DOWNLOAD_NO_CONNECTION : DOWNLOAD_FAILED);
        }
    } else if (!HandleURLResponse(current_, callback_)) {
        completed_ = true;
    } else {
        static const uint8_t kEmpty[1] = {0};
        const uint8_t* bytes =
            body_.empty() ? kEmpty : reinterpret_cast<const uint8_t*>(body_.data());
        if (callback_->OnData(bytes, static_cast<int32_t>(body_.size()))) {
            Complete(DOWNLOAD_OK);
            delivered = true;
        } else {
            Complete(DOWNLOAD_WRITE_FAILED);
        }
    }
    callback_->Wait();
    return delivered;
}

DownloadResult Transfer::MapAsynchronousError(CURLcode code) {
    switch (code) {
        case CURLE_OK:
            return DOWNLOAD_OK;
        case CURLE_OPERATION_TIMEDOUT:
            return DOWNLOAD_TIMED_OUT;
        case CURLE_COULDNT_RESOLVE_HOST:
        case CURLE_COULDNT_RESOLVE_PROXY:
            return DOWNLOAD_HOST_NOT_FOUND;
        case CURLE_COULDNT_CONNECT:
        case CURLE_SEND_ERROR:
        case CURLE_RECV_ERROR:
        case CURLE_GOT_NOTHING:
        case CURLE_PARTIAL_FILE:
            return DOWNLOAD_NO_CONNECTION;
        default:
            return DOWNLOAD_FAILED;
    }
}

void Transfer::FinishAsynchronous(CURLcode code) {
    if (completed_)
        return;
    if (abortResult_) {
        Complete(*abortResult_);
        return;
    }
    if (code != CURLE_OK) {
        Complete(MapAsynchronousError(idleTimedOut_ ? CURLE_OPERATION_TIMEDOUT : code));
        return;
    }
    if (!headReported_) {
        // The transfer ended without a head taken as final (a redirect curl did not follow).
        headReported_ = true;
        if (!HandleURLResponse(current_, callback_)) {
            completed_ = true;
            return;
        }
    }
    Complete(DOWNLOAD_OK);
}

void Transfer::Cancel() {
    if (!completed_)
        Complete(DOWNLOAD_CANCELLED);
}

}  // namespace Corvalen::URL::Internal
