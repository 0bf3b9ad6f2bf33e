// ZqvErrorHandler: the object every archive file carries to decide what happens when reading or
// writing its stored bytes fails. The IO handlers, the archive read layer and the MD5-block
// layer call one operation per kind of failure before they give up; true means the failure
// has been dealt with and the caller may go on.
//
// This class is the base and the plain handler, which deals with nothing: each Handle...
// operation pushes "'<operation>' error handler disabled for '<file>'." (code 104) and answers
// false, RecordBadUnit and GetBadUnits answer false. The standalone repair handler and the
// repair-on-demand handler derive from it. The archive read layer constructs the file's
// handler in the record's error-handler room and destroys it in place at close.
//
// Threads: as the owning record; no lock of its own.
#pragma once

#include <cstdint>
#include <vector>

#include "archive/io/io_layer.h"

namespace Corvalen::Kovex {

class ZqvErrorHandler {
public:
    ZqvErrorHandler() = default;
    virtual ~ZqvErrorHandler() = default;
    ZqvErrorHandler(const ZqvErrorHandler&) = delete;
    ZqvErrorHandler& operator=(const ZqvErrorHandler&) = delete;

    virtual bool HandleInitSectorTableError(System_Kovex::IOFileRecord* record, void* buffer,
                                            int64_t offset, uint32_t length);
    virtual bool HandleReadChecksumError(System_Kovex::IOFileRecord* record);
    virtual bool RecordBadUnit(uint32_t unit);
    virtual bool HandleReadZQVFileError(System_Kovex::IOFileRecord* record, void* buffer,
                                        int64_t position, uint32_t* count);
    virtual bool HandleWriteFileError(System_Kovex::IOFileRecord* record, const void* buffer,
                                      int64_t position);
    virtual bool HandleMD5BlockError(System_Kovex::IOFileRecord* record, void* data,
                                     int64_t digestTablePosition, uint32_t chunk,
                                     uint32_t chunkSize, int32_t amount, void* digests);
    virtual bool HandleNonStreamableFileError(System_Kovex::IOFileRecord* record, void* buffer,
                                              int64_t offset, int32_t count);
    virtual bool GetBadUnits(std::vector<uint32_t>* units);

protected:
    // Pushes the "disabled" message for `operation` and `record`; returns false.
    static bool ReportDisabled(const char* operation, const System_Kovex::IOFileRecord* record);
};

// The handler of files opened with file-open flag 0x800: it repairs nothing, but takes note of
// every unit (sector) that failed to decode and lets the read go on past it, so that a caller
// can read what is left of a damaged file and then ask which units were bad. The list keeps the
// order of the failures, duplicates included, and only grows. Every other operation is the
// plain handler's.
//
// Threads: the list has no lock; GetBadUnits must not run while the file is read elsewhere.
class ZqvStandaloneRepairErrorHandler final : public ZqvErrorHandler {
public:
    ZqvStandaloneRepairErrorHandler() = default;

    // Appends `unit`; true (the read goes on). False only when memory is short.
    bool RecordBadUnit(uint32_t unit) override;
    // Copies the recorded units into `units` (replacing its contents); true. False only when
    // memory is short.
    bool GetBadUnits(std::vector<uint32_t>* units) override;

private:
    std::vector<uint32_t> badUnits_;
};

// "<archive file name> # <file name>" for a record of an archive, "<file name>" otherwise,
// "<invalid handle>" for null; at most 1023 characters in `out` (1024 bytes).
void DescribeFileRecord(const System_Kovex::IOFileRecord* record, char* out);

}  // namespace Corvalen::Kovex
