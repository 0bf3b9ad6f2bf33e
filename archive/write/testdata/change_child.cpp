// The child process of the tests of interrupted changes: runs the change scenario on an archive
// under the fault layer (change_scenario_test_support.h, fault_layer_test_support.h).
//
//   archive_change_child <archive> <at>
//
// With <at> 0 the changes are only counted: the child prints the count and the changes, one a
// line ("<op> <offset> <count> <path>"), and exits 0 when the scenario succeeded. With <at> above
// 0 the child kills itself with SIGKILL at that change (after writing half of it).
#include <cstdio>
#include <cstdlib>
#include <string>

#include "archive/write/change_scenario_test_support.h"
#include "archive/write/fault_layer_test_support.h"

int main(int argc, char** argv) {
    using Corvalen::Kovex::testing::ScopedFaultLayer;
    if (argc != 3)
        return 2;
    const std::string path = argv[1];
    const long long at = std::atoll(argv[2]);
    ScopedFaultLayer layer(
        path, at > 0 ? ScopedFaultLayer::Action::kKill : ScopedFaultLayer::Action::kCount, at);
    const bool changed = Corvalen::Kovex::testing::RunChangeScenario(path);
    std::printf("%lld\n", static_cast<long long>(layer.count()));
    for (const ScopedFaultLayer::Change& change : layer.changes())
        std::printf("%llu %lld %d %s\n", static_cast<unsigned long long>(change.op),
                    static_cast<long long>(change.offset), change.count, change.path.c_str());
    return changed ? 0 : 1;
}
