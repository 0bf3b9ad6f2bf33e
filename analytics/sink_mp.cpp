/*
 * Collects the fields of one hit, checks that the required ones are there and posts them as a
 * URL-encoded query. SetHitType and the Set overloads store values in members; numbered dimensions
 * and metrics go through WriteFieldCustom, which stores a small writer function per index.
 * Dispatch then runs Validate, has Serialize write the text and queues the send on the processor.
 * Nothing is cleared afterwards, so dispatching a sink twice sends the same data under a new hit
 * number. That number and the compiled patterns are shared by all sinks in the process.
 */
#include "analytics/sink_mp.h"

// Must stand before the include: pcre2.h uses it to map names such as pcre2_compile to the 8-bit
// library, which matches the bytes of a std::string.
#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include <atomic>
#include <limits>
#include <memory>
#include <sstream>
#include <utility>

#include "analytics/analytics_log.h"
#include "analytics/http/request_processor.h"
#include "analytics/http/url_escape.h"

namespace qva::analytics {
namespace {

constexpr char kProtocolVersion[] = "1";
// The whole number after the word: "dimension10" is index 10.
constexpr char kDimensionPattern[] = "dimension([0-9]+)";
// Neither pattern is anchored, so a search would also match inside "xmetric5". The prefix test in
// the Set overloads is what keeps such names out.
constexpr char kMetricPattern[] = "metric([0-9]+)";
// The index follows directly, as in "&cd10=". A screenview also writes "&cd=", without a number,
// so the two keys stay distinct.
constexpr char kDimensionPrefix[] = "cd";
constexpr char kMetricPrefix[] = "cm";

// fetch_add returns the value before the addition, so the first hit of the process carries 1.
std::atomic<int32_t> g_hitCounter{1};

// Only `text` is folded, so `word` must be given in lower case. The folding covers A to Z and
// doesn't depend on the locale. A text shorter than the word fails: "metr" doesn't begin with
// "metric".
bool BeginsWithNoCase(const std::string& text, const char* word) {
    size_t i = 0;
    for (; word[i] != '\0'; ++i) {
        if (i >= text.size())
            return false;
        char c = text[i];
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
        if (c != word[i])
            return false;
    }
    return true;
}

struct CodeDeleter {
    void operator()(pcre2_code* code) const { pcre2_code_free(code); }
};
struct MatchDeleter {
    void operator()(pcre2_match_data* data) const { pcre2_match_data_free(data); }
};

// Compiled once: the patterns are fixed. Null when a pattern does not compile.
const pcre2_code* Compiled(const char* pattern) {
    // Function-local statics are initialised once, even with several threads calling. The first
    // call compiles both patterns, whichever was asked for.
    static const std::unique_ptr<pcre2_code, CodeDeleter> dimension = [] {
        int error = 0;
        PCRE2_SIZE offset = 0;
        return std::unique_ptr<pcre2_code, CodeDeleter>(
            pcre2_compile(reinterpret_cast<PCRE2_SPTR>(kDimensionPattern), PCRE2_ZERO_TERMINATED,
                          PCRE2_CASELESS, &error, &offset, nullptr));
    }();
    static const std::unique_ptr<pcre2_code, CodeDeleter> metric = [] {
        int error = 0;
        PCRE2_SIZE offset = 0;
        return std::unique_ptr<pcre2_code, CodeDeleter>(
            pcre2_compile(reinterpret_cast<PCRE2_SPTR>(kMetricPattern), PCRE2_ZERO_TERMINATED,
                          PCRE2_CASELESS, &error, &offset, nullptr));
    }();
    // Compares addresses and not text: the caller has to pass kDimensionPattern itself, and any
    // other pointer selects the metric pattern.
    return pattern == kDimensionPattern ? dimension.get() : metric.get();
}

// The index the pattern finds in `name`: its captured digits as one number; 0 when it does not
// match or the number is 0 or does not fit.
int32_t CustomIndex(const char* pattern, const std::string& name) {
    const pcre2_code* code = Compiled(pattern);
    if (code == nullptr)
        return 0;
    std::unique_ptr<pcre2_match_data, MatchDeleter> match(
        pcre2_match_data_create_from_pattern(code, nullptr));
    if (!match)
        return 0;
    const int matched = pcre2_match(code, reinterpret_cast<PCRE2_SPTR>(name.data()), name.size(), 0,
                                    0, match.get(), nullptr);
    // pcre2_match returns one more than the highest group captured, or a negative code when
    // nothing matches. A result of 2 means that the digits of group 1 are there; "dimension" alone
    // gives a negative one.
    if (matched < 2)
        return 0;
    // Slots 2 and 3 hold the start and end offsets of group 1. For "dimension10" they are 9 and
    // 11, so the loop reads '1' and '0' and yields 10.
    const PCRE2_SIZE* ovector = pcre2_get_ovector_pointer(match.get());
    int64_t index = 0;
    for (PCRE2_SIZE at = ovector[2]; at < ovector[3]; ++at) {
        index = index * 10 + (name[at] - '0');
        // Tested after each digit, so `index` is at most 2147483647 before the next step and ten
        // times that plus 9 fits in 64 bits. "dimension99999999999" is given up at its tenth
        // digit, however many follow.
        if (index > std::numeric_limits<int32_t>::max())
            return 0;
    }
    return static_cast<int32_t>(index);
}

}  // namespace

SinkMP::SinkMP(const std::string& trackingId, const std::string& host,
               const std::string& applicationName, const std::string& collectUrl)
    : protocolVersion_(kProtocolVersion),
      trackingId_(trackingId),
      applicationName_(applicationName),
      host_(host),
      collectUrl_(collectUrl) {}

void SinkMP::SetHitType(const std::string& name) {
    if (name == "pageview") {
        hitType_ = kHitPageview;
    } else if (name == "event") {
        hitType_ = kHitEvent;
    } else if (name == "screenview") {
        hitType_ = kHitScreenview;
    }
}

// The number is turned into text here and needs no escaping, as it holds just digits and perhaps a
// minus sign. Other names are ignored without a log line.
void SinkMP::Set(const IntField& field) {
    if (field.name == "value") {
        value_ = field.value;
    } else if (BeginsWithNoCase(field.name, "metric")) {
        WriteFieldCustom(kMetricPattern, kMetricPrefix, "metric", metrics_, field.name,
                         std::to_string(field.value));
    }
}

void SinkMP::Set(const BoolField& field) {
    if (BeginsWithNoCase(field.name, "dimension"))
        WriteFieldCustom(kDimensionPattern, kDimensionPrefix, "dimension", dimensions_, field.name,
                         field.value ? "1" : "0");
}

// Exact names overwrite what was set before, while a dimension keeps its first value. The plain
// members hold the raw text and are escaped by Serialize; a dimension is escaped here because its
// writer puts the stored text out as it is.
void SinkMP::Set(const StringField& field) {
    const std::string& name = field.name;
    if (name == "pageview") {
        page_ = field.value;
    } else if (name == "title") {
        title_ = field.value;
    } else if (name == "category") {
        category_ = field.value;
    } else if (name == "action") {
        action_ = field.value;
    } else if (name == "label") {
        label_ = field.value;
    } else if (name == "screen") {
        screenName_ = field.value;
    } else if (BeginsWithNoCase(name, "dimension")) {
        WriteFieldCustom(kDimensionPattern, kDimensionPrefix, "dimension", dimensions_, name,
                         UrlEscape(field.value));
    } else if (name == "user_agent_override") {
        userAgentOverride_ = field.value;
    }
}

void SinkMP::Set(const SessionInfo& info) {
    userLanguage_ = info.locale;
    applicationVersion_ = info.version;
    clientId_ = info.uuid;
    // An account id of 0 leaves userId_ alone. On a new sink that is the empty string, and
    // Serialize then leaves out "&uid=".
    if (info.ostv_account_id != 0)
        userId_ = std::to_string(info.ostv_account_id);
    region_ = info.region;
}

void SinkMP::WriteFieldCustom(const char* pattern, const char* prefix, const char* kind,
                              CustomMap& map, const std::string& name, const std::string& value) {
    const int32_t index = CustomIndex(pattern, name);
    if (index == 0)
        return;
    // emplace alone would also keep the first value, but silently. The lookup makes it possible to
    // log the clash.
    const auto existing = map.find(index);
    if (existing != map.end()) {
        std::ostringstream text;
        // The map holds writers and not values, so the old one is run to get its text. The log
        // therefore shows the query form, such as "&cd3=first".
        existing->second(text);
        OSTV_LOG(MeasurementProtocolLog(), ostv::log::LEVEL_WARNING)
            << "A value is already set for " << kind << " at index " << index
            << ", keeping existing value. existing_value=" << text.str();
        return;
    }
    // Everything is captured by value because the writer stays in the map after the arguments are
    // gone.
    map.emplace(index, [prefix = std::string(prefix), index, value](std::ostream& stream) {
        stream << '&' << prefix << index << '=' << value;
    });
}

// Reports the first failure, header before hit. A sink that has had no session thus names the
// missing application version, although the client id is missing as well. Label, value and title
// are optional and aren't tested.
std::string SinkMP::Validate() const {
    if (hitType_ == kHitNone)
        return "Pre-dispatch validation failed: no protocol has not been specified.";
    if (applicationName_.empty())
        return "Pre-dispatch validation failed: [Header] missing application name";
    if (applicationVersion_.empty())
        return "Pre-dispatch validation failed: [Header] missing application version";
    if (protocolVersion_ != kProtocolVersion) {
        return "Pre-dispatch validation failed: [Header] protocol version invalid or "
               "unspecified. protocol_version=" +
               protocolVersion_;
    }
    if (trackingId_.empty())
        return "Pre-dispatch validation failed: [Header] missing tracking id";
    if (clientId_.empty())
        return "Pre-dispatch validation failed: [Header] missing client id";
    switch (hitType_) {
        case kHitEvent:
            if (category_.empty())
                return "Pre-dispatch validation failed: [Event] missing category";
            if (action_.empty())
                return "Pre-dispatch validation failed: [Event] missing action";
            break;
        case kHitPageview:
            if (host_.empty())
                return "Pre-dispatch validation failed: [Pageview] missing host";
            if (page_.empty())
                return "Pre-dispatch validation failed: [Pageview] missing page";
            // Serialize puts the region in front of the host, so "us" and "HOST" give "us.HOST".
            // Without a region the host name would start with a dot.
            if (region_.empty())
                return "Pre-dispatch validation failed: [Pageview] missing region";
            break;
        case kHitScreenview:
            if (screenName_.empty())
                return "Pre-dispatch validation failed: [Screenview] missing screen";
            break;
        default:
            break;
    }
    return {};
}

bool SinkMP::IsValid() const {
    return Validate().empty();
}

void SinkMP::Dispatch(RequestProcessor* processor) {
    // Comes before validation, so a sink that is off or has no URL drops even an incomplete hit
    // without a warning.
    if (!options_.enabled || collectUrl_.empty() || processor == nullptr)
        return;
    const std::string failure = Validate();
    if (!failure.empty()) {
        OSTV_LOG(MeasurementProtocolLog(), ostv::log::LEVEL_WARNING) << failure;
        return;
    }
    std::shared_ptr<http::Request> request =
        processor->CreateRequest(collectUrl_, HttpMethod::kPost);
    if (!options_.verbose)
        request->Prepare();
    std::ostringstream body;
    // Runs after validation, so a rejected hit uses up no hit number.
    Serialize(body);
    const std::string text = body.str();
    request->SetBody(text.data(), static_cast<uint32_t>(text.size()));

    http::ResponseCallback callback;
    if (options_.logResponses) {
        // The URL is copied into the callback, which therefore needs nothing from the sink when
        // the response arrives.
        callback = [url = collectUrl_](const std::shared_ptr<const http::Response>& response) {
            OSTV_LOG(MeasurementProtocolLog(), ostv::log::LEVEL_DEBUG)
                << "Analytics response received. result_code="
                << static_cast<uint32_t>(response->GetResultCode()) << ", url=" << url;
        };
    }
    // The task owns its copies of the request pointer and the callback, so the request lives at
    // least as long as the task and the sink may go first. An empty callback is passed when
    // responses aren't logged.
    processor->Post([request, callback] { request->Send(callback); });
}

void SinkMP::Serialize(std::ostream& stream) {
    stream << "v=" << protocolVersion_ << "&tid=" << trackingId_ << "&cid=" << clientId_
           << "&z=" << g_hitCounter.fetch_add(1) << "&an=" << UrlEscape(applicationName_)
           << "&av=" << UrlEscape(applicationVersion_) << "&ul=" << UrlEscape(userLanguage_);
    if (!userAgentOverride_.empty())
        stream << "&ua=" << UrlEscape(userAgentOverride_);
    if (!userId_.empty())
        stream << "&uid=" << UrlEscape(userId_);
    // Each writer begins with its own '&', so an empty map adds nothing. The map is ordered by
    // number, which puts index 2 before 10.
    for (const auto& entry : dimensions_)
        entry.second(stream);
    for (const auto& entry : metrics_)
        entry.second(stream);
    switch (hitType_) {
        case kHitEvent:
            stream << "&t=event&ec=" << UrlEscape(category_) << "&ea=" << UrlEscape(action_);
            if (!label_.empty())
                stream << "&el=" << UrlEscape(label_);
            // -1 stands for no value, whether left at the default or set explicitly; 0 is a real
            // value and is written as "&ev=0".
            if (value_ != -1)
                stream << "&ev=" << value_;
            break;
        case kHitPageview:
            stream << "&t=pageview&dh=" << UrlEscape(region_) << '.' << host_
                   << "&dp=" << UrlEscape(page_);
            if (!title_.empty())
                stream << "&dt=" << UrlEscape(title_);
            break;
        case kHitScreenview:
            stream << "&t=screenview&cd=" << UrlEscape(screenName_);
            break;
        default:
            break;
    }
}

int32_t SinkMP::NextHitNumberForTesting() {
    // Reads without advancing. The next Serialize gets this number unless another sink serialises
    // in between.
    return g_hitCounter.load();
}

}  // namespace qva::analytics
