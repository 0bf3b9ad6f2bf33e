// The analytics manager: owner of everything analytics needs for one run. The engine's
// bootstrap creates exactly one, holds it through a shared pointer and destroys it with itself.
//
// Construction reads the user's "AnalyticsEnabled" preference (analytics_enabled.h) into the
// options every sink gets, starts the "Analytics" thread (AnalyticsEventProcessor), makes the
// facade current and registers the sink types "BI" (business-intelligence messages to
// `biSubmitUrl`) and "GA" (measurement-protocol hits to `mpCollectUrl`). An empty URL is an
// endpoint that is not configured: its sinks send nothing. Destruction clears the facade, then
// lets the thread send what is queued, within its bound (analytics_event_processor.h).
//
// Threads: construct and destroy on the thread that owns the bootstrap (the main thread),
// while no other thread reports events.
#pragma once

#include <memory>
#include <string>

#include "analytics/analytics.h"
#include "analytics/http/analytics_event_processor.h"
#include "analytics/sink_mp.h"
#include "analytics/sink_registry.h"

namespace qva::analytics {

// The port and path of the business-intelligence endpoint.
inline constexpr int kBiSubmitPort = 3724;
inline constexpr char kBiSubmitPath[] = "/submit/OSTV_APP";
inline constexpr char kMpCollectPath[] = "/collect";
// The product's web domain, the document host of measurement-protocol pageviews.
inline constexpr char kDefaultDocumentHost[] = "ostravel.com";

struct AnalyticsConfig {
    std::string biSubmitUrl;   // empty: no business-intelligence requests
    std::string mpCollectUrl;  // empty: no measurement-protocol requests
    std::string trackingId = kDefaultTrackingId;
    std::string documentHost = kDefaultDocumentHost;
    ProcessorLimits limits;
};

// "http://<host>:3724/submit/OSTV_APP"; empty for an empty host.
std::string MakeBiSubmitUrl(const std::string& host);
// "http://<host>/collect", where the host may carry a port ("127.0.0.1:3724"); empty for an
// empty host.
std::string MakeMpCollectUrl(const std::string& host);

class AnalyticsManager {
public:
    explicit AnalyticsManager(const AnalyticsConfig& config = {});
    ~AnalyticsManager();
    AnalyticsManager(const AnalyticsManager&) = delete;
    AnalyticsManager& operator=(const AnalyticsManager&) = delete;

    // Fills the business-intelligence registry and registers the "BI" factory.
    void InitializeBI();
    // Registers the "GA" factory.
    void InitializeGA();

    const SinkOptions& options() const { return options_; }
    AnalyticsEventProcessor& processor() { return *processor_; }

private:
    const AnalyticsConfig config_;
    SinkOptions options_;
    // Destroyed from the last to the first: the facade, the processor (which drains the
    // queue), the business-intelligence registry, the sink-type registry.
    SinkRegistry sinkTypes_;
    std::shared_ptr<SinkRegistry> biRegistry_;
    std::unique_ptr<AnalyticsEventProcessor> processor_;
    std::unique_ptr<Analytics> facade_;
};

}  // namespace qva::analytics
