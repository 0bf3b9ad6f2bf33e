// The records of a version query: what is asked for and what the patch service answered.
//
// Plain values; copy them freely. Nothing here throws.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "bootstrapper/patch/four_cc.h"

namespace Bootstrapper {

// One record of a request or a reply. Records are ordered, and found, by program and then
// component; tag and version take no part in that.
struct VersionRecord {
    FourCC program;
    FourCC component;
    std::string tag;
    std::string version;
};

struct VersionRecordOrder {
    bool operator()(const VersionRecord& a, const VersionRecord& b) const {
        if (!(a.program == b.program))
            return a.program < b.program;
        return a.component < b.component;
    }
};

// Each answered record with its answer text, as the reply gave it.
using VersionAnswers = std::map<VersionRecord, std::string, VersionRecordOrder>;

// A query's outcome: the last download result of its post (0 before any) and, per answered
// record, the values of its answer.
struct VersionResults {
    int32_t status = 0;
    std::map<VersionRecord, std::vector<std::string>, VersionRecordOrder> values;
};

}  // namespace Bootstrapper
