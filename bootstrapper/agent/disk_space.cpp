#include "bootstrapper/agent/disk_space.h"

#include "core/file/file_api.h"
#include "core/file/file_request.h"
#include "core/file/layer_stack.h"

namespace Bootstrapper {

std::optional<int64_t> MeasureFreeSpace(const std::string& path) {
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

int64_t GetAvailableDiskSpace(const std::string& path) {
    std::string folder = path;
    while (!folder.empty() && !Corvalen::File::IsDirectory(folder.c_str())) {
        const size_t separator = folder.find_last_of("/\\");
        folder = separator == std::string::npos ? std::string() : folder.substr(0, separator + 1);
        // One trailing separator goes, so that the next pass tests the folder itself.
        if (!folder.empty() && (folder.back() == '/' || folder.back() == '\\'))
            folder.pop_back();
    }
    if (folder.empty() || (folder.back() != '/' && folder.back() != '\\'))
        folder += '/';
    const std::optional<int64_t> free = MeasureFreeSpace(folder);
    return free && *free > 0 ? *free : 0;
}

}  // namespace Bootstrapper
