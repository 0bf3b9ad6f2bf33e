// The core library's own text log: printf-style text appended to files named per call, grouped
// by numbered channels.
//
// A channel is a row of settings (fopen-style mode, banner and day-header functions, off, no
// time stamps, longest open and idle times, base folder); an empty field falls back to
// channel 0's. Files are opened on demand into one of 16 slots and closed again by the
// "Corvalen Log Thread" once their time limits have passed (checked every ~5 s), when a slot is
// needed for another name, by CloseIdleFiles/CloseAllFiles, and at shutdown. The first file a
// slot ever opens starts with the start banner; a later file that a slot creates starts with the
// day header.
//
// Use: Lock(channel); when it answered true and IsChannelEnabled(channel), Print/Printf; then
// Unlock. Lock may be nested on one thread (the log mutex is recursive).
//
// Files: written through the core file API (so layers pushed on the process-wide stack see
// them), created 0644 less the process's creation mask, never through a symbolic link at the
// file's own name; folders on the way are created 0755 less the mask. The mask is never changed.
// A file that cannot be opened (folder not creatable, link in the way, ...) makes the write do
// nothing. No function of this module changes the calling thread's last error or error chain.
//
// Folders: a base folder is used as a prefix, exactly as given ("\" read as "/"): give it with
// its trailing "/" (channel 0's default, the application folder, has one).
//
// Threads: every function may be called from any thread. Writes, option changes and the
// housekeeping pass run under the one log mutex. The channel-4 callback and the banner and
// header functions run with that mutex held. After Shutdown every Lock answers false, so nothing
// is written any more.
#pragma once

#include <cstdarg>
#include <cstdint>

#include "core/file/file_types.h"
#include "core/time/time.h"

namespace Corvalen::Log {

// Open-file slots: at most this many files are open at once.
inline constexpr int32_t kSlotCount = 16;
// The channels made when the log is first used; channels from here up start empty.
inline constexpr int32_t kBuiltInChannels = 6;
// Texts formatted for the channel-4 callback hold at most kCallbackTextSize - 1 characters.
inline constexpr int32_t kCallbackTextSize = 1024;
// Banner and day-header texts hold at most kBannerTextSize - 1 characters.
inline constexpr int32_t kBannerTextSize = 4096;
// A built file path holds at most kPathSize - 1 characters; a base folder at most
// kMaxBaseFolderLength; the machine name at most kMaxMachineNameLength bytes.
inline constexpr int32_t kPathSize = 1024;
inline constexpr int32_t kMaxBaseFolderLength = 511;
inline constexpr int32_t kMaxMachineNameLength = 255;

// Channel 4 hands its formatted texts to the callback instead of a file.
inline constexpr int32_t kCallbackChannel = 4;

// Option numbers of SetChannelOption, and what `value` carries for each.
enum ChannelOption : int32_t {
    kOptionMode = 0,          // const char*, kept by pointer: must live as long as the log
    kOptionBanner = 1,        // TextFunction
    kOptionHeader = 2,        // TextFunction
    kOptionOff = 3,           // bit 0
    kOptionNoTimestamps = 4,  // bit 0
    kOptionMaxOpenTime = 5,   // milliseconds (32-bit, unsigned)
    kOptionMaxIdleTime = 6,   // milliseconds (32-bit, unsigned)
    kOptionFolder = 7,        // const char*, copied with "\" as "/"; null clears it
};

// Banner and day-header functions: a new text from malloc (the log frees it), or null for none.
using TextFunction = char* (*)();
// The channel-4 callback: the name the writer passed ("" for none) and the formatted text.
// Both are borrowed for the call. Runs with the log mutex held.
using Callback = void (*)(const char* name, const char* text);

// Starts the log on first use. False, without locking, once the log is shut down, for a
// negative channel, or when the channel's row cannot be made; otherwise the mutex is held and
// the channel's row exists.
bool Lock(int32_t channel);
// Releases one Lock. Always true.
bool Unlock();

// Appends `format` with its arguments (the caller supplies any line end) to the file `name` of
// the channel, after the time stamp unless the channel has them off; channel 4 formats into
// kCallbackTextSize and calls the callback instead. Nothing is written when the channel is off,
// `name` is null, or the file cannot be opened. Meant for callers holding Lock(channel); takes
// the (recursive) lock itself as well. Formats accept "%I64" as "%ll".
void Printf(int32_t channel, const char* name, const char* format, va_list args);
void Print(int32_t channel, const char* name, const char* format, ...);
// Appends `length` bytes unchanged (after the time stamp unless off) to the file `name`, opened
// in binary append mode. Nothing for channel 4, an off channel or a negative length.
void LogWriteRaw(int32_t channel, const char* name, const void* data, int32_t length);

// False unless the log runs (or can start) and neither the channel nor channel 0 is off.
bool IsChannelEnabled(int32_t channel);
// False when the channel or channel 0 has time stamps off (or the log is shut down).
bool AreTimestampsEnabled(int32_t channel);

// Sets one field of the channel's row (see ChannelOption). Nothing once the log is shut down or
// for an unknown option.
void SetChannelOption(int32_t channel, int32_t option, uintptr_t value);
// The row's field, or channel 0's when the row's is empty; the neutral value (null, 0) once the
// log is shut down. The folder is borrowed until that channel's folder is set again or the log
// shuts down.
const char* GetChannelMode(int32_t channel);
uint32_t GetMaxOpenTime(int32_t channel);
uint32_t GetMaxIdleTime(int32_t channel);
const char* GetChannelFolder(int32_t channel);
// A new text from the row's (or channel 0's) function, to be freed with free(); null when there
// is no function or the log is shut down.
char* MakeBanner(int32_t channel);
char* MakeDayHeader(int32_t channel);

// Installs the process-wide channel-4 callback; null removes it.
void SetCallback(Callback callback);
// A channel number whose row is empty (it behaves like channel 0 until options are set): the
// larger of the channel count and 5. -1 once the log is shut down.
int32_t AddChannel();

// Closes every file whose channel's open or idle time has passed.
void CloseIdleFiles();
// Closes every open file (the channel only selects the row Lock makes sure of).
void CloseAllFiles(int32_t channel);

// Writes the time stamp of `time` ("HH:MM:SS.ffff ", UTC) to `file`. False when it could not
// be written.
bool WriteTimestamp(File::StreamRecord* file, Time::Timestamp time);

// The built-in channel-0 functions: the start banner and the day header.
char* MakeStartBanner();
char* MakeDayHeaderText();

// The module's shutdown (registered as "Corvalen::Log", run when its last use is released at
// program end): stops the housekeeping thread, closes every file and frees the tables. Later
// Locks answer false. Safe to call more than once.
void Shutdown();

// --- test seams ----------------------------------------------------------------------------
// Not for production code. They must not race with a running log's writers.

// Replaces the wall clock (start time, time stamps, day header dates) and the 32-bit
// millisecond clock (open and idle limits, the housekeeping period); null restores either.
using WallClock = Time::Timestamp (*)();
using MillisecondClock = uint32_t (*)();
void SetClocksForTesting(WallClock wall, MillisecondClock milliseconds);
// With `override` true, channel 0's folder when the channels are made is `folder` (null: no
// folder) instead of the application folder.
void SetApplicationFolderForTesting(bool override, const char* folder);
// Called on the housekeeping thread after each pass that closed expired files (without the log
// mutex held). Null removes it.
void SetHousekeepingObserverForTesting(void (*observer)(void*), void* user);
// Shuts the log down (when it runs) and makes it "not started" again, so the next Lock starts a
// fresh log (new start time, channels and slots).
void ResetForTesting();
// Whether a slot holds `name` with an open file, and how many files are open.
bool IsFileOpenForTesting(const char* name);
int32_t GetOpenFileCountForTesting();

}  // namespace Corvalen::Log
