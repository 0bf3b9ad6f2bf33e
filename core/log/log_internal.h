// The log's own state and the helpers its source files share. Not for other modules: the
// public interface is log.h.
//
// Threads: everything that touches LogState runs with its mutex held, except the status (an
// atomic read by Lock before it takes the mutex) and the fields set once at start.
#pragma once

#include <pthread.h>

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "core/file/file_types.h"
#include "core/lock/event.h"
#include "core/log/log.h"
#include "core/thread/thread.h"
#include "core/time/time.h"

namespace Corvalen::Log::internal {

inline constexpr int32_t kStatusNotStarted = 0;
inline constexpr int32_t kStatusRunning = 1;
inline constexpr int32_t kStatusShutDown = -1;

inline constexpr uint32_t kDefaultMaxOpenMs = 30000;
inline constexpr uint32_t kDefaultMaxIdleMs = 15000;
inline constexpr uint32_t kHousekeepingSleepMs = 100;
inline constexpr uint32_t kHousekeepingPeriodMs = 5001;
inline constexpr int32_t kHousekeepingStackSize = 65536;
inline constexpr size_t kInitialPoolCapacity = 4096;
// Channel numbers from here up are refused (Lock answers false): a row table that large is a
// caller's mistake, not a log.
inline constexpr int32_t kMaxChannels = 65536;
// A path expansion stops once fewer bytes than this are left in the destination.
inline constexpr size_t kExpansionReserve = 20;

struct Slot {
    char* name;                // in the pool; null while the slot was never used
    char* path;                // in the pool
    File::StreamRecord* file;  // owned; null while closed
    int32_t channel;
    uint32_t opened;     // millisecond clock at the last open
    uint32_t lastWrite;  // millisecond clock at the last write (or open)
    uint8_t bannerWritten;
    uint8_t binary;  // opened for raw writes ("ab")
    uint8_t append;  // every write goes to the end
};

struct ChannelRow {
    const char* mode;  // not owned (the setter's constant); null: channel 0's
    TextFunction banner;
    TextFunction header;
    uint8_t off;
    uint8_t noTimestamps;
    uint32_t maxOpenMs;  // 0: channel 0's
    uint32_t maxIdleMs;  // 0: channel 0's
    char* folder;        // owned (malloc); null: none
};

struct LogState {
    std::atomic<int32_t> status;
    Time::Timestamp startTime;
    Slot slots[kSlotCount];
    char* pool;  // owned (malloc)
    size_t poolUsed;
    size_t poolCapacity;
    ChannelRow* rows;  // owned (calloc); null until the first channel is used
    int32_t channelCount;
    // Recursive; made once and never destroyed, so a Lock racing with shutdown finds a working
    // mutex and then the shut-down status.
    pthread_mutex_t mutex;
    Lock::Event wake;  // wakes the housekeeping thread early at shutdown
    bool wakeReady;
    Thread::ThreadRecord* thread;  // the creator's reference; null when none runs
    bool threadStarted;
    uint32_t housekeepingStart;  // millisecond clock when the thread was started
    std::atomic<bool> threadFinished;
};

// The clocks, through the test seams.
Time::Timestamp WallNow();
uint32_t MillisecondsNow();

// The process's log state (null before the first start).
LogState* GetState();

// The fallbacks of a row to channel 0. `channel` must have a row (the caller holds the lock).
const ChannelRow& Row(const LogState* state, int32_t channel);
bool IsOff(const LogState* state, int32_t channel);
bool HasNoTimestamps(const LogState* state, int32_t channel);
const char* ModeOf(const LogState* state, int32_t channel);
uint32_t MaxOpenOf(const LogState* state, int32_t channel);
uint32_t MaxIdleOf(const LogState* state, int32_t channel);

// Builds the file path of `name` for `channel` into `destination` (kPathSize bytes), making
// its folders when asked. The caller holds the lock. False for a null name or destination.
bool BuildPath(LogState* state, int32_t channel, const char* name, char* destination,
               bool createFolders);

// The file-API open mode of an fopen-style mode text ("a", "ab", "w", "r+", ...); false for a
// text that does not start with 'a', 'w' or 'r'. *append tells whether writes go to the end.
bool ParseMode(const char* mode, uint32_t* fileMode, bool* append);

// "HH:MM:SS.ffff " of `time` (UTC) into `out` (at least 16 bytes); answers the length.
int32_t FormatTimestamp(Time::Timestamp time, char* out, size_t capacity);
// The start banner for `start` and the day header for `now`, each a new malloc'd text cut to
// kBannerTextSize - 1 characters; null when out of memory.
char* FormatStartBanner(Time::Timestamp start);
char* FormatDayHeader(Time::Timestamp now);
// The machine name for the texts: the system's, cut to kMaxMachineNameLength bytes on a UTF-8
// character boundary, or "<unknown>". `out` holds kMaxMachineNameLength + 1 bytes.
void GetMachineNameText(char* out);

// Copies `text` into the pool and answers the copy (null when out of memory). Rebuilds the
// pool from the slots' strings when it does not fit, which moves them (slot pointers are
// updated; any other pointer into the pool dies).
char* PoolStore(LogState* state, const char* text);

}  // namespace Corvalen::Log::internal
