/*
 * Turns the raw bytes of a patch buffer into a Patch object and uses that object to check a source
 * and build the target from it. ReadPatch tries the chunked format first and the fixed-header
 * format only when the chunk search ends without a PTCH chunk and without a read failure. The
 * reader checks every range that a constructor will load, so construction itself has no way to
 * report an error. Callers then use Verify and Apply through the common base, and destroying the
 * patch also destroys its buffer.
 */
#include "archive/patch/patch.h"

#include <cstring>
#include <new>

#include "archive/patch/patch_transforms.h"
#include "core/format/printf.h"
#include "core/hash/checksum.h"
#include "core/hash/md5.h"
#include "core/hash/tables.h"

namespace Corvalen::Patch {
namespace {

// Each size counts from the start of its chunk: the 8-byte head plus 8 bytes of sizes, plus two
// 16-byte digests, or plus the 4-byte transform code.
constexpr uint32_t kChunkHeadSize = 8;
constexpr uint32_t kPtchChunkSize = 16;
constexpr uint32_t kMd5ChunkSize = 40;
constexpr uint32_t kXfrmHeadSize = 12;

constexpr char kNoMd5Chunk[] = "New style patch - couldn't find MD5 chunk";
constexpr char kNoTransformChunk[] = "New style patch - couldn't find transform chunk";
constexpr char kChunkPastEnd[] = "New style patch - chunk passes the end of the patch";
constexpr char kReadFailed[] = "Failed to read the patch";

void Md5Of(const uint8_t* data, uint32_t length, uint8_t* digest) {
    Hash::MD5Context context;
    Hash::MD5Init(&context);
    Hash::MD5Update(&context, data, length);
    Hash::MD5Final(&context, digest);
}

// Both fields are stored little-endian; the size includes these 8 bytes, so adding it to the
// chunk's offset gives the next chunk.
struct ChunkHead {
    uint32_t code = 0;
    uint32_t size = 0;
};

// The head of the chunk at `at`; false when it does not lie inside the patch (or cannot be read,
// which `failed` tells).
bool ReadHead(PatchBuffer* buffer, uint64_t at, ChunkHead* head, bool* failed) {
    // The first test keeps the subtraction from wrapping. With a size of 100, offset 96 leaves 4
    // bytes, fewer than a head, so the search simply ends and failed stays untouched.
    if (at > buffer->size() || buffer->size() - at < kChunkHeadSize)
        return false;
    const uint8_t* bytes = buffer->Range(at, kChunkHeadSize);
    if (bytes == nullptr) {
        *failed = true;
        return false;
    }
    head->code = LoadLE32(bytes);
    head->size = LoadLE32(bytes + 4);
    return true;
}

// Keeps the first reason: a text already present is not replaced.
void SetError(std::string* error, const char* text) {
    if (error != nullptr && error->empty())
        *error = text;
}

// The new-style reading. Sets *found when a "PTCH" chunk was seen; the patch, or null with the
// reason in `error`.
Patch* ReadNewStyle(PatchBuffer* buffer, std::string* error, bool* found) {
    bool failed = false;
    ChunkHead head;
    uint64_t at = 0;
    *found = false;
    while (ReadHead(buffer, at, &head, &failed)) {
        if (head.code == kCodePTCH) {
            *found = true;
            break;
        }
        // A zero size would leave the offset where it is and loop forever. Any other size moves it
        // forward, so the search must run off the end at last.
        if (head.size == 0)
            break;
        at += head.size;
    }
    if (!*found) {
        // The reason set here also stops ReadPatch from trying the legacy format on a buffer that
        // could not be read. With no reason set, the legacy reader gets its turn.
        if (failed)
            SetError(error, kReadFailed);
        return nullptr;
    }
    const uint64_t ptch = at;
    // ReadHead covered only the first 8 bytes, while the constructor also loads the two sizes
    // behind them.
    if (buffer->Range(ptch, kPtchChunkSize) == nullptr) {
        SetError(error, kChunkPastEnd);
        return nullptr;
    }

    // The offset still points at the PTCH chunk, so the first pass steps over it by its fixed 16
    // bytes, whatever its size field says. With PTCH at 0, the next head is read at 16.
    uint64_t md5 = 0;
    bool haveMd5 = false;
    while (!haveMd5 && ReadHead(buffer, at, &head, &failed)) {
        if (head.code == kCodePTCH) {
            at += kPtchChunkSize;
        } else if (head.code == kCodeMD5) {
            if (buffer->Range(at, kMd5ChunkSize) == nullptr) {
                SetError(error, kChunkPastEnd);
                return nullptr;
            }
            md5 = at;
            haveMd5 = true;
        } else if (head.size == 0) {
            break;
        } else {
            at += head.size;
        }
    }
    if (!haveMd5) {
        SetError(error, failed ? kReadFailed : kNoMd5Chunk);
        return nullptr;
    }

    // Starts on the MD5 chunk itself, which is passed by its own size field, not by the fixed 40;
    // a zero there ends the search without a transform. For the XFRM chunk, the lower bound of 12
    // keeps the later payload subtraction from wrapping.
    while (ReadHead(buffer, at, &head, &failed)) {
        if (head.code == kCodePTCH) {
            at += kPtchChunkSize;
        } else if (head.code == kCodeXFRM) {
            // The payload is read in place later: all of it must be inside the patch.
            if (head.size < kXfrmHeadSize || head.size > buffer->size() - at ||
                buffer->Range(at, kXfrmHeadSize) == nullptr) {
                SetError(error, kChunkPastEnd);
                return nullptr;
            }
            Patch* patch = new (std::nothrow) V2Patch(buffer, ptch, md5, at, head.size);
            if (patch == nullptr)
                SetError(error, "Out of memory");
            return patch;
        } else if (head.size == 0) {
            break;
        } else {
            at += head.size;
        }
    }
    SetError(error, failed ? kReadFailed : kNoTransformChunk);
    return nullptr;
}

Patch* ReadLegacy(PatchBuffer* buffer, std::string* error) {
    if (buffer->size() < kLegacyHeaderSize) {
        SetError(error, "Failed to read old-style header - too short?");
        return nullptr;
    }
    const uint8_t* header = buffer->Range(0, kLegacyHeaderSize);
    if (header == nullptr) {
        SetError(error, kReadFailed);
        return nullptr;
    }
    // The size is a little-endian 16-bit value, so the patch must begin with the bytes 24 and 0.
    if ((header[0] | header[1] << 8) != kLegacyHeaderSize) {
        SetError(error, "Old style patch - header size mismatch");
        return nullptr;
    }
    if (header[2] != 4) {
        SetError(error, "Old style patch - version mismatch");
        return nullptr;
    }
    // Flags are compared as whole values, not as bits: 3 is refused although 1 and 2 are both
    // known.
    if (LegacyTransformOfFlag(header[3]) == 0) {
        SetError(error, "Old style patch - Invalid flag for transform type");
        return nullptr;
    }
    Patch* patch = new (std::nothrow) LegacyPatch(buffer, header);
    if (patch == nullptr)
        SetError(error, "Out of memory");
    return patch;
}

}  // namespace

// A buffer must belong to one patch only, or it would be deleted twice.
Patch::~Patch() {
    delete buffer_;
}

// Relies on ReadNewStyle having fetched these same three ranges, since the results are not tested
// here. The digests are copied as one 32-byte block, source first.
V2Patch::V2Patch(PatchBuffer* buffer, uint64_t ptch, uint64_t md5, uint64_t xfrm, uint32_t xfrmSize)
    : Patch(buffer), xfrm_(xfrm), xfrmSize_(xfrmSize) {
    const uint8_t* sizes = buffer->Range(ptch, kPtchChunkSize);
    sourceSize_ = LoadLE32(sizes + 8);
    targetSize_ = LoadLE32(sizes + 12);
    std::memcpy(digests_, buffer->Range(md5, kMd5ChunkSize) + 8, sizeof digests_);
    type_ = LoadLE32(buffer->Range(xfrm, kXfrmHeadSize) + 8);
}

// A chunk of 112 bytes gives a payload of 100. When loading fails, the size is set to 0 along with
// the null result.
const uint8_t* V2Patch::GetPayload(uint64_t* size) {
    const uint8_t* payload = buffer_->Range(xfrm_ + kXfrmHeadSize, xfrmSize_ - kXfrmHeadSize);
    if (size != nullptr)
        *size = payload != nullptr ? xfrmSize_ - kXfrmHeadSize : 0;
    return payload;
}

// The transform receives the whole chunk, head included, not just the payload. The source is not
// compared with its MD5 here; that takes a separate call to Verify.
bool V2Patch::Apply(const uint8_t* source, uint32_t sourceLength, uint8_t* target,
                    uint32_t targetLength) {
    const uint8_t* chunk = buffer_->Range(xfrm_, xfrmSize_);
    return chunk != nullptr &&
           ApplyTransform(chunk, xfrmSize_, target, targetLength, source, sourceLength);
}

bool V2Patch::Verify(const uint8_t* data, uint32_t length, std::string* error) {
    uint8_t actual[Hash::kMD5DigestSize];
    Md5Of(data, length, actual);
    if (std::memcmp(actual, sourceMD5(), sizeof actual) == 0)
        return true;
    if (error != nullptr) {
        // Two hex digits for each digest byte and a terminator, 33 characters.
        char expectedText[2 * Hash::kMD5DigestSize + 1];
        char actualText[2 * Hash::kMD5DigestSize + 1];
        Hash::HexDigits(sourceMD5(), Hash::kMD5DigestSize, expectedText);
        Hash::HexDigits(actual, Hash::kMD5DigestSize, actualText);
        char text[String::kPrintfCapacity];
        String::Printf(text, "(MD5 mismatch: expected 0x%s, actual 0x%s.)", expectedText,
                       actualText);
        *error = text;
    }
    return false;
}

uint32_t LegacyTransformOfFlag(uint8_t flag) {
    switch (flag) {
        case 1:
            return kTransformCopy;
        case 2:
            return kTransformBsdp;
        case 4:
            return kTransformBsd0;
        case 16:
            return kTransformCpog;
        case 32:
            return kTransformCoup;
        default:
            return 0;
    }
}

LegacyPatch::LegacyPatch(PatchBuffer* buffer, const uint8_t* header)
    : Patch(buffer),
      type_(LegacyTransformOfFlag(header[3])),
      crc_(LoadLE32(header + 4)),
      sourceSize_(LoadLE32(header + 8)),
      targetSize_(LoadLE32(header + 12)) {}

const uint8_t* LegacyPatch::GetPayload(uint64_t* size) {
    const uint64_t total = buffer_->size();
    const uint8_t* payload = total >= kLegacyHeaderSize
                                 ? buffer_->Range(kLegacyHeaderSize, total - kLegacyHeaderSize)
                                 : nullptr;
    if (size != nullptr)
        *size = payload != nullptr ? total - kLegacyHeaderSize : 0;
    return payload;
}

bool LegacyPatch::Apply(const uint8_t* source, uint32_t sourceLength, uint8_t* target,
                        uint32_t targetLength) {
    // The cheap size tests come first, so the CRC is computed only over a source of the right
    // length.
    if (targetLength < targetSize_ || sourceLength != sourceSize_ ||
        Hash::Crc32(source, sourceLength, 0) != crc_)
        return false;
    // The difference transforms are given the patch from its first byte, header included.
    if (type_ == kTransformBsd0 || type_ == kTransformBsdp) {
        const uint8_t* whole = buffer_->Range(0, buffer_->size());
        return whole != nullptr && ApplyLegacyPayload(whole, buffer_->size(), target, targetLength,
                                                      source, sourceLength);
    }
    // Here the payload is the target's content, and the source serves only for the checks above.
    if (type_ == kTransformCopy || type_ == kTransformCpog) {
        uint64_t size = 0;
        const uint8_t* payload = GetPayload(&size);
        if (payload == nullptr || size > targetLength)
            return false;
        // An empty payload skips the call because memmove must not be given a null pointer, even
        // for zero bytes.
        if (size > 0)
            std::memmove(target, payload, size);
        return true;
    }
    return false;  // "COUP" never applies
}

// Apply repeats this CRC test itself, so a legacy patch refuses a wrong source even when Verify
// was not called.
bool LegacyPatch::Verify(const uint8_t* data, uint32_t length, std::string* error) {
    const uint32_t actual = Hash::Crc32(data, length, 0);
    if (actual == crc_)
        return true;
    if (error != nullptr) {
        char text[String::kPrintfCapacity];
        String::Printf(text, "(CRC mismatch: expected 0x%08x, actual 0x%08x.)", crc_, actual);
        *error = text;
    }
    return false;
}

Patch* ReadPatch(PatchBuffer* buffer, std::string* error) {
    if (buffer == nullptr) {
        SetError(error, kReadFailed);
        return nullptr;
    }
    std::string reason;
    bool newStyle = false;
    Patch* patch = ReadNewStyle(buffer, &reason, &newStyle);
    // A damaged new-style patch keeps its own error, because once PTCH was seen the legacy reader
    // is not tried.
    if (patch == nullptr && !newStyle && reason.empty())
        patch = ReadLegacy(buffer, &reason);
    if (patch == nullptr) {
        if (reason.empty())
            reason = "Unknown patch type!";
        if (error != nullptr)
            *error = reason;
        // Covers a failed allocation too: no patch object took the buffer over, so it is still
        // deleted just once.
        delete buffer;
    }
    return patch;
}

Patch* ReadMemoryPatch(const void* data, uint64_t size) {
    return ReadPatch(PatchBuffer::OverMemory(data, size), nullptr);
}

bool ApplyMemoryPatch(const void* patch, uint32_t patchSize, void* target, uint32_t targetLength,
                      const void* source, uint32_t sourceLength) {
    Patch* read = ReadMemoryPatch(patch, patchSize);
    if (read == nullptr)
        return false;
    const bool applied = read->Apply(static_cast<const uint8_t*>(source), sourceLength,
                                     static_cast<uint8_t*>(target), targetLength);
    // Reached whether or not the transform succeeded, and it frees the buffer with the patch.
    delete read;
    return applied;
}

}  // namespace Corvalen::Patch
