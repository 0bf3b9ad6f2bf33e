/*
 * Turns a hit type into a message sink by looking up a factory in a shared registry, then hands
 * the event's fields and its dispatch to that sink. The registry is filled once per URL by the
 * function at the end, and SetHitType must run before the fields are set, since it replaces the
 * sink that collects them.
 */
#include "analytics/sink_bi.h"

#include <utility>

#include "analytics/Protocol/bootstrappererror.pb.h"
#include "analytics/Protocol/bootstrappersession.pb.h"
#include "analytics/Protocol/installreport.pb.h"
#include "analytics/Protocol/selfPatch.pb.h"
#include "analytics/Protocol/session_generate.pb.h"
#include "analytics/protobuf_sink.h"

namespace qva::analytics {
namespace {

template <typename T>
SinkFactory MessageFactory(const std::string& url) {
    // The URL is captured by value, because the factory stays in the registry after the caller's
    // string may be gone.
    return [url]() -> std::shared_ptr<Sink> { return std::make_shared<ProtobufSink<T>>(url); };
}

}  // namespace

SinkBI::SinkBI(std::shared_ptr<const SinkRegistry> registry) : registry_(std::move(registry)) {}

void SinkBI::SetHitType(const std::string& name) {
    std::shared_ptr<Sink> chosen;
    if (registry_) {
        const auto found = registry_->find(name);
        if (found != registry_->end())
            chosen = found->second();
    }
    // Assigned even when nothing was found; otherwise an unknown name would leave later fields
    // going into the previous event's message.
    current_ = std::move(chosen);
    if (current_)
        current_->SetOptions(options_);
}

void SinkBI::Dispatch(RequestProcessor* processor) {
    if (options_.enabled && current_)
        current_->Dispatch(processor);
}

void InitializeProtobufSinkRegistry(const std::string& url,
                                    const std::shared_ptr<SinkRegistry>& registry) {
    if (!registry)
        return;
    RegisterSinkFactory(*registry, "BootstrapperSelfPatch",
                        MessageFactory<OSTV::BI::BootstrapperSelfPatch>(url));
    RegisterSinkFactory(*registry, "BootstrapperInstallReport",
                        MessageFactory<OSTV::BI::BootstrapperInstallReport>(url));
    RegisterSinkFactory(*registry, "BootstrapperSession",
                        MessageFactory<OSTV::BI::BootstrapperSession>(url));
    RegisterSinkFactory(*registry, "BootstrapperError",
                        MessageFactory<OSTV::BI::BootstrapperError>(url));
    RegisterSinkFactory(*registry, "SessionGenerate",
                        MessageFactory<OSTV::BI::SessionGenerate>(url));
}

}  // namespace qva::analytics
