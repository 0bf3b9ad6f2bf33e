// IOHandler: what turns an archive file's logical bytes into reads and writes of its stored
// bytes inside the archive. The archive read layer constructs one per open archive file, in
// the file record's handler room (handler_factory.h picks the class), and destroys it in place
// at close; handlers are never freed on their own.
//
// This class is the base of every handler and the plain handler itself: its logical bytes are
// the stored bytes at `basePosition` of the lower record. The single-unit and sector handlers
// derive from it and replace the virtual operations, which keep this order:
//   ReadData, InitializeAndRead, GetPhysicalAddressSpan, WriteData, Commit, ClampCount,
//   RefreshBase, ResizeTables, SetTargetLength.
//
// Construction points the owner's read function at ReadData and its write function at
// WriteData; a handler that must prepare tables first points the read function at
// InitializeAndRead and back once they are ready.
//
// Threads: as the owning record (one user at a time).
#pragma once

#include <cstdint>

#include "archive/io/io_layer.h"

namespace System_Kovex {

class IOHandler {
public:
    // `lower` is the record the stored bytes are read from (the archive's own file); the
    // handler takes its own reference (null is allowed: every read and write then fails).
    IOHandler(IOFileRecord* owner, IOFileRecord* lower);
    virtual ~IOHandler();
    IOHandler(const IOHandler&) = delete;
    IOHandler& operator=(const IOHandler&) = delete;

    // `count` bytes at logical `offset`; on success *count holds the bytes delivered. A read
    // that delivers fewer bytes than asked fails (code 38): the stored bytes of a file lie
    // inside its archive, so a short read means the archive was cut.
    virtual bool ReadData(void* buffer, int64_t offset, uint32_t* count);
    // Prepares what the first read needs, then ReadData. The base has nothing to prepare.
    virtual bool InitializeAndRead(void* buffer, int64_t offset, uint32_t* count);
    // Maps a logical range to the stored range that must be present to read it. The base
    // clamps it to the file size.
    virtual bool GetPhysicalAddressSpan(int64_t* offset, uint32_t* length, bool checkLocality);
    virtual bool WriteData(const void* buffer, int64_t offset, uint32_t count);
    // Writes back what the handler holds (tables, block entry); run at flush and at close.
    virtual bool Commit(IORequest* request);
    // min(count, file size - offset), never below 0.
    virtual uint32_t ClampCount(uint32_t count, IOFileRecord* owner, int64_t offset);
    // basePosition = the owner's block position.
    virtual void RefreshBase();
    virtual bool ResizeTables();
    virtual void SetTargetLength(uint64_t length);

    IOFileRecord* owner() const { return owner_; }
    IOFileRecord* lower() const { return lower_; }
    int64_t basePosition() const { return basePosition_; }

    // Holds `lower` instead (adding a reference, dropping the old one) with a new base.
    void SetLower(IOFileRecord* lower, int64_t basePosition);
    void SetBasePosition(int64_t basePosition) { basePosition_ = basePosition; }

protected:
    IOFileRecord* owner_;  // not owned: the record this handler lives in
    IOFileRecord* lower_;  // one counted reference
    int64_t basePosition_;
};

// The functions the owner's read and write function fields point at.
bool CallReadData(IOHandler* handler, void* buffer, int64_t offset, uint32_t* count);
bool CallInitializeAndRead(IOHandler* handler, void* buffer, int64_t offset, uint32_t* count);
bool CallWriteData(IOHandler* handler, const void* buffer, int64_t offset, uint32_t count);

}  // namespace System_Kovex
