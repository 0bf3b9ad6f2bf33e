// Where partial files keep their block-presence bits: the installed bitfield factory.
//
// A partial file asks for its bits in two steps: CreateBitfield makes a bitfield in process
// memory that the file fills (from disk, or with zeros or ones), then OpenBitfield hands it over
// with the file's path and version, and the factory answers the bitfield to use from then on.
//
// LocalBitfieldFactory (the default) answers the given bitfield. SharedLocalityFactory puts the
// bits into a POSIX shared-memory segment, so that every process of this user that opens the
// same partial file sees one set of bits. The segment's name comes from the file's absolute path
// (letter case folded), its version and its bit count, so processes that disagree about the
// file's version or size never share, or adopt, each other's bits. The segment's header holds a
// cross-process lock word (the holder's process id), a use count and up to 64 user process
// ids; the first live user brings the bits it read from disk, later users adopt what is there.
// A user that died is noticed (its id no longer names a process) and taken out.
//
// The bits of a shared segment change with atomic byte operations (see partial_file_base.h), so
// two processes that mark different blocks of one byte never undo each other.
//
// Threads: the installed factory is one process-wide pointer; install and remove it while no
// partial file is being opened. A factory's operations may be called from any thread.
#pragma once

#include <cstdint>
#include <string>

#include "core/bitfield/bitfield.h"
#include "core/memory/shared_memory.h"

namespace Corvalen::Storage {

class IBitfieldFactory {
public:
    virtual ~IBitfieldFactory();

    // Takes over `given` (may be null) and answers the bitfield to use, or null.
    virtual Bitfield* OpenBitfield(const char* path, int32_t bitCount, int32_t fileVersion,
                                   Bitfield* given) = 0;
    // Zeroed bits in process memory; null when they cannot be had.
    virtual Bitfield* CreateBitfield(int32_t bitCount);
    // Releases the bits (through the bitfield's own release function) and the record; null is
    // allowed.
    virtual void FreeBitfield(Bitfield* bitfield);
};

class LocalBitfieldFactory : public IBitfieldFactory {
public:
    Bitfield* OpenBitfield(const char* path, int32_t bitCount, int32_t fileVersion,
                           Bitfield* given) override;
};

class SharedLocalityFactory : public IBitfieldFactory {
public:
    enum AttachResult {
        ATTACH_FAILED = 0,
        ATTACH_ONLY_USER = 1,  // no other live process uses the segment
        ATTACH_SHARED = 2,     // the segment is in use by others
    };

    // Null (the given bitfield freed) when the path cannot be made absolute or the segment
    // cannot be had.
    Bitfield* OpenBitfield(const char* path, int32_t bitCount, int32_t fileVersion,
                           Bitfield* given) override;

    // The segment name of the file: 30 upper-case hexadecimal digits.
    static std::string SegmentName(const char* absolutePath, int32_t fileVersion, int32_t bitCount);
    // Opens (creating when missing) the segment `name` with `length` bytes of bits and enters
    // this process as a user; *segment is the open record.
    static AttachResult AttachSegment(const std::string& name, uint64_t length,
                                      Memory::SharedMemory** segment);
    // The bitfield's release function: leaves the segment (removing its name when this was the
    // last user) and closes it.
    static void DetachSegment(void* segment);
    static uint8_t* SegmentData(Memory::SharedMemory* segment);
};

// The installed factory; null after RemoveBitfieldFactory, when partial files cannot be opened.
IBitfieldFactory* GetBitfieldFactory();
// Installs `factory` (owned from now on, unless it is the default one), freeing the one
// installed before unless that was the default.
void SetBitfieldFactory(IBitfieldFactory* factory);
// Installs the default LocalBitfieldFactory again.
void InstallLocalBitfieldFactory();
// Mode 1 changes nothing; any other mode raises the open-file limit and installs a new
// SharedLocalityFactory.
void InstallSharedLocalityFactory(int32_t mode);
// Frees the installed factory (unless it is the default); afterwards none is installed.
void RemoveBitfieldFactory();
// The soft limit of open files becomes the smaller of the hard limit and 10240.
bool RaiseOpenFileLimit();

}  // namespace Corvalen::Storage
