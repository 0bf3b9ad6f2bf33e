// SinkMP: the sink of type "GA". It turns one event into one hit of the measurement protocol
// (version 1), a query text sent as the body of a POST to the collection URL.
//
// Hit types "pageview", "event" and "screenview" (exact names; any other leaves the type as it
// was). Fields:
// - int "value": the event's value (-1: none); an int whose name begins with "metric" (any
//   case): a custom metric;
// - bool whose name begins with "dimension" (any case): a custom dimension "1" or "0";
// - string "pageview", "title", "category", "action", "label", "screen"; a name beginning with
//   "dimension" (any case): a custom dimension of the escaped value; "user_agent_override";
// - the session: user language (locale), application version, client id (uuid), user id (the
//   account id when not 0) and the document region.
// A custom dimension's or metric's index is the whole number after "dimension" or "metric"
// ("dimension10" is index 10); 0, a missing number or one beyond 32 bits is ignored, and the
// first value set for an index is kept (a second logs a warning on "Analytics_MP").
//
// Dispatch validates the hit (a failure logs a warning on "Analytics_MP" and drops it) and posts
// it. The locale and the region are escaped in the query like every other text taken from
// outside the program. An empty collection URL (the endpoint not configured) sends nothing,
// like a disabled sink.
//
// Threads: a sink belongs to the reporting thread; the hit counter ("&z=") is shared by the
// process and advanced atomically.
#pragma once

#include <cstdint>
#include <functional>
#include <iosfwd>
#include <map>
#include <string>

#include "analytics/sink.h"

namespace qva::analytics {

inline constexpr char kDefaultTrackingId[] = "UA-31415926-5";
inline constexpr char kMeasurementApplicationName[] = "/APP/bootstrapper";

class SinkMP : public Sink {
public:
    enum HitType : int32_t { kHitNone = 0, kHitEvent = 1, kHitPageview = 2, kHitScreenview = 3 };

    SinkMP(const std::string& trackingId, const std::string& host,
           const std::string& applicationName, const std::string& collectUrl);

    using Sink::Set;
    void SetOptions(const SinkOptions& options) override { options_ = options; }
    void SetHitType(const std::string& name) override;
    void Set(const IntField& field) override;
    void Set(const BoolField& field) override;
    void Set(const StringField& field) override;
    void Set(const SessionInfo& info) override;
    void Dispatch(RequestProcessor* processor) override;

    // Writes the query text; each call advances the hit counter.
    void Serialize(std::ostream& stream);
    // The header test and the hit test of Dispatch, without logging, without the enabled test;
    // hit type none is not valid.
    bool IsValid() const;

    // The next value of the hit counter; for tests.
    static int32_t NextHitNumberForTesting();

private:
    using Writer = std::function<void(std::ostream&)>;
    using CustomMap = std::map<int32_t, Writer>;

    // The failure message of the header and hit tests; empty when the hit is valid.
    std::string Validate() const;
    // Stores a custom dimension or metric under the index `pattern` finds in `name`.
    void WriteFieldCustom(const char* pattern, const char* prefix, const char* kind, CustomMap& map,
                          const std::string& name, const std::string& value);

    SinkOptions options_;
    int32_t hitType_ = kHitNone;
    // The hit header.
    std::string protocolVersion_;
    std::string trackingId_;
    std::string clientId_;
    std::string userLanguage_;
    std::string applicationName_;
    std::string applicationVersion_;
    std::string unusedHeader1_;  // nothing sets or reads these two
    std::string unusedHeader2_;
    std::string userId_;
    std::string userAgentOverride_;
    // The event.
    std::string category_;
    std::string action_;
    std::string label_;
    int32_t value_ = -1;
    // The pageview.
    std::string host_;
    std::string page_;
    std::string region_;
    std::string title_;
    std::string screenName_;
    CustomMap dimensions_;
    CustomMap metrics_;

    std::string collectUrl_;
};

}  // namespace qva::analytics
