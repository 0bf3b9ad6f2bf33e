// The product resource of the protocol tests: the game-data message's view of a product, over a
// real GameData, keeping the jobs it is handed and counting its version checks. The messages are
// driven through the real send loop by the canned exchange (agent/testing/canned_agent.h).
#pragma once

#include <map>
#include <string>
#include <utility>
#include <vector>

#include "agent/protocol/agent_protocol.h"
#include "agent/protocol/game_data.h"
#include "agent/protocol/product_resource.h"

namespace Agent::Testing {

// A product resource as the game-data message sees it, over a real GameData.
class FakeResource : public ProductResource {
public:
    explicit FakeResource(std::string uid)
        : uid_(std::move(uid)), link_(MakeGameDataPath(uid_)), data_(MakeScoped<GameData>(uid_)) {}

    const std::string& GetUid() const override { return uid_; }
    std::string GetLink() const override { return link_; }
    Scoped<GameData> GetGameData() const override { return data_; }
    bool SetInstalled(bool installed) override { return data_->SetInstalled(installed); }
    bool SetPlayable(bool playable) override { return data_->SetPlayable(playable); }
    bool IsFirstReportPending() const override { return firstReportPending_; }
    void ClearFirstReportPending() override { firstReportPending_ = false; }
    bool CreateOperationByName(
        const Scoped<GameData>& reported,
        const std::vector<std::pair<std::string, std::string>>& jobs) override {
        bool changed = data_->SetServerData(reported->GetServerData());
        for (const auto& [name, address] : jobs) {
            std::string& held = jobs_[name];
            if (held != address) {
                held = address;
                changed = true;
            }
        }
        return changed;
    }
    void TriggerVersionCheck() override { ++versionChecks; }

    void SetLink(std::string link) { link_ = std::move(link); }
    const std::map<std::string, std::string>& Jobs() const { return jobs_; }

    int versionChecks = 0;

private:
    const std::string uid_;
    std::string link_;
    Scoped<GameData> data_;
    bool firstReportPending_ = true;
    std::map<std::string, std::string> jobs_;
};

}  // namespace Agent::Testing
