/*
 * Wires the parts of analytics together and takes them apart again. The constructor builds the
 * processor and the facade on top of it, then fills the sink-type registry that the facade already
 * points to. Both factories capture copies of what their sinks need, so neither holds a pointer to
 * the manager.
 */
#include "analytics/analytics_manager.h"

#include "analytics/analytics_enabled.h"
#include "analytics/call_recorder.h"
#include "analytics/sink_bi.h"

namespace qva::analytics {

std::string MakeBiSubmitUrl(const std::string& host) {
    if (host.empty())
        return {};
    return "http://" + host + ":" + std::to_string(kBiSubmitPort) + kBiSubmitPath;
}

std::string MakeMpCollectUrl(const std::string& host) {
    if (host.empty())
        return {};
    return "http://" + host + kMpCollectPath;
}

AnalyticsManager::AnalyticsManager(const AnalyticsConfig& config) : config_(config) {
    RecordCall("AnalyticsManager", {});
    options_.enabled = IsAnalyticsEnabled();
    options_.verbose = false;
    options_.logResponses = false;
    biRegistry_ = std::make_shared<SinkRegistry>();
    processor_ = std::make_unique<AnalyticsEventProcessor>(config_.limits);
    // The facade gets plain addresses, so the processor must exist by now and `options_` must be
    // filled in.
    facade_ = std::make_unique<Analytics>(processor_.get(), &sinkTypes_, options_);
    InitializeBI();
    InitializeGA();
}

AnalyticsManager::~AnalyticsManager() {
    RecordCall("~AnalyticsManager", {});
    facade_.reset();
    processor_.reset();
    // Gives up only the manager's reference; the one captured by the "BI" factory still counts.
    biRegistry_.reset();
}

void AnalyticsManager::InitializeBI() {
    InitializeProtobufSinkRegistry(config_.biSubmitUrl, biRegistry_);
    std::shared_ptr<const SinkRegistry> registry = biRegistry_;
    RegisterSinkFactory(sinkTypes_, "BI", [registry]() -> std::shared_ptr<Sink> {
        return std::make_shared<SinkBI>(registry);
    });
}

void AnalyticsManager::InitializeGA() {
    const std::string trackingId = config_.trackingId;
    const std::string host = config_.documentHost;
    const std::string url = config_.mpCollectUrl;
    RegisterSinkFactory(sinkTypes_, "GA", [trackingId, host, url]() -> std::shared_ptr<Sink> {
        return std::make_shared<SinkMP>(trackingId, host, kMeasurementApplicationName, url);
    });
}

}  // namespace qva::analytics
