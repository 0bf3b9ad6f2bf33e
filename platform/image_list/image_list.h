// The images loaded in the own process (the executable, shared libraries, the vDSO) and the
// symbols of their files.
//
// ListImages asks the dynamic loader (dl_iterate_phdr), which takes the loader's lock: call it
// before stopping other threads, never while one of them may hold that lock stopped. It does not
// allocate. The symbol readers map the image's file read-only (open, mmap; kept mapped for later
// lookups) and allocate nothing and take no lock, so a crash handler may call them while other
// threads are stopped.
//
// Threads: any thread; lookups may overlap.
#pragma once

#include <cstddef>
#include <cstdint>

namespace Platform::Images {

struct Image {
    uint64_t header;     // address of the image's ELF header
    uint64_t bias;       // load bias: file addresses plus this are run-time addresses
    uint64_t textStart;  // the span of its executable segments
    uint64_t textEnd;    // (one past the last byte)
    uint64_t start;      // the span of all its loaded segments
    uint64_t end;
    char path[256];    // its file, resolved (the name the loader gave when there is no file)
    uint8_t uuid[16];  // the first 16 bytes of its build id, zero-padded
    bool hasUuid;
};

// Up to `capacity` loaded images in the loader's order (the executable first); the number
// written.
int ListImages(Image* out, int capacity);

// A number that changes whenever the loader adds or removes an image (it asks the loader, as
// ListImages does, but reads only its counters); 0 when the loader does not tell.
uint64_t ImageListGeneration();

// The image among `images` whose loaded segments hold `address`; null when none.
const Image* FindImage(const Image* images, int count, uint64_t address);

// The name (raw, as stored: C++ names still mangled) and start address of the function or object
// symbol of the image's file that holds `address`; a symbol without size holds the addresses up
// to the next symbol. False when the file cannot be read or no symbol holds the address.
bool FindSymbol(const Image& image, uint64_t address, char* name, size_t size, uint64_t* start);

// The run-time address of the symbol named `name` (exact, raw name) in the image's file, also
// of one the image does not export; false when there is none.
// `size` (may be null) gets the symbol's size as stored (0 for none).
bool FindSymbolAddress(const Image& image, const char* name, uint64_t* address,
                       uint64_t* size = nullptr);

}  // namespace Platform::Images
