#include "archive/io/base_layers.h"

namespace System_Kovex {
namespace {

// A failure below is returned as it is; the offset field is not put back.
bool ShiftAndForward(IOLayer* layer, IORequest* request) {
    request->offset += request->file->baseOffset;
    return ForwardToLower(layer, request);
}

bool BaseOffsetGetSize(IOLayer* layer, IORequest* request) {
    if (!ForwardToLower(layer, request))
        return false;
    request->offset -= request->file->baseOffset;
    return true;
}

constexpr IOLayer kBaseOffsetLayer = [] {
    IOLayer layer{};
    layer.mask = kLayerBaseOffset;
    layer.ops[IO_OP_READ] = &ShiftAndForward;
    layer.ops[IO_OP_WRITE] = &ShiftAndForward;
    layer.ops[IO_OP_GET_SIZE] = &BaseOffsetGetSize;
    layer.ops[IO_OP_SET_SIZE] = &ShiftAndForward;
    return layer;
}();

}  // namespace

const IOLayer& GetBaseOffsetLayerTemplate() {
    return kBaseOffsetLayer;
}

}  // namespace System_Kovex
