/*
 * Two stateless choices map flag bits to the handler classes for a file, and in both the order of
 * the tests decides which flag wins when several are set.
 */
#include "archive/io/handler_factory.h"

#include "archive/format/layout.h"
#include "archive/open/archive_context.h"

namespace System_Kovex {

IOHandlerKind ChooseIOHandlerKind(uint32_t fileOpenFlags, uint32_t blockFlags,
                                  uint32_t archiveOpenFlags) {
    const bool raw = (blockFlags & Corvalen::Kovex::kBlockCompressionMask) == 0 ||
                     (fileOpenFlags & kFileOpenRaw) != 0;
    if (fileOpenFlags & kFileOpenInPlace)
        return raw ? IOHandlerKind::kKovexInPlaceReadWrite : IOHandlerKind::kSectorInPlaceReadWrite;
    // Write access asked for in an archive without the writable flag gives a reader here, not a
    // failure.
    const bool write = (fileOpenFlags & kFileOpenWrite) != 0 &&
                       (archiveOpenFlags & Corvalen::Kovex::kOpenWritable) != 0;
    if (write)
        return raw ? IOHandlerKind::kKovexReadWrite : IOHandlerKind::kSectorReadWrite;
    return raw ? IOHandlerKind::kKovexRead : IOHandlerKind::kSectorRead;
}

ErrorHandlerKind ChooseErrorHandlerKind(uint32_t fileOpenFlags, uint32_t rawChunkSize,
                                        bool repairDisabled) {
    // Tested first, so this flag selects its handler even when repairDisabled is true or
    // rawChunkSize is 0.
    if (fileOpenFlags & kFileOpenStandaloneRepair)
        return ErrorHandlerKind::kStandaloneRepair;
    if (rawChunkSize >= 1 && !repairDisabled)
        return ErrorHandlerKind::kRepairOnDemand;
    return ErrorHandlerKind::kPlain;
}

}  // namespace System_Kovex
