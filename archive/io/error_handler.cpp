/*
 * Turns failed reads and writes into error messages in the plain handler, and collects bad units
 * in the standalone repair handler. The plain Handle... operations pass their own name to
 * ReportDisabled, which describes the record, pushes the message and supplies the false they
 * return. The repair handler overrides just the two unit operations, which share its list: one
 * appends, the other copies out.
 */
#include "archive/io/error_handler.h"

#include <new>

#include "archive/api/archive_errors.h"
#include "archive/open/archive_context.h"
#include "core/format/printf.h"

namespace Corvalen::Kovex {

using System_Kovex::IOFileRecord;

void DescribeFileRecord(const IOFileRecord* record, char* out) {
    if (record == nullptr) {
        String::Printf(out, "%s", "<invalid handle>");
        return;
    }
    // A null pointer must not reach %s. A record of archive a.zqv without a name gives "a.zqv # ".
    const char* name = record->name != nullptr ? record->name : "";
    if (record->archive != nullptr)
        String::Printf(out, "%s # %s", record->archive->fileName, name);
    else
        String::Printf(out, "%s", name);
}

bool ZqvErrorHandler::ReportDisabled(const char* operation, const IOFileRecord* record) {
    // DescribeFileRecord is given no size, so the buffer must have the full capacity of Printf.
    char description[String::kPrintfCapacity];
    DescribeFileRecord(record, description);
    PushArchiveError(ZFILE_ERROR_FILE_IO_ERROR, "'%s' error handler disabled for '%s'.", operation,
                     description);
    return false;
}

bool ZqvErrorHandler::HandleInitSectorTableError(IOFileRecord* record, void*, int64_t, uint32_t) {
    return ReportDisabled("HandleInitSectorTableError", record);
}

bool ZqvErrorHandler::HandleReadChecksumError(IOFileRecord* record) {
    return ReportDisabled("HandleReadChecksumError", record);
}

// Answers false without pushing a message, unlike the Handle... operations.
bool ZqvErrorHandler::RecordBadUnit(uint32_t) {
    return false;
}

bool ZqvErrorHandler::HandleReadZQVFileError(IOFileRecord* record, void*, int64_t, uint32_t*) {
    return ReportDisabled("HandleReadZQVFileError", record);
}

bool ZqvErrorHandler::HandleWriteFileError(IOFileRecord* record, const void*, int64_t) {
    return ReportDisabled("HandleWriteFileError", record);
}

bool ZqvErrorHandler::HandleMD5BlockError(IOFileRecord* record, void*, int64_t, uint32_t, uint32_t,
                                          int32_t, void*) {
    return ReportDisabled("HandleMD5BlockError", record);
}

bool ZqvErrorHandler::HandleNonStreamableFileError(IOFileRecord* record, void*, int64_t, int32_t) {
    return ReportDisabled("HandleNonStreamableFileError", record);
}

bool ZqvErrorHandler::GetBadUnits(std::vector<uint32_t>*) {
    return false;
}

bool ZqvStandaloneRepairErrorHandler::RecordBadUnit(uint32_t unit) {
    try {
        // A failed push_back leaves the list as it was, so the units noted earlier survive.
        badUnits_.push_back(unit);
    } catch (const std::bad_alloc&) {
        return false;
    }
    return true;
}

bool ZqvStandaloneRepairErrorHandler::GetBadUnits(std::vector<uint32_t>* units) {
    // With null or the handler's own list there is nothing to copy, and the answer is still true.
    if (units == nullptr || units == &badUnits_)
        return true;
    try {
        *units = badUnits_;
    } catch (const std::bad_alloc&) {
        return false;
    }
    return true;
}

}  // namespace Corvalen::Kovex
