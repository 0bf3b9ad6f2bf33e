/*
 * Assembles binary patches as plain strings, each helper appending its fields and returning the
 * bytes by value. DiffOf computes a difference and hands its parts to MakeBsDiff; PackRuns may
 * then shorten the result, and MakeV2Patch or the source/target form of MakeLegacyPatch puts the
 * headers and checksums around it. MakeDeltaFile adds the outermost header to a finished patch.
 * Sizes are narrowed to 32 bits on the way, and fields that contradict each other are written as
 * given.
 */
#include "archive/builder/patch_builder.h"

#include <algorithm>

#include "core/hash/checksum.h"
#include "core/hash/md5.h"

namespace Corvalen::Kovex::testing {
namespace {

// Writes the low byte first whatever the host's byte order: 0x12345678 becomes 78 56 34 12.
void Put32(std::string* out, uint32_t value) {
    for (int i = 0; i < 4; ++i)
        out->push_back(static_cast<char>(value >> (8 * i)));
}

}  // namespace

std::string SignMagnitude32(int64_t value) {
    // The sign goes to bit 31 and the magnitude keeps only its low 31 bits, so -5 becomes
    // 0x80000005, stored as 05 00 00 80.
    const uint32_t magnitude = static_cast<uint32_t>(value < 0 ? -value : value) & 0x7FFFFFFF;
    std::string out;
    Put32(&out, magnitude | (value < 0 ? 0x80000000u : 0));
    return out;
}

std::string MakeBsDiff(const std::vector<DiffStep>& steps, const std::string& diffBlock,
                       const std::string& extraBlock, uint32_t targetSize) {
    std::string control;
    for (const DiffStep& step : steps)
        control += SignMagnitude32(step.x) + SignMagnitude32(step.y) + SignMagnitude32(step.z);
    std::string out = "BSDIFF40";
    // The count is explicit because a "\0" literal would convert to an empty string. With the
    // padding the header is 8 + 3 * 8 = 32 bytes.
    const std::string pad(4, '\0');
    out += SignMagnitude32(static_cast<int64_t>(control.size())) + pad;
    out += SignMagnitude32(static_cast<int64_t>(diffBlock.size())) + pad;
    out += SignMagnitude32(targetSize) + pad;
    // The extra block's size has no header field; the block is simply what follows the other two.
    return out + control + diffBlock + extraBlock;
}

std::string DiffOf(const std::string& source, const std::string& target) {
    const size_t common = std::min(source.size(), target.size());
    std::string diff(common, '\0');
    // The subtraction wraps modulo 256: source 5 and target 3 give 0xFE, and adding 0xFE to 5
    // gives 3 again.
    for (size_t i = 0; i < common; ++i)
        diff[i] =
            static_cast<char>(static_cast<uint8_t>(target[i]) - static_cast<uint8_t>(source[i]));
    std::vector<DiffStep> steps;
    // An empty target gets no step, so the result is the bare header. A 10-byte source and a
    // 14-byte target give the step {10, 4, 0} and 32 + 12 + 10 + 4 = 58 bytes in all.
    if (!target.empty())
        steps.push_back(
            {static_cast<int32_t>(common), static_cast<int32_t>(target.size() - common), 0});
    return MakeBsDiff(steps, diff, target.substr(common), static_cast<uint32_t>(target.size()));
}

std::string PackRuns(const std::string& data, uint32_t adjustment) {
    std::string out;
    Put32(&out, static_cast<uint32_t>(data.size()) + adjustment);
    size_t at = 0;
    // Each pass emits one run of 1 to 128 bytes, and longer runs are split. The bytes 0 0 0 5 6
    // become 02, then 81 05 06; 200 zeros become 7F and 47, for 128 and 72.
    while (at < data.size()) {
        size_t run = 0;
        while (at + run < data.size() && run < 128 && data[at + run] == '\0')
            ++run;
        if (run > 0) {
            out.push_back(static_cast<char>(run - 1));
            at += run;
            continue;
        }
        // Here run is still 0 and the byte at this position is not zero, so at least one byte is
        // taken and run - 1 below cannot wrap.
        while (at + run < data.size() && run < 128 && data[at + run] != '\0')
            ++run;
        out.push_back(static_cast<char>(0x80 | (run - 1)));
        out.append(data, at, run);
        at += run;
    }
    return out;
}

std::string Md5Of(const std::string& data) {
    uint8_t digest[Hash::kMD5DigestSize];
    Hash::MD5Context context;
    Hash::MD5Init(&context);
    Hash::MD5Update(&context, data.data(), static_cast<uint32_t>(data.size()));
    Hash::MD5Final(&context, digest);
    return std::string(reinterpret_cast<const char*>(digest), sizeof digest);
}

uint32_t Crc32Of(const std::string& data) {
    return Hash::Crc32(data.data(), static_cast<uint32_t>(data.size()), 0);
}

// The array reference accepts a four-letter literal with its terminator, which is not written. A
// sizeField of 0 is stored as 0; only a negative one selects the computed size.
std::string Chunk(const char (&code)[5], const std::string& body, int64_t sizeField) {
    std::string out(code, 4);
    Put32(&out, sizeField >= 0 ? static_cast<uint32_t>(sizeField)
                               : static_cast<uint32_t>(8 + body.size()));
    return out + body;
}

std::string PtchChunk(uint32_t sourceSize, uint32_t targetSize) {
    std::string body;
    Put32(&body, sourceSize);
    Put32(&body, targetSize);
    return Chunk("PTCH", body);
}

std::string Md5Chunk(const std::string& sourceMD5, const std::string& targetMD5) {
    return Chunk("MD5_", sourceMD5 + targetMD5);
}

std::string XfrmChunk(uint32_t transform, const std::string& payload) {
    std::string body;
    Put32(&body, transform);
    return Chunk("XFRM", body + payload);
}

std::string MakeV2Patch(const std::string& source, const std::string& target, uint32_t transform) {
    std::string payload;
    // Any other transform value leaves the payload empty but is still written into the XFRM chunk.
    if (transform == Patch::kTransformBsdp)
        payload = DiffOf(source, target);
    else if (transform == Patch::kTransformBsd0)
        payload = PackRuns(DiffOf(source, target));
    return PtchChunk(static_cast<uint32_t>(source.size()), static_cast<uint32_t>(target.size())) +
           Md5Chunk(Md5Of(source), Md5Of(target)) + XfrmChunk(transform, payload);
}

std::string MakeLegacyPatch(uint8_t flag, uint32_t sourceCrc, uint32_t sourceSize,
                            uint32_t targetSize, const std::string& payload, uint16_t headerSize,
                            uint8_t version) {
    std::string out;
    // headerSize is only stored, low byte first; the header written here stays 2 + 1 + 1 + 3 * 4 +
    // 8 = 24 bytes whatever it says.
    out.push_back(static_cast<char>(headerSize));
    out.push_back(static_cast<char>(headerSize >> 8));
    out.push_back(static_cast<char>(version));
    out.push_back(static_cast<char>(flag));
    Put32(&out, sourceCrc);
    Put32(&out, sourceSize);
    Put32(&out, targetSize);
    out.append(8, '\0');
    return out + payload;
}

std::string MakeLegacyPatch(const std::string& source, const std::string& target, uint8_t flag) {
    // Flags other than 2 and 4 keep the target itself as payload.
    std::string payload = target;
    if (flag == 2)
        payload = DiffOf(source, target);
    else if (flag == 4)
        payload = PackRuns(DiffOf(source, target), Patch::kLegacyHeaderSize);
    return MakeLegacyPatch(flag, Crc32Of(source), static_cast<uint32_t>(source.size()),
                           static_cast<uint32_t>(target.size()), payload);
}

std::string MakeDeltaFile(const std::string& patch) {
    std::string out;
    out.push_back(static_cast<char>(kDeltaHeaderBytes));
    out.append(3, '\0');
    Put32(&out, 0x80000000u);
    Put32(&out, static_cast<uint32_t>(patch.size()));
    // The digest covers the patch alone, and its 16 bytes bring the header to 4 + 4 + 4 + 16 = 28.
    return out + Md5Of(patch) + patch;
}

}  // namespace Corvalen::Kovex::testing
