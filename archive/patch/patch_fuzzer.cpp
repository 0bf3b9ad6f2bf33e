// Reading, verifying and applying arbitrary patches, and the two decoders on their own. The first
// byte picks the target length (0-255, times 64), the next two the source length; the source
// follows, and the rest is the patch. The buffers are exactly as long as said, so ASan reports
// any access past them.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "archive/patch/patch.h"
#include "archive/patch/patch_transforms.h"
#include "core/error/error.h"
#include "core/memory/memory.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 3)
        return 0;
    const size_t targetLength = static_cast<size_t>(data[0]) * 64;
    size_t sourceLength = static_cast<size_t>(data[1]) | static_cast<size_t>(data[2]) << 8;
    if (sourceLength > size - 3)
        sourceLength = size - 3;
    const std::vector<uint8_t> source(data + 3, data + 3 + sourceLength);
    const std::vector<uint8_t> patch(data + 3 + sourceLength, data + size);

    std::string error;
    std::unique_ptr<Corvalen::Patch::Patch> read(Corvalen::Patch::ReadPatch(
        Corvalen::Patch::PatchBuffer::OverMemory(patch.data(), patch.size()), &error));
    if (read != nullptr) {
        read->Verify(source.data(), static_cast<uint32_t>(source.size()), &error);
        uint64_t payloadSize = 0;
        read->GetPayload(&payloadSize);
        std::vector<uint8_t> target(targetLength);
        read->Apply(source.data(), static_cast<uint32_t>(source.size()), target.data(),
                    static_cast<uint32_t>(target.size()));
    }
    std::vector<uint8_t> target(targetLength);
    Corvalen::Patch::ApplyBsDiff(patch.data(), patch.size(), target.data(),
                                 static_cast<uint32_t>(target.size()), source.data(),
                                 static_cast<uint32_t>(source.size()));
    uint64_t unpacked = patch.size();
    uint8_t* runs = Corvalen::Patch::UnpackPatchBuffer(patch.data(), &unpacked, 24);
    Corvalen::Memory::Free(runs);
    Corvalen::Error::SetErrorChain(nullptr);
    return 0;
}
