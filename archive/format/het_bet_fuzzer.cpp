// libFuzzer target over the HET and BET readers: the input is a 4-byte length, a HET body of
// that length and a BET body (the rest). What reads is then looked into: names looked up,
// every entry read, both tables saved again and read back, and names inserted.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "archive/format/het_bet.h"
#include "archive/format/layout.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace Corvalen::Kovex;
    if (size < 5)
        return 0;
    const uint32_t hetLength = LoadLE32(data);
    const uint8_t flags = data[4];
    const uint8_t* body = data + 5;
    const size_t rest = size - 5;
    if (hetLength > rest)
        return 0;
    const uint32_t openFlags = (flags & 1 ? kOpenKeepVerifyColumn : 0) |
                               (flags & 2 ? kOpenKeepMD5Column : 0) |
                               (flags & 4 ? kOpenKeepDeltaColumn : 0);
    std::unique_ptr<HetTable> het = ReadHetBody(body, hetLength);
    std::unique_ptr<BetTable> bet = ReadBetBody(body + hetLength, rest - hetLength, openFlags);
    if (bet != nullptr) {
        BlockEntry entry{};
        for (uint32_t i = 0; i < bet->entryCount && i < 4096; ++i) {
            BetReadEntry(bet.get(), i, &entry);
            BetGetHash2(bet.get(), i);
            BetGetVerifyPending(bet.get(), i);
        }
        std::vector<uint8_t> saved(BetBodySize(bet.get()));
        if (saved.size() < (1u << 26) &&
            SaveBlockTableToBuffer(bet.get(), saved.data(), saved.size()))
            ReadBetBody(saved.data(), saved.size(), openFlags);
    }
    if (het != nullptr) {
        for (const char* name : {"(listfile)", "(attributes)", "a.txt", "dir\\file.bin", ""})
            HetFindName(het.get(), name, bet.get());
        if (bet != nullptr && bet->entryCount > 0) {
            for (uint32_t i = 0; i < 8; ++i)
                HetInsert(het.get(), ("new" + std::to_string(i)).c_str(), i % bet->entryCount,
                          bet.get());
        }
        std::vector<uint8_t> saved(HetBodySize(het.get()));
        if (SaveHashEntryTableToBuffer(het.get(), saved.data(), saved.size()))
            ReadHetBody(saved.data(), saved.size());
    }
    return 0;
}
