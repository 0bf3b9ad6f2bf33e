// Frame walks over the threads of the own process, and what they rest on: the images loaded
// and the symbols of their code.
//
// A walk follows the frame-pointer chain (the whole program is built with frame pointers). A
// thread's walk starts from its registers when they can be read (a parked thread, or one
// registered as stopped, see platform/thread_state), else, for the calling thread, from the
// walker's own frame. A frame whose return address lies in the signal return trampoline belongs
// to a signal delivery: the walk goes on from the interrupted context saved there.
//
// Threads are named by kernel thread id. Everything here may run in a crash handler while other
// threads are stopped: it allocates nothing and takes no lock, except RefreshImages, which asks
// the dynamic loader and must run before other threads are stopped, and PrepareImageNames.
//
// Threads: any thread; the image snapshot is replaced whole, so readers see the old or the new.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/thread_state/thread_state.h"

using CrashThread = Platform::ThreadState::ThreadId;

struct StackFrame {
    uint64_t pc;     // program counter
    uint64_t frame;  // address of the saved frame link
    uint64_t stack;  // address of the saved return address (the stack pointer for frame 0)
    uint32_t index;  // number from the innermost frame kept, 0 first
};

// Walks the thread's frames into `frames`, dropping the first `skip` (one more for the calling
// thread: the walker's own); returns the number of entries filled, at most `capacity`. Once the
// array is full it keeps its first capacity - floor(0.75 * capacity) entries and the outermost
// frames walked, each with its true index. 0 for thread 0 or capacity 0.
// Without `recover`, the walk takes the frame-pointer chain alone and leaves out the return
// addresses it finds on the stack above frames of code without frame pointers (which may be
// stale values that change while the thread sits still).
uint32_t CollectFrames(CrashThread thread, uint32_t skip, StackFrame* frames, uint32_t capacity,
                       bool recover = true);

// True when `pc` is the signal return trampoline: its frame is a signal delivery's, with the
// interrupted context saved above it.
bool IsSignalReturnAddress(uint64_t pc);

// The return addresses of the calling thread's own frame chain, innermost first; how many.
uint32_t CaptureReturnAddresses(uint64_t* values, uint32_t capacity);

// Takes a new snapshot of the loaded images (see above); true when one was taken.
bool RefreshImages();
// Reads the bundle identifier and version of every image of the snapshot that is the executable
// of an application bundle (it reads Info.plist files; not for crash time).
void PrepareImageNames();

// What is known about one code address.
struct AddressInfo {
    char symbol[512];           // demangled symbol name; "" when none
    uint64_t offset;            // address minus the symbol's start
    char bundleIdentifier[64];  // identifier of the image (its bundle's, or its file name)
    uint32_t imageIndex;        // index of the image in the snapshot
};

void GetAddressInfo(uint64_t address, AddressInfo* info);
// The symbol holding the address, demangled when asked; "" when none. True when an image holds
// the address.
bool GetSymbolName(uint64_t address, char* buffer, size_t size, bool demangle);
// The readable form of a symbol name; the name itself when it is not mangled or cannot be read.
// False only for a mangled name that could not be demangled.
bool DemangleSymbol(const char* name, char* buffer, size_t size);
// The address minus the load address of the image holding it; 0 when no image holds it.
uint64_t GetImageOffset(uint64_t address);
// The run-time address of the symbol `symbolName` (raw name) of the loaded image whose path
// (resolved) is `imagePath`, also of one the image does not export; 0 when there is none.
uint64_t FindImageSymbol(const char* imagePath, const char* symbolName);
// A thread (parked, stopped, or the calling one) with a frame inside the function `symbolName`
// (raw name, searched in every image); 0 when none.
CrashThread FindThreadInSymbol(const char* symbolName);
// MD5 of the image offsets of up to 50 frames of the thread, each as 8 little-endian bytes.
void ComputeStackSignature(CrashThread thread, uint8_t signature[16]);
// Names the calling thread after the demangled symbol holding `address`, or "" when none.
void NameThreadAfterSymbol(uint64_t address);

// The image snapshot, for the module dumps.
struct ImageRecord {
    uint64_t header;
    uint64_t textSize;  // from the header to the end of its code
    char path[256];
    char bundleIdentifier[64];
    char version[32];
    uint8_t uuid[16];
};
// The number of images in the snapshot, and one of them (false past the end).
uint32_t GetImageCount();
bool GetImageRecord(uint32_t index, ImageRecord* record);
// The index of the image holding the address; false when none.
bool FindImageIndex(uint64_t address, uint32_t* index);
