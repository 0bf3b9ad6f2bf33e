// What analytics needs of the program above it: the user's UUID, the settings' game-map flag,
// the error-code texts and where the user's preferences are. The engine implements it and
// registers its host before it builds the analytics manager; tests register their own.
//
// Without a host: no UUID (empty), no game map, no error-code texts (an error given by its code
// is then not reported) and no preferences file (analytics count as enabled).
//
// Threads: register while no event is reported; the host is called on the reporting threads
// (the engine's and the main thread) and must allow that.
#pragma once

#include <cstdint>
#include <string>

namespace qva::analytics {

class AnalyticsHost {
public:
    virtual ~AnalyticsHost() = default;
    // The user's stored UUID, made and stored on first use.
    virtual std::string GetUserUUID() = 0;
    // Whether the settings resource has a game map.
    virtual bool UsesGameMap() = 0;
    // The code texts of an engine and an agent error code ("QXROSVBTS0000000C").
    virtual std::string FormatBootstrapperErrorCode(int32_t code) = 0;
    virtual std::string FormatAgentErrorCode(int32_t code) = 0;
    // The property list of the product family's preferences, which holds "AnalyticsEnabled";
    // empty when unknown.
    virtual std::string GetPreferencesFilePath() = 0;
};

// Registers `host` (not owned; null: none). It must outlive its registration.
void SetAnalyticsHost(AnalyticsHost* host);
AnalyticsHost* GetAnalyticsHost();

}  // namespace qva::analytics
