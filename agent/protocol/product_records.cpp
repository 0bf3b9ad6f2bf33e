/*
 * Decides whether two product records hold the same reported values, by which GameData keeps its
 * record or takes over a new one.
 */
#include "agent/protocol/product_records.h"

namespace Agent {

// A field added to ServerDataValues must be added here too, or a reply changing only that field
// passes as no change. Lists compare in order, so reordered locales count as different.
bool operator==(const ServerDataValues& a, const ServerDataValues& b) {
    // `filled` is bookkeeping of the holder, not part of what the agent reported.
    return a.installed == b.installed && a.playable == b.playable &&
           a.downloadComplete == b.downloadComplete &&
           a.patchApplicationComplete == b.patchApplicationComplete &&
           a.backgroundDownloadComplete == b.backgroundDownloadComplete &&
           a.backgroundDownloadAvailable == b.backgroundDownloadAvailable &&
           a.needsRebase == b.needsRebase && a.updateMethod == b.updateMethod &&
           a.updateProgress == b.updateProgress && a.installDir == b.installDir &&
           a.reserved == b.reserved && a.localVersion == b.localVersion &&
           a.currentVersion == b.currentVersion && a.supportsMultibox == b.supportsMultibox &&
           a.selectedLocale == b.selectedLocale && a.displayLocales == b.displayLocales &&
           a.installedLocales == b.installedLocales && a.lastPlayed == b.lastPlayed;
}

}  // namespace Agent
