// The log's state, its lock and lifecycle, the channel rows, the slots and the writes.
#include "core/log/log.h"

#include <atomic>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "core/error/error.h"
#include "core/file/file_api.h"
#include "core/format/printf.h"
#include "core/lock/mutex.h"
#include "core/log/log_internal.h"
#include "core/module/module_use.h"
#include "core/process/application_folder.h"

namespace Corvalen::Log {

using internal::ChannelRow;
using internal::LogState;
using internal::Slot;

namespace {

// Made on the first start and never freed: late callers (other threads during exit) must find
// it, and its mutex, in a usable state. Everything it owns is freed at shutdown.
std::atomic<LogState*> g_state{nullptr};

// The acquire load pairs with the release store in EnsureStarted, so a caller that sees a state
// also sees its mutex and wake event set up. Null until the first successful start.
LogState* State() {
    return g_state.load(std::memory_order_acquire);
}
// Serialises start, shutdown and reset. Constant-initialised, so usable at any time.
std::mutex g_lifecycleLock;

std::atomic<Callback> g_callback{nullptr};
// A null clock, here and in the next variable, selects the Time module's clock; see WallNow and
// MillisecondsNow.
std::atomic<WallClock> g_wallClock{nullptr};
std::atomic<MillisecondClock> g_msClock{nullptr};
std::atomic<void (*)(void*)> g_observer{nullptr};
std::atomic<void*> g_observerUser{nullptr};

std::mutex g_folderSeamLock;  // guards the two below
bool g_folderOverride = false;
char* g_folderOverrideText = nullptr;  // owned (malloc); null: no folder

constexpr const char kDefaultMode[] = "a";

intptr_t HousekeepingMain(void* user);

// Keeps the calling thread's last error, saved OS error and error chain as they were: the log
// is a side channel, and its own failed opens must not show up as the caller's error.
class QuietErrors {
public:
    // The caller's chain is detached rather than copied, so whatever is chained while the guard
    // lives starts from an empty chain. Guards may nest, because each one puts back what it found.
    QuietErrors() : state_(Error::GetErrorState()) {
        code_ = state_->code;
        osError_ = state_->saved_os_error;
        chain_ = state_->chain;
        state_->chain = nullptr;
    }
    ~QuietErrors() {
        // Frees what was chained during the guard's life before the pointer is overwritten;
        // afterwards nothing would refer to it.
        Error::FreeChain(state_->chain);
        state_->chain = chain_;
        state_->code = code_;
        state_->saved_os_error = osError_;
    }
    QuietErrors(const QuietErrors&) = delete;
    QuietErrors& operator=(const QuietErrors&) = delete;

private:
    Error::ErrorState* state_;  // the calling thread's; not owned
    int32_t code_;
    int32_t osError_;
    Error::ErrorEntry* chain_;  // owned while the guard lives
};

// Returns a malloc'd copy that the caller must free, with backslashes turned into slashes:
// logs\day becomes logs/day. Null means either a null input or a failed allocation.
char* CopyFolder(const char* folder) {
    if (folder == nullptr)
        return nullptr;
    const size_t n = std::strlen(folder);
    char* copy = static_cast<char*>(std::malloc(n + 1));
    if (copy == nullptr)
        return nullptr;
    for (size_t i = 0; i < n; ++i)
        copy[i] = folder[i] == '\\' ? '/' : folder[i];
    copy[n] = '\0';
    return copy;
}

// The override text is copied while its lock is held, because the setter frees the old text. An
// active override without a text gives null and does not fall back to the application folder.
char* DefaultFolder() {
    {
        std::lock_guard<std::mutex> hold(g_folderSeamLock);
        if (g_folderOverride)
            return CopyFolder(g_folderOverrideText);
    }
    char folder[kPathSize];
    if (!File::GetApplicationFolder(folder, sizeof folder))
        return nullptr;
    return CopyFolder(folder);
}

// Makes the built-in rows (the table then has `count` rows, at least kBuiltInChannels).
bool MakeChannels(LogState* state, int32_t count) {
    // The zeroed memory matters for rows above kCallbackChannel: a null pointer or a limit of 0
    // makes the readers fall back to row 0.
    auto* rows =
        static_cast<ChannelRow*>(std::calloc(static_cast<size_t>(count), sizeof(ChannelRow)));
    if (rows == nullptr)
        return false;
    ChannelRow& zero = rows[0];
    zero.mode = kDefaultMode;
    zero.banner = &MakeStartBanner;
    zero.header = &MakeDayHeaderText;
    zero.maxOpenMs = internal::kDefaultMaxOpenMs;
    zero.maxIdleMs = internal::kDefaultMaxIdleMs;
    zero.folder = DefaultFolder();
    for (int32_t channel = 1; channel <= kCallbackChannel; ++channel) {
        rows[channel] = zero;
        // The assignment above also copied the folder pointer. Every row needs a copy of its own,
        // since SetChannelOption and Shutdown free folders row by row.
        rows[channel].folder = CopyFolder(zero.folder);
    }
    // With a limit of 1 ms a file is due at almost any sweep, however recently it was written:
    // opened at 100 and checked at 102, its age of 2 exceeds 1.
    rows[1].maxOpenMs = 1;
    rows[2].maxOpenMs = 1;
    rows[3].off = 1;
    state->rows = rows;
    state->channelCount = count;
    return true;
}

// Makes sure that the row exists; the caller holds the log's mutex. Growing may move the table, so
// row pointers and references taken earlier must not be used afterwards. With 8 rows, asking for
// channel 10 gives 11 rows, provided that 10 is below kMaxChannels.
bool EnsureRow(LogState* state, int32_t channel) {
    if (channel < 0 || channel >= internal::kMaxChannels)
        return false;
    if (channel < state->channelCount)
        return true;
    const int32_t count = channel + 1 > kBuiltInChannels ? channel + 1 : kBuiltInChannels;
    if (state->rows == nullptr)
        return MakeChannels(state, count);
    auto* rows = static_cast<ChannelRow*>(
        std::realloc(state->rows, static_cast<size_t>(count) * sizeof(ChannelRow)));
    // A failed realloc leaves the old table and its count untouched, so the existing channels go
    // on working.
    if (rows == nullptr)
        return false;
    // realloc does not clear the added part, and stray bytes there would be taken for options and
    // for a folder to free.
    std::memset(rows + state->channelCount, 0,
                static_cast<size_t>(count - state->channelCount) * sizeof(ChannelRow));
    state->rows = rows;
    state->channelCount = count;
    return true;
}

void CloseSlot(Slot& slot) {
    if (slot.file != nullptr) {
        File::Close(slot.file);
        slot.file = nullptr;
    }
}

// Closes the files that are past either limit, or all of them. Unsigned subtraction keeps ages
// right when the millisecond counter wraps: opened at 0xFFFFFFF0 and checked at 0x10, a file is
// 0x20, or 32 ms, old. The slot keeps its name, so the next write to that name finds it again.
void CloseFiles(LogState* state, bool all) {
    const uint32_t reference = internal::MillisecondsNow();
    for (Slot& slot : state->slots) {
        if (slot.file == nullptr)
            continue;
        if (all || reference - slot.opened > internal::MaxOpenOf(state, slot.channel) ||
            reference - slot.lastWrite > internal::MaxIdleOf(state, slot.channel)) {
            CloseSlot(slot);
        }
    }
}

// Prefers the slot that already has the name, then an unused one, then the closed slot with the
// oldest write, and only last an open one. At 1000, writes made at 400 and 900 have ages 600 and
// 100, so the first is taken. The result may still carry another name, which OpenChannelFile
// replaces.
Slot* ChooseSlot(LogState* state, const char* name, uint32_t now) {
    for (Slot& slot : state->slots) {
        if (slot.name != nullptr && std::strcmp(slot.name, name) == 0)
            return &slot;
    }
    for (Slot& slot : state->slots) {
        if (slot.name == nullptr)
            return &slot;
    }
    Slot* oldest = nullptr;
    for (Slot& slot : state->slots) {
        if (slot.file == nullptr &&
            (oldest == nullptr || now - slot.lastWrite > now - oldest->lastWrite))
            oldest = &slot;
    }
    if (oldest != nullptr)
        return oldest;
    for (Slot& slot : state->slots) {
        if (oldest == nullptr || now - slot.lastWrite > now - oldest->lastWrite)
            oldest = &slot;
    }
    // Reached only when every slot has an open file. The handle must be closed before the slot is
    // given to another name, or it would be lost.
    CloseSlot(*oldest);
    return oldest;
}

// The count goes in as the size wanted and is read back as the size written, so short writes
// continue where they stopped. If each write is complete, 0x50000000 bytes go out as 0x40000000
// and then 0x10000000. A write of nothing counts as failure, since the loop could otherwise run
// forever.
bool WriteAll(File::StreamRecord* file, const void* data, size_t length) {
    const char* bytes = static_cast<const char*>(data);
    while (length > 0) {
        int32_t count = length > 0x40000000 ? 0x40000000 : static_cast<int32_t>(length);
        if (!File::Write(file, bytes, &count) || count <= 0)
            return false;
        bytes += count;
        length -= static_cast<size_t>(count);
    }
    return true;
}

// Takes ownership of the text, so banner and header functions must return malloc'd memory or null.
void WriteText(File::StreamRecord* file, char* text) {
    if (text != nullptr) {
        WriteAll(file, text, std::strlen(text));
        std::free(text);
    }
}

// The slot of `name` with its file open for `channel` in text or binary mode; null when the
// file cannot be opened (the slot then keeps the new name and path with a closed file).
Slot* OpenChannelFile(LogState* state, int32_t channel, const char* name, bool binary) {
    const uint32_t now = internal::MillisecondsNow();
    Slot* slot = ChooseSlot(state, name, now);
    if (slot->file != nullptr) {
        // An open file serves only one kind of writing. Alternating Print and LogWriteRaw on the
        // same name therefore closes and reopens the file at each change.
        if ((slot->binary != 0) == binary)
            return slot;
        CloseSlot(*slot);
    }

    char path[kPathSize];
    internal::BuildPath(state, channel, name, path, true);
    slot->name = nullptr;
    slot->path = nullptr;
    // The slot outlives this call, while the name belongs to the caller and the path is a local
    // array, hence the stored versions. If the path cannot be stored, the name is cleared too, and
    // ChooseSlot sees the slot as unused.
    slot->name = internal::PoolStore(state, name);
    if (slot->name == nullptr)
        return nullptr;
    slot->path = internal::PoolStore(state, path);
    if (slot->path == nullptr) {
        slot->name = nullptr;
        return nullptr;
    }
    slot->opened = now;
    slot->lastWrite = now;
    slot->channel = channel;

    const char* mode = binary ? "ab" : internal::ModeOf(state, channel);
    uint32_t fileMode = 0;
    bool append = false;
    if (!internal::ParseMode(mode, &fileMode, &append))
        return nullptr;
    // Has to be asked before Open, which may create the file. For a mode that does not begin with
    // 'a' it is false, so a file opened that way counts as new each time.
    const bool existed = mode[0] == 'a' && File::GetFileType(slot->path) == File::FILE_TYPE_FILE;
    File::StreamRecord* file = nullptr;
    if (!File::Open(slot->path, fileMode, &file))
        return nullptr;
    slot->file = file;
    slot->binary = binary ? 1 : 0;
    slot->append = append ? 1 : 0;

    const ChannelRow& own = state->rows[channel];
    const ChannelRow& zero = state->rows[0];
    // The flag belongs to the slot and survives both closing and renaming. The first successful
    // open in a slot writes the banner; later ones write the day header, and only for a file that
    // counts as new.
    if (slot->bannerWritten == 0) {
        const TextFunction banner = own.banner != nullptr ? own.banner : zero.banner;
        if (banner != nullptr)
            WriteText(file, banner());
        slot->bannerWritten = 1;
    } else if (!existed) {
        const TextFunction header = own.header != nullptr ? own.header : zero.header;
        if (header != nullptr)
            WriteText(file, header());
    }
    return slot;
}

// Writes the time stamp (unless off for the channel) and `length` bytes as one write.
void WriteEntry(LogState* state, int32_t channel, Slot* slot, const void* data, size_t length) {
    char stamp[32];
    size_t stampLength = 0;
    if (!internal::HasNoTimestamps(state, channel))
        stampLength = static_cast<size_t>(
            internal::FormatTimestamp(internal::WallNow(), stamp, sizeof stamp));
    char local[2048];
    char* buffer = local;
    // Stamp and data are joined so that they go out together. With a stamp of 24 bytes, 2024 bytes
    // of data still fit the local buffer, while 2025 need the heap; if that allocation fails, the
    // entry is dropped.
    if (stampLength + length > sizeof local) {
        buffer = static_cast<char*>(std::malloc(stampLength + length));
        if (buffer == nullptr)
            return;
    }
    std::memcpy(buffer, stamp, stampLength);
    // LogWriteRaw allows null data with a length of 0, and memcpy must not be given a null
    // pointer.
    if (length > 0)
        std::memcpy(buffer + stampLength, data, length);
    if (slot->append)
        File::Seek(slot->file, 0, 2);
    WriteAll(slot->file, buffer, stampLength + length);
    if (buffer != local)
        std::free(buffer);
    // Restarts the idle limit only; the open limit keeps counting from the moment the file was
    // opened.
    slot->lastWrite = internal::MillisecondsNow();
}

// Starts the log when it has not started; the state when it runs, null once shut down (or when
// it cannot start).
LogState* EnsureStarted() {
    LogState* state = State();
    if (state != nullptr) {
        // Never waits for the lifecycle lock once shut down: Shutdown holds it while it joins
        // the housekeeping thread, which still calls Lock.
        const int32_t status = state->status.load(std::memory_order_acquire);
        if (status == internal::kStatusRunning)
            return state;
        if (status == internal::kStatusShutDown)
            return nullptr;
    }
    // Several threads may arrive here together. The first one creates and starts the state, and
    // the others then find both steps done. After ResetForTesting the state already exists and
    // only the start is repeated.
    std::lock_guard<std::mutex> hold(g_lifecycleLock);
    if (State() == nullptr) {
        state = new (std::nothrow) LogState{};
        if (state == nullptr)
            return nullptr;
        // The state is not yet published at this point, so it can be deleted on failure, and a
        // later call tries again from the beginning.
        if (!Lock::InitRecursiveMutex(&state->mutex)) {
            delete state;
            return nullptr;
        }
        state->wakeReady = Lock::CreateEvent(&state->wake);
        g_state.store(state, std::memory_order_release);
    }
    state = State();
    const int32_t status = state->status.load(std::memory_order_acquire);
    if (status == internal::kStatusShutDown)
        return nullptr;
    if (status == internal::kStatusNotStarted) {
        state->startTime = internal::WallNow();
        state->threadFinished.store(false);
        if (state->wakeReady)
            Lock::TimedSemaphoreWait(0, &state->wake);  // drop a wake-up left by a reset
        // The status and housekeepingStart must both be set before the thread is created: its loop
        // ends on a status that is not above 0, and it reads the start time first of all.
        state->status.store(internal::kStatusRunning, std::memory_order_release);
        state->threadStarted = true;
        state->housekeepingStart = internal::MillisecondsNow();
        Thread::ThreadRecord* record = nullptr;
        // The log runs even without this thread. Files are then closed only by explicit calls, by
        // a change of mode, when a slot is reused, or at shutdown.
        if (Thread::Create(&HousekeepingMain, state, &record, "Corvalen Log Thread", 0,
                           internal::kHousekeepingStackSize)) {
            state->thread = record;
        }
    }
    return state;
}

// The housekeeping thread: every kHousekeepingPeriodMs or so, closes the files whose limits
// have passed, until the log shuts down.
intptr_t HousekeepingMain(void* user) {
    auto* state = static_cast<LogState*>(user);
    // Read by the starter, so the first period counts from the start of the log and not from
    // whenever this thread first runs.
    uint32_t remembered = state->housekeepingStart;
    while (state->status.load(std::memory_order_acquire) > 0) {
        // The event lets Shutdown cut the wait short. Without it, the join in Shutdown may last
        // for the rest of one sleep.
        if (state->wakeReady)
            Lock::TimedSemaphoreWait(internal::kHousekeepingSleepMs, &state->wake);
        else
            Thread::Sleep(internal::kHousekeepingSleepMs);
        const uint32_t now = internal::MillisecondsNow();
        if (now - remembered < internal::kHousekeepingPeriodMs)
            continue;
        // Moves to the present time and not on by one period, so a thread that was held up does
        // not run several sweeps in a row to catch up.
        remembered = now;
        // Lock refuses once shutdown has begun, so the sweep cannot run on rows that are being
        // freed. The observer is called after Unlock and so does not hold up other writers.
        if (Log::Lock(0)) {
            CloseFiles(state, false);
            Log::Unlock();
            if (auto observer = g_observer.load())
                observer(g_observerUser.load());
        }
    }
    state->threadFinished.store(true);
    return 0;
}

}  // namespace

namespace internal {

Time::Timestamp WallNow() {
    const WallClock clock = g_wallClock.load(std::memory_order_acquire);
    return clock != nullptr ? clock() : Time::GetTime();
}

uint32_t MillisecondsNow() {
    const MillisecondClock clock = g_msClock.load(std::memory_order_acquire);
    return clock != nullptr ? clock() : static_cast<uint32_t>(Time::GetMilliseconds());
}

LogState* GetState() {
    return State();
}

// Does no range check: the caller must hold the mutex through a successful Lock for this channel,
// which guarantees that the row exists.
const ChannelRow& Row(const LogState* state, int32_t channel) {
    return state->rows[channel];
}

// Row 0 acts as a master switch. Its flag silences every channel, and a channel's own 0 cannot
// override it.
bool IsOff(const LogState* state, int32_t channel) {
    return state->rows[channel].off != 0 || state->rows[0].off != 0;
}

bool HasNoTimestamps(const LogState* state, int32_t channel) {
    return state->rows[channel].noTimestamps != 0 || state->rows[0].noTimestamps != 0;
}

// Falls back from the channel's row to row 0 and then to the default, so the result is never null.
const char* ModeOf(const LogState* state, int32_t channel) {
    const char* mode = state->rows[channel].mode;
    if (mode == nullptr)
        mode = state->rows[0].mode;
    return mode != nullptr ? mode : kDefaultMode;
}

// A limit of 0 means that row 0 decides, so a channel cannot ask for a limit of 0 itself. Channel
// 1 starts with its own 1 and keeps it when row 0 changes.
uint32_t MaxOpenOf(const LogState* state, int32_t channel) {
    const uint32_t own = state->rows[channel].maxOpenMs;
    return own != 0 ? own : state->rows[0].maxOpenMs;
}

uint32_t MaxIdleOf(const LogState* state, int32_t channel) {
    const uint32_t own = state->rows[channel].maxIdleMs;
    return own != 0 ? own : state->rows[0].maxIdleMs;
}

}  // namespace internal

// Starts the log on first use. After true, the mutex is held and the channel's row exists, and the
// same thread owes one Unlock; calls may nest because the mutex is recursive. After false, nothing
// is held.
bool Lock(int32_t channel) {
    if (channel < 0)
        return false;
    LogState* state = EnsureStarted();
    if (state == nullptr)
        return false;
    // A name before "::" is looked up among namespaces and types only, so Lock:: means the
    // namespace although this function has the same name.
    Lock::LockMutex(&state->mutex);
    // The status is checked again because Shutdown may have run between EnsureStarted and the
    // moment the mutex was obtained.
    if (state->status.load(std::memory_order_acquire) != internal::kStatusRunning ||
        !EnsureRow(state, channel)) {
        Lock::UnlockMutex(&state->mutex);
        return false;
    }
    return true;
}

// Call it only after a Lock that returned true. The result says nothing about the unlock: it is
// true even when no state exists.
bool Unlock() {
    if (LogState* state = State())
        Lock::UnlockMutex(&state->mutex);
    return true;
}

void Printf(int32_t channel, const char* name, const char* format, va_list args) {
    if (format == nullptr)
        return;
    // Stands before Lock so that errors from starting the log are hidden as well; being declared
    // first in the function, it restores the caller's errors after the mutex has been released.
    QuietErrors quiet;
    if (!Log::Lock(channel))
        return;
    LogState* state = State();
    if (!internal::IsOff(state, channel)) {
        if (channel == kCallbackChannel) {
            // The callback runs with the log's mutex held. It can take the mutex again on its own
            // thread, but other threads that want to log wait until it returns.
            if (const Callback callback = g_callback.load()) {
                char text[kCallbackTextSize];
                String::VSNPrintf(text, sizeof text, format, args);
                callback(name != nullptr ? name : "", text);
            }
        } else if (name != nullptr) {
            Slot* slot = OpenChannelFile(state, channel, name, false);
            if (slot != nullptr) {
                char local[2048];
                va_list again;
                // Formatting uses up the argument list, so the copy for a possible second pass has
                // to be made before the first.
                va_copy(again, args);
                const int total = String::VSNPrintf(local, sizeof local, format, args);
                // The total leaves out the terminator: 2047 characters fit the local buffer, while
                // 2048 go to a second pass with 2049 bytes from the heap.
                if (total >= 0 && static_cast<size_t>(total) < sizeof local) {
                    WriteEntry(state, channel, slot, local, static_cast<size_t>(total));
                } else if (total > 0) {
                    char* text = static_cast<char*>(std::malloc(static_cast<size_t>(total) + 1));
                    if (text != nullptr) {
                        String::VSNPrintf(text, static_cast<uint32_t>(total) + 1, format, again);
                        WriteEntry(state, channel, slot, text, static_cast<size_t>(total));
                        std::free(text);
                    }
                }
                va_end(again);
            }
        }
    }
    Log::Unlock();
}

void Print(int32_t channel, const char* name, const char* format, ...) {
    va_list args;
    va_start(args, format);
    Printf(channel, name, format, args);
    va_end(args);
}

// Opens the file in binary mode whatever the channel's mode is, and does nothing on the callback
// channel. A length of 0 is valid and writes just the time stamp, if the channel has one.
void LogWriteRaw(int32_t channel, const char* name, const void* data, int32_t length) {
    if (name == nullptr || length < 0 || (data == nullptr && length > 0))
        return;
    QuietErrors quiet;
    if (!Log::Lock(channel))
        return;
    LogState* state = State();
    if (!internal::IsOff(state, channel) && channel != kCallbackChannel) {
        if (Slot* slot = OpenChannelFile(state, channel, name, true))
            WriteEntry(state, channel, slot, data, static_cast<size_t>(length));
    }
    Log::Unlock();
}

// The question itself starts the log and creates the row when needed. False can also mean an
// invalid channel or a log that has shut down.
bool IsChannelEnabled(int32_t channel) {
    if (!Log::Lock(channel))
        return false;
    const bool enabled = !internal::IsOff(State(), channel);
    Log::Unlock();
    return enabled;
}

bool AreTimestampsEnabled(int32_t channel) {
    if (!Log::Lock(channel))
        return false;
    const bool enabled = !internal::HasNoTimestamps(State(), channel);
    Log::Unlock();
    return enabled;
}

// Pointer options travel as integers. Mode, banner and header are stored as given and must stay
// valid while they are set; the folder is copied. New limits count from the next sweep, while a
// new mode does not touch a file that is already open.
void SetChannelOption(int32_t channel, int32_t option, uintptr_t value) {
    if (!Log::Lock(channel))
        return;
    ChannelRow& row = State()->rows[channel];
    switch (option) {
        case kOptionMode:
            row.mode = reinterpret_cast<const char*>(value);
            break;
        case kOptionBanner:
            row.banner = reinterpret_cast<TextFunction>(value);
            break;
        case kOptionHeader:
            row.header = reinterpret_cast<TextFunction>(value);
            break;
        case kOptionOff:
            // Only the lowest bit counts: 1 and 3 switch the channel off, 0 and 2 leave it on.
            row.off = static_cast<uint8_t>(value & 1);
            break;
        case kOptionNoTimestamps:
            row.noTimestamps = static_cast<uint8_t>(value & 1);
            break;
        case kOptionMaxOpenTime:
            row.maxOpenMs = static_cast<uint32_t>(value);
            break;
        case kOptionMaxIdleTime:
            row.maxIdleMs = static_cast<uint32_t>(value);
            break;
        case kOptionFolder:
            std::free(row.folder);
            row.folder = CopyFolder(reinterpret_cast<const char*>(value));
            break;
        default:
            break;
    }
    Log::Unlock();
}

// Unlike ModeOf, this does not end at the built-in default, so null is possible when neither row
// has a mode.
const char* GetChannelMode(int32_t channel) {
    if (!Log::Lock(channel))
        return nullptr;
    const char* mode = State()->rows[channel].mode;
    if (mode == nullptr)
        mode = State()->rows[0].mode;
    Log::Unlock();
    return mode;
}

uint32_t GetMaxOpenTime(int32_t channel) {
    if (!Log::Lock(channel))
        return 0;
    const uint32_t value = internal::MaxOpenOf(State(), channel);
    Log::Unlock();
    return value;
}

uint32_t GetMaxIdleTime(int32_t channel) {
    if (!Log::Lock(channel))
        return 0;
    const uint32_t value = internal::MaxIdleOf(State(), channel);
    Log::Unlock();
    return value;
}

const char* GetChannelFolder(int32_t channel) {
    if (!Log::Lock(channel))
        return nullptr;
    const char* folder = State()->rows[channel].folder;
    if (folder == nullptr)
        folder = State()->rows[0].folder;
    Log::Unlock();
    return folder;
}

// The caller owns the text, which comes from the same functions whose results WriteText frees. The
// function runs while the log's mutex is held.
char* MakeBanner(int32_t channel) {
    if (!Log::Lock(channel))
        return nullptr;
    const ChannelRow& row = State()->rows[channel];
    const TextFunction banner = row.banner != nullptr ? row.banner : State()->rows[0].banner;
    char* text = banner != nullptr ? banner() : nullptr;
    Log::Unlock();
    return text;
}

char* MakeDayHeader(int32_t channel) {
    if (!Log::Lock(channel))
        return nullptr;
    const ChannelRow& row = State()->rows[channel];
    const TextFunction header = row.header != nullptr ? row.header : State()->rows[0].header;
    char* text = header != nullptr ? header() : nullptr;
    Log::Unlock();
    return text;
}

void SetCallback(Callback callback) {
    g_callback.store(callback);
}

// Reads the count and grows the table under one hold of the mutex, so two callers cannot receive
// the same number. With 7 rows it returns 7 and leaves 8; with fewer than 5 it starts at 5. When
// the row cannot be made, the result is -1.
int32_t AddChannel() {
    LogState* state = EnsureStarted();
    if (state == nullptr)
        return -1;
    Lock::LockMutex(&state->mutex);
    int32_t channel = -1;
    if (state->status.load(std::memory_order_acquire) == internal::kStatusRunning) {
        channel = state->channelCount > 5 ? state->channelCount : 5;
        if (!EnsureRow(state, channel))
            channel = -1;
    }
    Lock::UnlockMutex(&state->mutex);
    return channel;
}

void CloseIdleFiles() {
    QuietErrors quiet;
    if (!Log::Lock(0))
        return;
    CloseFiles(State(), false);
    Log::Unlock();
}

// The channel serves only for the checks in Lock; the files of every channel are closed.
void CloseAllFiles(int32_t channel) {
    QuietErrors quiet;
    if (!Log::Lock(channel))
        return;
    CloseFiles(State(), true);
    Log::Unlock();
}

// Works on the caller's file without taking the log's mutex, and does not need the log to be
// running.
bool WriteTimestamp(File::StreamRecord* file, Time::Timestamp time) {
    if (file == nullptr)
        return false;
    QuietErrors quiet;
    char stamp[32];
    const int32_t length = internal::FormatTimestamp(time, stamp, sizeof stamp);
    return WriteAll(file, stamp, static_cast<size_t>(length));
}

// Uses the time at which the log started, so files opened hours apart show the same start. Before
// any state exists, the present time stands in.
char* MakeStartBanner() {
    LogState* state = State();
    return internal::FormatStartBanner(state != nullptr ? state->startTime : internal::WallNow());
}

char* MakeDayHeaderText() {
    return internal::FormatDayHeader(internal::WallNow());
}

// The status changes under the mutex, so that later Lock calls fail. The mutex is then released
// before the join, because the housekeeping thread may be waiting for it. A second call ends at
// the status check.
void Shutdown() {
    QuietErrors quiet;
    std::lock_guard<std::mutex> hold(g_lifecycleLock);
    LogState* state = State();
    if (state == nullptr || state->status.load(std::memory_order_acquire) <= 0)
        return;
    Lock::LockMutex(&state->mutex);
    state->status.store(internal::kStatusShutDown, std::memory_order_release);
    Lock::UnlockMutex(&state->mutex);
    if (state->wakeReady)
        Lock::SignalEvent(&state->wake);
    if (state->thread != nullptr) {
        Thread::Wait(state->thread);
        Thread::Release(state->thread);
        state->thread = nullptr;
    }
    state->threadStarted = false;
    // A writer that was already inside finishes before the files go.
    Lock::LockMutex(&state->mutex);
    CloseFiles(state, true);
    for (int32_t channel = 0; channel < state->channelCount; ++channel)
        std::free(state->rows[channel].folder);
    std::free(state->rows);
    state->rows = nullptr;
    state->channelCount = 0;
    std::free(state->pool);
    state->pool = nullptr;
    state->poolUsed = 0;
    state->poolCapacity = 0;
    // Drops the names and paths that belonged to the pool and clears the banner flags, so a log
    // started again writes its banners anew. The files must be closed before this, or their
    // handles would be lost.
    std::memset(state->slots, 0, sizeof state->slots);
    Lock::UnlockMutex(&state->mutex);
}

void SetClocksForTesting(WallClock wall, MillisecondClock milliseconds) {
    g_wallClock.store(wall, std::memory_order_release);
    g_msClock.store(milliseconds, std::memory_order_release);
}

// The override is read only while the built-in rows are made, so it has to be set before the first
// use after a start; changing it later does not alter existing rows.
void SetApplicationFolderForTesting(bool override, const char* folder) {
    std::lock_guard<std::mutex> hold(g_folderSeamLock);
    std::free(g_folderOverrideText);
    g_folderOverrideText = nullptr;
    g_folderOverride = override;
    if (override && folder != nullptr) {
        const size_t n = std::strlen(folder) + 1;
        g_folderOverrideText = static_cast<char*>(std::malloc(n));
        if (g_folderOverrideText != nullptr)
            std::memcpy(g_folderOverrideText, folder, n);
    }
}

void SetHousekeepingObserverForTesting(void (*observer)(void*), void* user) {
    // Stored before the observer, so that a housekeeping thread which sees the new observer also
    // finds its argument.
    g_observerUser.store(user);
    g_observer.store(observer);
}

void ResetForTesting() {
    // Has to return before the lock below is taken, since it takes the same non-recursive lock
    // itself. The state and its mutex stay allocated, and the next use starts them again.
    Shutdown();
    std::lock_guard<std::mutex> hold(g_lifecycleLock);
    if (LogState* state = State())
        state->status.store(internal::kStatusNotStarted, std::memory_order_release);
}

bool IsFileOpenForTesting(const char* name) {
    if (name == nullptr || !Log::Lock(0))
        return false;
    bool open = false;
    for (const Slot& slot : State()->slots) {
        // A slot keeps its name after its file is closed, so a matching name alone does not prove
        // that the file is open.
        if (slot.name != nullptr && slot.file != nullptr && std::strcmp(slot.name, name) == 0)
            open = true;
    }
    Log::Unlock();
    return open;
}

int32_t GetOpenFileCountForTesting() {
    if (!Log::Lock(0))
        return 0;
    int32_t count = 0;
    for (const Slot& slot : State()->slots)
        count += slot.file != nullptr ? 1 : 0;
    Log::Unlock();
    return count;
}

namespace {

// Gives the module handle a plain function to call. It may follow an explicit Shutdown, because a
// log that is no longer running makes the second call return at once.
void ShutdownModule() {
    Shutdown();
}

// The module's own handle: its shutdown runs when the last use of "Corvalen::Log" is released
// at program end, after everything that depends on the log.
struct LogModuleHandle : Using::ModuleUse {
    LogModuleHandle() : ModuleUse("Corvalen::Log", &ShutdownModule, {"Corvalen::Time"}) {}
};
CORVALEN_MODULE_STARTUP(Using::kStartupLog) LogModuleHandle g_logModule;

}  // namespace

}  // namespace Corvalen::Log
