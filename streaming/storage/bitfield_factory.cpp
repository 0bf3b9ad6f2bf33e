/*
 * Supplies the bits that record which blocks of a partial file are present, either in process
 * memory or in a segment that several processes map. For shared bits, OpenBitfield derives a
 * segment name, attaches to the segment, copies the caller's bits in if no one else uses it, and
 * wraps the mapped bytes in a bitfield whose release function is DetachSegment. FreeBitfield
 * therefore serves both kinds. The processes coordinate only through the segment's header, which
 * is changed under its lock word, while g_installed selects the factory within one process.
 */
#include "streaming/storage/bitfield_factory.h"

#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <new>
#include <string>
#include <thread>

#include "core/file/file_api.h"
#include "core/process/process_info.h"

namespace Corvalen::Storage {
namespace {

constexpr int kProcessSlots = 64;
constexpr rlim_t kOpenFileLimit = 10240;
constexpr int32_t kPathCapacity = 1024;

// The header at the start of every segment (kSharedMemoryHeaderBytes bytes).
struct SegmentHeader {
    int32_t lock;      // 0 free; the holder's process id; negative: a broken segment
    int32_t useCount;  // attachments
    int32_t processes[kProcessSlots];
};
// 4 + 4 + 64 * 4 = 264 bytes. Processes that map one segment must agree on this layout, so another
// slot count changes the format for all of them.
static_assert(sizeof(SegmentHeader) == Memory::kSharedMemoryHeaderBytes);

SegmentHeader* HeaderOf(Memory::SharedMemory* segment) {
    return static_cast<SegmentHeader*>(segment->header);
}

// The acquire order pairs with the release in CompareAndSwap: who sees a new lock word also sees
// what was written before it.
int32_t Load(const int32_t* word) {
    return __atomic_load_n(word, __ATOMIC_ACQUIRE);
}

// The strong form: false means that the word really held another value. `expected` is a copy, so
// the caller does not learn that value and has to load it.
bool CompareAndSwap(int32_t* word, int32_t expected, int32_t desired) {
    return __atomic_compare_exchange_n(word, &expected, desired, false, __ATOMIC_ACQ_REL,
                                       __ATOMIC_ACQUIRE);
}

// Takes the segment's lock word, taking it over from a holder that no longer exists.
void TakeLock(SegmentHeader* header, int32_t self) {
    // Taking over from a dead holder is itself a compare-and-swap. If two processes both find the
    // dead id 500, one replaces it; the other's swap then fails and it waits for the new, living
    // holder. Threads of one process exclude each other too, since 0 is the only value a living
    // holder's lock can be taken from.
    for (;;) {
        if (CompareAndSwap(&header->lock, 0, self))
            return;
        const int32_t holder = Load(&header->lock);
        if (holder > 0 && !Process::IsProcessAlive(holder) &&
            CompareAndSwap(&header->lock, holder, self)) {
            return;
        }
        // Held for the few steps of an attach or a detach only.
        std::this_thread::yield();
    }
}

void ReleaseLock(SegmentHeader* header, int32_t self) {
    // A swap and not a plain store, so a word that no longer holds our id, such as a negative one,
    // is left alone.
    CompareAndSwap(&header->lock, self, 0);
}

// A function-local static exists from the first call, so g_installed can be initialised with it.
// It is not heap memory, and SetBitfieldFactory must not delete it.
IBitfieldFactory* DefaultFactory() {
    static LocalBitfieldFactory factory;
    return &factory;
}

std::atomic<IBitfieldFactory*> g_installed{DefaultFactory()};

}  // namespace

IBitfieldFactory::~IBitfieldFactory() = default;

Bitfield* IBitfieldFactory::CreateBitfield(int32_t bitCount) {
    auto* bitfield = new (std::nothrow) Bitfield{};
    if (bitfield == nullptr)
        return nullptr;
    Bitfield::Init(bitfield, bitCount);
    // Null bytes mean a failed allocation only when bits were asked for; an empty bitfield may
    // have none.
    if (bitfield->bytes == nullptr && bitCount > 0) {
        delete bitfield;
        return nullptr;
    }
    return bitfield;
}

void IBitfieldFactory::FreeBitfield(Bitfield* bitfield) {
    if (bitfield == nullptr)
        return;
    // The bits go first, since the record holds the release function and its context.
    Bitfield::Destroy(bitfield);
    delete bitfield;
}

Bitfield* LocalBitfieldFactory::OpenBitfield(const char* /*path*/, int32_t /*bitCount*/,
                                             int32_t /*fileVersion*/, Bitfield* given) {
    return given;
}

// Processes share bits only if they build the same identity text. The line breaks keep the numbers
// apart: version 1 with 20 bits and version 12 with 0 bits would both begin with 120 without them.
std::string SharedLocalityFactory::SegmentName(const char* absolutePath, int32_t fileVersion,
                                               int32_t bitCount) {
    // The version and the size are hashed with the path: another version's or size's bits live
    // in another segment.
    // (In front of the path: the name's hash takes at most the first 1024 characters.)
    const std::string identity =
        std::to_string(fileVersion) + "\n" + std::to_string(bitCount) + "\n" + absolutePath;
    char name[Memory::kSharedMemoryNameSize];
    Memory::MakeSharedMemoryName(identity.c_str(), static_cast<uint64_t>(bitCount), name);
    return std::string(name, 30);
}

// On success the caller owns the open record and must give it to DetachSegment once. A process
// takes one slot however often it attaches, while useCount counts each attachment. Opening a new
// segment twice in one process gives ATTACH_ONLY_USER with count 1, then ATTACH_SHARED with count
// 2, so the second open does not overwrite the bits.
SharedLocalityFactory::AttachResult SharedLocalityFactory::AttachSegment(
    const std::string& name, uint64_t length, Memory::SharedMemory** out) {
    *out = nullptr;
    if (name.empty())
        return ATTACH_FAILED;
    Memory::SharedMemory* segment = Memory::OpenSharedMemory(name.c_str(), length);
    if (segment == nullptr)
        return ATTACH_FAILED;
    // Tested before TakeLock, which can never win a negative word and would spin. Unlinking
    // removes only the name, so the next open makes a new segment; if that one is broken too, the
    // attach fails.
    if (Load(&HeaderOf(segment)->lock) < 0) {
        Memory::UnlinkSharedMemory(name.c_str());
        Memory::CloseSharedMemory(segment);
        segment = Memory::OpenSharedMemory(name.c_str(), length);
        if (segment == nullptr)
            return ATTACH_FAILED;
        if (Load(&HeaderOf(segment)->lock) < 0) {
            Memory::CloseSharedMemory(segment);
            return ATTACH_FAILED;
        }
    }
    SegmentHeader* header = HeaderOf(segment);
    const int32_t self = Process::GetProcessId();
    TakeLock(header, self);

    int live = 0;
    bool present = false;
    int empty = 0;
    for (int i = 0; i < kProcessSlots; ++i) {
        int32_t& slot = header->processes[i];
        // Ids of dead processes are cleared on the way, so `live` counts only running users, this
        // process included.
        if (slot != 0 && slot != self && !Process::IsProcessAlive(slot))
            slot = 0;
        if (slot == 0) {
            empty = i;
            continue;
        }
        ++live;
        if (slot == self)
            present = true;
    }
    AttachResult result;
    if (!present) {
        header->processes[empty] = self;
        if (live == 0) {
            // Whatever count the dead users left is dropped, so that this attachment becomes
            // number 1.
            header->useCount = 0;
            result = ATTACH_ONLY_USER;
        } else {
            result = ATTACH_SHARED;
        }
    } else {
        // Our id may stand in a slot with no attachment counted; alone there, we still count as
        // the first user.
        result = live == 1 && header->useCount == 0 ? ATTACH_ONLY_USER : ATTACH_SHARED;
    }
    ++header->useCount;
    ReleaseLock(header, self);
    // The record keeps the name because DetachSegment gets nothing but this record and needs the
    // name for unlinking.
    segment->dataLength = length;
    segment->name = name;
    *out = segment;
    return result;
}

void SharedLocalityFactory::DetachSegment(void* context) {
    auto* segment = static_cast<Memory::SharedMemory*>(context);
    if (segment == nullptr)
        return;
    SegmentHeader* header = HeaderOf(segment);
    const int32_t self = Process::GetProcessId();
    TakeLock(header, self);
    if (--header->useCount <= 0) {
        header->useCount = 0;
        int left = 0;
        for (int32_t& slot : header->processes) {
            if (slot == self)
                slot = 0;
            if (slot != 0)
                ++left;
        }
        if (left == 0)
            Memory::UnlinkSharedMemory(segment->name.c_str());
    }
    // The lock word lies inside the mapping, so it has to be released before the segment is
    // closed.
    ReleaseLock(header, self);
    Memory::CloseSharedMemory(segment);
}

uint8_t* SharedLocalityFactory::SegmentData(Memory::SharedMemory* segment) {
    return static_cast<uint8_t*>(segment->data);
}

Bitfield* SharedLocalityFactory::OpenBitfield(const char* path, int32_t bitCount,
                                              int32_t fileVersion, Bitfield* given) {
    char absolute[kPathCapacity];
    Bitfield* answer = nullptr;
    if (path != nullptr && bitCount >= 0 &&
        File::GetAbsolutePath(path, absolute, kPathCapacity, false)) {
        // Rounded up to whole bytes: 20 bits give (20 + 7) / 8 = 3. The cast comes first, so
        // adding 7 cannot overflow for a large bitCount.
        const uint64_t length = (static_cast<uint64_t>(bitCount) + 7) / 8;
        Memory::SharedMemory* segment = nullptr;
        const AttachResult attached =
            AttachSegment(SegmentName(absolute, fileVersion, bitCount), length, &segment);
        if (attached != ATTACH_FAILED) {
            uint8_t* data = SegmentData(segment);
            // Only the sole user's bits go in; otherwise the segment's bits are the ones in use
            // and `given` is dropped. The smaller of the two lengths keeps the copy inside both
            // buffers.
            if (given != nullptr && given->bytes != nullptr && attached == ATTACH_ONLY_USER) {
                std::memcpy(data, given->bytes,
                            std::min<size_t>(length, static_cast<size_t>(given->byte_count)));
            }
            answer = new (std::nothrow) Bitfield{};
            if (answer != nullptr) {
                // From here the bitfield owns the attachment. If there is no record to own it, it
                // is given back at once, or this process would stay counted as a user.
                Bitfield::InitExternal(answer, data, bitCount, segment, &DetachSegment);
            } else {
                DetachSegment(segment);
            }
        }
    }
    // Reached on every path, success or not, so the caller must not touch `given` afterwards.
    FreeBitfield(given);
    return answer;
}

IBitfieldFactory* GetBitfieldFactory() {
    return g_installed.load();
}

void SetBitfieldFactory(IBitfieldFactory* factory) {
    // The new factory is visible before the old one is deleted. Installing the current factory
    // again must not free it, hence the last comparison.
    IBitfieldFactory* previous = g_installed.exchange(factory);
    if (previous != nullptr && previous != DefaultFactory() && previous != factory)
        delete previous;
}

void InstallLocalBitfieldFactory() {
    SetBitfieldFactory(DefaultFactory());
}

void InstallSharedLocalityFactory(int32_t mode) {
    if (mode == 1)
        return;
    // The result is ignored: the shared factory is installed even if the limit cannot be changed.
    RaiseOpenFileLimit();
    SetBitfieldFactory(new SharedLocalityFactory());
}

void RemoveBitfieldFactory() {
    SetBitfieldFactory(nullptr);
}

bool RaiseOpenFileLimit() {
    rlimit limit{};
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0)
        return false;
    // A hard limit of 4096 gives 4096, one of 1048576 gives 10240. The soft limit may not exceed
    // the hard one, so the call would fail without the minimum.
    limit.rlim_cur = std::min(limit.rlim_max, kOpenFileLimit);
    return setrlimit(RLIMIT_NOFILE, &limit) == 0;
}

}  // namespace Corvalen::Storage
