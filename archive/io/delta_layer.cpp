#include "archive/io/delta_layer.h"

namespace System_Kovex {

IOFileRecord* GetDeltaSourceRecord(const IOFileRecord* record) {
    const auto* delta = static_cast<const DeltaData*>(record->deltaState);
    return delta != nullptr ? RecordOf(delta->source) : nullptr;
}

}  // namespace System_Kovex
