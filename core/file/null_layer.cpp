/*
 * Builds its table at compile time by putting the refusing function into every slot and then
 * overwriting the one for Shutdown, so that order matters.
 */
#include "core/file/null_layer.h"

namespace Corvalen::File {
namespace {

bool NullRefuse(LayerRef*, FileRequest*) {
    return false;
}
bool NullShutdown(LayerRef*, FileRequest*) {
    return true;
}

constexpr FileSystemOps MakeNullTable() {
    FileSystemOps ops{};
    for (auto& slot : ops.slots)
        slot = &NullRefuse;
    ops.slots[SlotOfOp(FILE_OP_SHUTDOWN)] = &NullShutdown;
    return ops;
}

}  // namespace
}  // namespace Corvalen::File

constinit const Corvalen::File::FileSystemOps FileStack_Null = Corvalen::File::MakeNullTable();
