// SinkBI: the sink of type "BI". For each event it picks one message sink by the event's hit
// type (a message name: "BootstrapperSession", "BootstrapperInstallReport", "BootstrapperError",
// "BootstrapperSelfPatch", "SessionGenerate") from the shared business-intelligence registry and
// passes every field on to it; it sends at most one message per dispatch, and only while its
// own enabled flag is set.
//
// Each SetHitType starts a fresh message (also for the name given before); a name the registry
// does not hold leaves no message sink, so the fields set afterwards and the dispatch are
// dropped, without a message. Options given later change SinkBI's own enabled test, and reach
// the message sink chosen by the next SetHitType.
//
// Threads: a sink belongs to the reporting thread; the registry is only read.
#pragma once

#include <memory>
#include <string>

#include "analytics/sink_registry.h"

namespace qva::analytics {

class SinkBI : public Sink {
public:
    explicit SinkBI(std::shared_ptr<const SinkRegistry> registry);

    using Sink::Set;
    void SetOptions(const SinkOptions& options) override { options_ = options; }
    void SetHitType(const std::string& name) override;
    void Set(const IntField& field) override { Forward(field); }
    void Set(const Int64Field& field) override { Forward(field); }
    void Set(const FloatField& field) override { Forward(field); }
    void Set(const TimestampField& field) override { Forward(field); }
    void Set(const UInt32Field& field) override { Forward(field); }
    void Set(const DoubleField& field) override { Forward(field); }
    void Set(const BoolField& field) override { Forward(field); }
    void Set(const StringField& field) override { Forward(field); }
    void Set(const CustomVariablesField&) override {}
    void Set(const SessionInfo& info) override { Forward(info); }
    void Dispatch(RequestProcessor* processor) override;

    // The message sink chosen by the last hit type, or null.
    const std::shared_ptr<Sink>& current() const { return current_; }

private:
    template <typename T>
    void Forward(const T& value) {
        if (current_)
            current_->Set(value);
    }

    std::shared_ptr<Sink> current_;
    SinkOptions options_;
    std::shared_ptr<const SinkRegistry> registry_;
};

// Registers, in this order, the factories of "BootstrapperSelfPatch",
// "BootstrapperInstallReport", "BootstrapperSession", "BootstrapperError" and "SessionGenerate"
// (an entry present already is kept); each makes a new ProtobufSink of its message for `url`.
void InitializeProtobufSinkRegistry(const std::string& url,
                                    const std::shared_ptr<SinkRegistry>& registry);

}  // namespace qva::analytics
