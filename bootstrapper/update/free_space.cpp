#include "bootstrapper/update/free_space.h"

#include "core/file/file_request.h"
#include "core/file/layer_stack.h"

namespace Bootstrapper {

std::optional<int64_t> QueryFreeSpace(const std::string& path) {
    // The file API's own call answers 0 for a failure as well; ask the layers directly so that
    // a failure stays one.
    Corvalen::File::LayerRef stack(*Corvalen::File::GetGlobalStack());
    Corvalen::File::FileRequest request{};
    request.op = Corvalen::File::FILE_OP_GET_FREE_SPACE;
    request.info = &request.infoBuffer;
    request.path = path.c_str();
    request.offset = 0;
    if (!Corvalen::File::Dispatch(&stack, &request))
        return std::nullopt;
    return request.offset;
}

}  // namespace Bootstrapper
