/*
 * Builds a table of loaded images from the loader's program headers and resolves addresses and
 * names against the ELF files on disk. ListImages passes a ListContext through dl_iterate_phdr to
 * AddImage, which fills one Image per callback; its bias and path are what the symbol lookups need
 * later. Both lookups take the same path: MapFile gives a view, FindTables finds the symbol tables
 * in it, the entries are scanned one by one, and Release ends the use of the view. Mappings are
 * shared through g_mapped, whose slots are claimed with atomics and never emptied, so a view taken
 * from it stays valid until the process ends.
 */
#include "platform/image_list/image_list.h"

#include <elf.h>
#include <fcntl.h>
#include <link.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstddef>
#include <cstring>

namespace Platform::Images {
namespace {

// Carries the caller's array through the loader's void pointer. `count` is both the result and the
// index of the next free element.
struct ListContext {
    Image* out;
    int capacity;
    int count;
};

// Cuts the text to size - 1 bytes and ends it with a zero byte: with size 4, "abcdef" becomes
// "abc". A null source gives an empty string. The terminator is written in any case, so
// destination needs room for at least one byte.
void CopyText(char* destination, size_t size, const char* source) {
    size_t i = 0;
    for (; source != nullptr && source[i] != '\0' && i + 1 < size; ++i)
        destination[i] = source[i];
    destination[i] = '\0';
}

// Walks the notes in memory, not in the file, so it also works for an image without one. It relies
// on AddImage having zeroed the Image: a build id shorter than 16 bytes leaves the rest of uuid
// zero, and without a build id hasUuid stays false.
void ReadBuildId(const dl_phdr_info* info, Image* image) {
    for (int i = 0; i < info->dlpi_phnum; ++i) {
        const ElfW(Phdr)& segment = info->dlpi_phdr[i];
        if (segment.p_type != PT_NOTE)
            continue;
        const auto* at = reinterpret_cast<const uint8_t*>(info->dlpi_addr + segment.p_vaddr);
        const uint8_t* end = at + segment.p_memsz;
        while (at + sizeof(ElfW(Nhdr)) <= end) {
            const auto* note = reinterpret_cast<const ElfW(Nhdr)*>(at);
            const uint8_t* name = at + sizeof(ElfW(Nhdr));
            // Name and descriptor are each padded to a multiple of 4, while the sizes in the note
            // are unpadded: a size of 5 takes up 8 bytes, a size of 20 takes up 20.
            const uint8_t* desc = name + ((note->n_namesz + 3) & ~3u);
            const uint8_t* next = desc + ((note->n_descsz + 3) & ~3u);
            if (next > end)
                break;
            // The name size counts the terminating zero, so "GNU" has size 4 and the memcmp covers
            // the terminator too. The type alone is not enough, as note types are only unique per
            // name.
            if (note->n_type == NT_GNU_BUILD_ID && note->n_namesz == 4 &&
                std::memcmp(name, "GNU", 4) == 0) {
                const size_t length = note->n_descsz < 16 ? note->n_descsz : 16;
                std::memcpy(image->uuid, desc, length);
                image->hasUuid = true;
                return;
            }
            at = next;
        }
    }
}

// Callback of dl_iterate_phdr: a result other than 0 ends the walk, which is how a full array
// stops it.
int AddImage(dl_phdr_info* info, size_t, void* data) {
    auto* context = static_cast<ListContext*>(data);
    if (context->count >= context->capacity)
        return 1;
    Image* image = &context->out[context->count];
    std::memset(image, 0, sizeof *image);
    image->bias = info->dlpi_addr;
    bool first = true;
    for (int i = 0; i < info->dlpi_phnum; ++i) {
        const ElfW(Phdr)& segment = info->dlpi_phdr[i];
        if (segment.p_type != PT_LOAD)
            continue;
        const uint64_t start = info->dlpi_addr + segment.p_vaddr;
        const uint64_t end = start + segment.p_memsz;
        // The header address is the segment's start rounded down to its alignment, a power of two:
        // with p_vaddr 0x1040 and p_align 0x1000, 0x40 is taken off.
        if (first) {
            // The first loaded segment starts with the ELF header.
            image->header = start - (segment.p_vaddr - (segment.p_vaddr & ~(segment.p_align - 1)));
            image->start = start;
            image->end = end;
            first = false;
        }
        // start and end grow to enclose all loaded segments, so gaps between segments count as
        // part of the image in FindImage.
        if (start < image->start)
            image->start = start;
        if (end > image->end)
            image->end = end;
        if ((segment.p_flags & PF_X) != 0) {
            // 0 means no executable segment was seen yet; without that test the minimum would stay
            // 0.
            if (image->textStart == 0 || start < image->textStart)
                image->textStart = start;
            if (end > image->textEnd)
                image->textEnd = end;
        }
    }
    // count is not raised here, so the next image takes this element over and clears it again.
    if (first)
        return 0;  // nothing loaded
    // readlink writes no terminator, hence the byte held back in its size and the zero written at
    // the returned length. A failure leaves an empty path.
    if (info->dlpi_name == nullptr || info->dlpi_name[0] == '\0') {
        // The executable: the loader gives it no name.
        const ssize_t got = readlink("/proc/self/exe", image->path, sizeof image->path - 1);
        image->path[got > 0 ? got : 0] = '\0';
    } else {
        char resolved[PATH_MAX];
        CopyText(image->path, sizeof image->path,
                 realpath(info->dlpi_name, resolved) != nullptr ? resolved : info->dlpi_name);
    }
    ReadBuildId(info, image);
    ++context->count;
    return 0;
}

// An image file mapped for reading its symbols. Mappings are made on first need and kept, in a
// table filled without locks: a lookup that loses the race for a slot gives its mapping back.
struct Mapped {
    // Claimed by compare-exchange from 0 and not changed afterwards. data and size may be read
    // only once `ready` is seen true.
    std::atomic<uint64_t> key{0};  // device and inode of the file, mixed; 0 = empty
    const uint8_t* data = nullptr;
    size_t size = 0;
    std::atomic<bool> ready{false};
};

constexpr int kMappedCapacity = 128;
Mapped g_mapped[kMappedCapacity];

struct FileView {
    const uint8_t* data;
    size_t size;
    bool owned;  // unmapped by the caller
};

// On success the view must go to Release after its last use. On failure the view is left as it was
// and nothing stays open.
bool MapFile(const char* path, FileView* view) {
    const int file = open(path, O_RDONLY | O_CLOEXEC);
    if (file < 0)
        return false;
    struct stat info;
    // The minimum size lets FindTables read the ELF header without a check of its own.
    if (fstat(file, &info) != 0 || !S_ISREG(info.st_mode) ||
        info.st_size < static_cast<off_t>(sizeof(ElfW(Ehdr)))) {
        close(file);
        return false;
    }
    // The size is part of the key so that a file whose length changed under the same inode is not
    // served from the older mapping.
    const uint64_t key = (static_cast<uint64_t>(info.st_dev) << 40) ^ info.st_ino ^
                         static_cast<uint64_t>(info.st_size) << 20;
    // A slot that is claimed but not yet ready counts as no match; this call then makes a mapping
    // of its own instead of waiting for the other thread, which might be stopped.
    for (Mapped& slot : g_mapped) {
        if (slot.key.load(std::memory_order_acquire) == key &&
            slot.ready.load(std::memory_order_acquire)) {
            close(file);
            *view = {slot.data, slot.size, false};
            return true;
        }
    }
    void* data = mmap(nullptr, static_cast<size_t>(info.st_size), PROT_READ, MAP_PRIVATE, file, 0);
    // The mapping stays valid without the descriptor.
    close(file);
    if (data == MAP_FAILED)
        return false;
    const auto* bytes = static_cast<const uint8_t*>(data);
    const size_t size = static_cast<size_t>(info.st_size);
    for (Mapped& slot : g_mapped) {
        // Reset for each slot, because a failed exchange stores the key it found here. If no slot
        // is free, the view is marked as owned and Release unmaps it.
        uint64_t expected = 0;
        if (slot.key.compare_exchange_strong(expected, key, std::memory_order_acq_rel)) {
            slot.data = bytes;
            slot.size = size;
            // The release store comes last: it makes data and size visible to a thread that reads
            // `ready` with acquire.
            slot.ready.store(true, std::memory_order_release);
            *view = {bytes, size, false};
            return true;
        }
    }
    *view = {bytes, size, true};
    return true;
}

void Release(const FileView& view) {
    if (view.owned)
        munmap(const_cast<uint8_t*>(view.data), view.size);
}

// One symbol table of the file: its entries and its string table, bounds checked.
struct SymbolTable {
    const ElfW(Sym) * symbols = nullptr;
    size_t count = 0;
    const char* strings = nullptr;
    size_t stringsSize = 0;
};

// Subtracts instead of adding, so huge offsets from a damaged file cannot wrap around: with a size
// of 1000 and offset 990, a length of 20 fails against the 10 bytes left.
bool InFile(const FileView& view, uint64_t offset, uint64_t length) {
    return offset <= view.size && length <= view.size - offset;
}

// The file's symbol tables: [0] the full one (.symtab), [1] the dynamic one; empty ones skipped.
int FindTables(const FileView& view, SymbolTable tables[2]) {
    const auto* header = reinterpret_cast<const ElfW(Ehdr)*>(view.data);
    if (std::memcmp(header->e_ident, ELFMAG, SELFMAG) != 0 ||
        header->e_ident[EI_CLASS] != ELFCLASS64 || header->e_shentsize != sizeof(ElfW(Shdr)) ||
        !InFile(view, header->e_shoff, static_cast<uint64_t>(header->e_shnum) * sizeof(ElfW(Shdr))))
        return 0;
    const auto* sections = reinterpret_cast<const ElfW(Shdr)*>(view.data + header->e_shoff);
    int found = 0;
    for (const uint32_t type :
         {static_cast<uint32_t>(SHT_SYMTAB), static_cast<uint32_t>(SHT_DYNSYM)}) {
        for (int i = 0; i < header->e_shnum; ++i) {
            const ElfW(Shdr)& section = sections[i];
            if (section.sh_type != type || section.sh_entsize != sizeof(ElfW(Sym)) ||
                section.sh_link >= header->e_shnum ||
                !InFile(view, section.sh_offset, section.sh_size))
                continue;
            const ElfW(Shdr)& strings = sections[section.sh_link];
            if (!InFile(view, strings.sh_offset, strings.sh_size) || strings.sh_size == 0)
                continue;
            SymbolTable& table = tables[found++];
            table.symbols = reinterpret_cast<const ElfW(Sym)*>(view.data + section.sh_offset);
            // Rounds down, so an incomplete entry at the end is not read.
            table.count = section.sh_size / sizeof(ElfW(Sym));
            table.strings = reinterpret_cast<const char*>(view.data + strings.sh_offset);
            table.stringsSize = strings.sh_size;
            break;
        }
    }
    return found;
}

// The result points into the mapping and is valid only until the view is released. Null means the
// entry has no usable name.
const char* NameOf(const SymbolTable& table, const ElfW(Sym) & symbol) {
    if (symbol.st_name >= table.stringsSize)
        return nullptr;
    const char* name = table.strings + symbol.st_name;
    // The table must end its last name; a name that runs off it is not taken.
    if (std::memchr(name, '\0', table.stringsSize - symbol.st_name) == nullptr)
        return nullptr;
    return name;
}

size_t LeadingUnderscores(const char* name) {
    size_t count = 0;
    while (name[count] == '_')
        ++count;
    return count;
}

// Undefined symbols are imports without an address in this file. Thread-local symbols are left out
// because their value is an offset, not an address; untyped ones are kept because assembly labels
// often have no type.
bool IsCodeOrData(const ElfW(Sym) & symbol) {
    const int type = ELF64_ST_TYPE(symbol.st_info);
    return symbol.st_shndx != SHN_UNDEF &&
           (type == STT_FUNC || type == STT_OBJECT || type == STT_NOTYPE || type == STT_GNU_IFUNC);
}

}  // namespace

int ListImages(Image* out, int capacity) {
    if (out == nullptr || capacity <= 0)
        return 0;
    ListContext context{out, capacity, 0};
    dl_iterate_phdr(AddImage, &context);
    return context.count;
}

uint64_t ImageListGeneration() {
    uint64_t generation = 0;
    // The counters are the same in each callback, so the first one is enough and returns 1 to
    // stop. Removals go in the upper half: 9 adds and 2 removals give 2 * 2^32 + 9 = 8589934601.
    // Unloading one image and loading another therefore still changes the number.
    dl_iterate_phdr(
        [](dl_phdr_info* info, size_t size, void* data) {
            // The counters are there in every loader of the last twenty years; without them the
            // answer stays 0, "not known".
            if (size >= offsetof(dl_phdr_info, dlpi_subs) + sizeof info->dlpi_subs)
                *static_cast<uint64_t*>(data) = info->dlpi_adds + (info->dlpi_subs << 32);
            return 1;
        },
        &generation);
    return generation;
}

const Image* FindImage(const Image* images, int count, uint64_t address) {
    for (int i = 0; i < count; ++i) {
        if (address >= images[i].start && address < images[i].end)
            return &images[i];
    }
    return nullptr;
}

bool FindSymbol(const Image& image, uint64_t address, char* name, size_t size, uint64_t* start) {
    if (name != nullptr && size > 0)
        name[0] = '\0';
    FileView view;
    if (!MapFile(image.path, &view))
        return false;
    SymbolTable tables[2];
    const int count = FindTables(view, tables);
    // Symbol values are file addresses: with bias 0x7f0000000000, address 0x7f0000001234 becomes
    // 0x1234.
    const uint64_t target = address - image.bias;
    const char* bestName = nullptr;
    uint64_t bestStart = 0;
    bool bestSized = false;
    // The best match is carried over from one table to the next, so a sizeless match from the full
    // table can still lose to a sized one from the dynamic table.
    for (int t = 0; t < count; ++t) {
        const SymbolTable& table = tables[t];
        for (size_t i = 0; i < table.count; ++i) {
            const ElfW(Sym)& symbol = table.symbols[i];
            if (!IsCodeOrData(symbol) || symbol.st_value == 0 || symbol.st_value > target)
                continue;
            const bool sized = symbol.st_size != 0;
            // The end is exclusive: a symbol at 0x1000 with size 0x20 holds 0x101f but not 0x1020.
            if (sized && target >= symbol.st_value + symbol.st_size)
                continue;
            const char* symbolName = NameOf(table, symbol);
            if (symbolName == nullptr || symbolName[0] == '\0')
                continue;
            // A symbol that holds the address beats a sizeless one before it; among equals the
            // nearest start wins, and of names for the same start the public one ("getpid"
            // rather than its alias "__getpid").
            if (bestName == nullptr || (sized && !bestSized) ||
                (sized == bestSized && symbol.st_value > bestStart) ||
                (sized == bestSized && symbol.st_value == bestStart &&
                 LeadingUnderscores(symbolName) < LeadingUnderscores(bestName))) {
                bestName = symbolName;
                bestStart = symbol.st_value;
                bestSized = sized;
            }
        }
        if (bestName != nullptr && bestSized)
            break;  // the full table answered; the dynamic one holds nothing better
    }
    if (bestName != nullptr) {
        CopyText(name, size, bestName);
        if (start != nullptr)
            *start = bestStart + image.bias;
    }
    // bestName points into the mapping, so the copy has to be made before this.
    Release(view);
    return bestName != nullptr;
}

bool FindSymbolAddress(const Image& image, const char* name, uint64_t* address, uint64_t* size) {
    if (name == nullptr)
        return false;
    FileView view;
    if (!MapFile(image.path, &view))
        return false;
    SymbolTable tables[2];
    const int count = FindTables(view, tables);
    bool found = false;
    // The first match in table order wins, also when several local symbols share the name. The
    // outputs are written only on a match.
    for (int t = 0; t < count && !found; ++t) {
        const SymbolTable& table = tables[t];
        for (size_t i = 0; i < table.count; ++i) {
            const ElfW(Sym)& symbol = table.symbols[i];
            if (!IsCodeOrData(symbol) || symbol.st_value == 0)
                continue;
            const char* symbolName = NameOf(table, symbol);
            if (symbolName != nullptr && std::strcmp(symbolName, name) == 0) {
                if (address != nullptr)
                    *address = symbol.st_value + image.bias;
                if (size != nullptr)
                    *size = symbol.st_size;
                found = true;
                break;
            }
        }
    }
    Release(view);
    return found;
}

}  // namespace Platform::Images
