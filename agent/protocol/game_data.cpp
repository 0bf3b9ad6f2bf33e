/*
 * Keeps a product's record and form answer behind one mutex and swaps the pointers instead of
 * copying the data. A reader gets a counted reference, so its record stays alive after a later
 * swap. The flag setters change the held record in place, which its other holders see too.
 */
#include "agent/protocol/game_data.h"

#include <utility>

namespace Agent {

RequestKey MakeGameDataKey(const std::string& uid) {
    return MakeRequestKey("game data " + uid);
}

GameData::GameData(const std::string& uid)
    : key_(MakeGameDataKey(uid)),
      server_(MakeScoped<ServerData>()),
      answer_(MakeScoped<LocalRequestInfo>()) {}

Scoped<ServerData> GameData::GetServerData() const {
    std::lock_guard<std::mutex> hold(mutex_);
    return server_;
}

bool GameData::SetServerData(const Scoped<ServerData>& record) {
    if (!record)
        return false;
    std::lock_guard<std::mutex> hold(mutex_);
    const bool differs = !(static_cast<const ServerDataValues&>(*record) ==
                           static_cast<const ServerDataValues&>(*server_));
    if (differs)
        server_ = record;
    // After a swap this marks the caller's own record, since the pointer is shared and no copy is
    // made.
    server_->filled = true;
    return differs;
}

void GameData::ReplaceServerData(const Scoped<ServerData>& record) {
    if (!record)
        return;
    std::lock_guard<std::mutex> hold(mutex_);
    server_ = record;
}

bool GameData::SetInstalled(bool installed) {
    // GetServerData locks the mutex itself, so it must not be held here: std::mutex cannot be
    // locked twice by one thread.
    Scoped<ServerData> record = GetServerData();
    if (record->installed == installed)
        return false;
    record->installed = installed;
    return true;
}

bool GameData::SetPlayable(bool playable) {
    Scoped<ServerData> record = GetServerData();
    if (record->playable == playable)
        return false;
    record->playable = playable;
    return true;
}

Scoped<LocalRequestInfo> GameData::GetLocalRequest() const {
    std::lock_guard<std::mutex> hold(mutex_);
    return answer_;
}

void GameData::SetLocalRequest(const Scoped<LocalRequestInfo>& answer) {
    Scoped<LocalRequestInfo> next = answer ? answer : MakeScoped<LocalRequestInfo>();
    std::lock_guard<std::mutex> hold(mutex_);
    answer_ = std::move(next);
}

}  // namespace Agent
