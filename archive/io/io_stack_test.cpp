/*
 * Checks how layer stacks are built, cached and extended, mostly by looking at the records
 * themselves rather than by doing IO. Stacks from GetIOStack belong to the process-wide cache, so
 * tests share them and must neither free nor change them. Stacks grown on a local record with
 * PushIOLayer or BuildIOStack own heap copies, which the test gives back with FreeIOLayerCopies.
 * Only the test without a base layer sends requests through RunFileOperation; the others compare
 * masks, record addresses and operation entries.
 */
#include "archive/io/io_stack.h"

#include <gtest/gtest.h>

#include <cstring>
#include <thread>
#include <vector>

#include "archive/io/base_layers.h"

namespace System_Kovex {
namespace {

// The layers of a stack from the top down, each named by its own bit (0 for the terminal
// layer and for the hook layer).
std::vector<uint32_t> OwnBits(const IOLayer* top) {
    // A record's mask holds its own bit and those of the layers below it, so XOR with the mask
    // below leaves its own: 0x8202 over 0x8002 gives 0x200. This needs each bit to occur once per
    // stack.
    std::vector<uint32_t> bits;
    for (const IOLayer* layer = top; layer != nullptr; layer = layer->lower)
        bits.push_back(layer->mask ^ (layer->lower != nullptr ? layer->lower->mask : 0));
    return bits;
}

// The requested mask and the resulting one read 0x8000 in opposite ways: in a request it leaves
// the base-offset layer out, in a stack's mask it says the layer is there. So 0x202 ends as
// 0x8202, while 0x8001 ends as 0x1.
TEST(IOStackTest, BuildsTheLayersTheMaskAsksFor) {
    struct Case {
        const char* name;
        uint32_t mask;
        std::vector<uint32_t> layers;  // top down, terminal last
        uint32_t stackMask;
    };
    const Case cases[] = {
        {"archive read with metadata",
         0x202,
         {kLayerMetadata, kLayerBaseOffset, kLayerArchiveRead, 0},
         0x8202},
        {"disk without base offset", 0x8001, {kLayerDisk, 0}, 0x1},
        {"0x80 alone builds nothing of its own", 0x80, {kLayerBaseOffset, 0}, 0x8000},
        {"write verify with the aligned-unit layer above it",
         0x101,
         {kLayerAlignUnit, kLayerWriteVerify, kLayerBaseOffset, kLayerDisk, 0},
         0x8181},
        {"archive read wins over memory, lock on top",
         0x16,
         {kLayerLock, kLayerBaseOffset, kLayerArchiveRead, 0},
         0x8012},
        {"delta right above the base offset, then attributes, MD5 blocks below the lock",
         0x4418,
         {kLayerLock, kLayerMd5Blocks, kLayerAttributes, kLayerDelta, kLayerBaseOffset, 0},
         0xC418},
        {"memory wins over disk", 0x5, {kLayerBaseOffset, kLayerMemory, 0}, 0x8004},
        {"nothing", 0x8000, {0}, 0},
        {"hook above the base offset", 0x41, {0, kLayerBaseOffset, kLayerDisk, 0}, 0x8001},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const IOLayer* stack = GetIOStack(c.mask);
        // A null stack has to end the test here, since the checks below dereference it.
        ASSERT_NE(stack, nullptr);
        EXPECT_EQ(OwnBits(stack), c.layers);
        EXPECT_EQ(stack->mask, c.stackMask);
    }
}

// The masks match because the hook has no bit. The entries match because a template with every
// slot empty takes each one from the layer below.
TEST(IOStackTest, HookMaskBehavesLikeMaskZero) {
    const IOLayer* hooked = GetIOStack(0x40);
    const IOLayer* plain = GetIOStack(0);
    EXPECT_EQ(hooked->mask, plain->mask);
    for (uint32_t s = 0; s < kIOOperationCount; ++s)
        EXPECT_EQ(hooked->ops[s], plain->ops[s]) << s;
}

// Compares addresses, not contents: a second request must find the cached record.
TEST(IOStackTest, SameMaskSameStack) {
    EXPECT_EQ(GetIOStack(0x3), GetIOStack(0x3));
    EXPECT_NE(GetIOStack(0x3), GetIOStack(0x1));
}

// The mask, 0x8044, must be one that no other test here requests, or the stack could already be
// cached and the threads would have nothing to race for.
TEST(IOStackTest, ThreadsAskingForANewMaskGetOneStack) {
    constexpr uint32_t kMask = kLayerMemory | kLayerHook | kLayerBaseOffset;
    constexpr int kThreads = 8;
    IOLayer* seen[kThreads] = {};
    std::vector<std::thread> threads;
    // Each thread writes its own element, and the array is read only after the joins, so it needs
    // no lock.
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&seen, t] { seen[t] = GetIOStack(kMask); });
    for (std::thread& thread : threads)
        thread.join();
    for (int t = 0; t < kThreads; ++t)
        EXPECT_EQ(seen[t], seen[0]);
    // A lookup after the race must find the stack the threads were given, not a losing duplicate.
    EXPECT_EQ(GetIOStack(kMask), seen[0]);
}

TEST(IOStackTest, WithoutABaseLayerReadsFailAndSpansMapToThemselves) {
    // 0x8000 gives the terminal layer alone, 0 puts the base-offset layer above it; both must
    // behave alike for a zeroed record.
    for (uint32_t mask : {0x8000u, 0u}) {
        SCOPED_TRACE(mask);
        IOFileRecord record{};
        record.stack = GetIOStack(mask);
        uint8_t byte = 0;
        IORequest read{};
        read.op = IO_OP_READ;
        read.file = &record;
        read.buffer = &byte;
        read.count = 1;
        EXPECT_FALSE(RunFileOperation(&read));

        IORequest span{};
        span.op = IO_OP_GET_PHYSICAL_SPAN;
        span.file = &record;
        span.offset = 1234;
        span.count = 99;
        EXPECT_TRUE(RunFileOperation(&span));
        EXPECT_EQ(span.offset, 1234);
        EXPECT_EQ(span.count, 99u);
    }
}

// Layers that only say who they are.
bool ReadA(IOLayer*, IORequest*) {
    return true;
}
// These functions serve as markers: the test compares their addresses and never calls them.
bool WriteA(IOLayer*, IORequest*) {
    return true;
}
bool WriteB(IOLayer*, IORequest*) {
    return true;
}
bool ReadN(IOLayer*, IORequest*) {
    return true;
}

// For writes, pushing B leaves WriteB, WriteA, terminal from the top down. N has no write entry,
// so its push moves all three up one record and empties the bottom one. Reads move up when B is
// pushed and stay put when N is.
TEST(IOStackTest, PushingInheritsTheNextImplementation) {
    IOLayer a{};
    a.mask = 0x1000000;
    a.ops[IO_OP_READ] = &ReadA;
    a.ops[IO_OP_WRITE] = &WriteA;
    IOLayer b{};
    b.mask = 0x2000000;
    b.ops[IO_OP_WRITE] = &WriteB;
    IOLayer n{};
    n.mask = 0x4000000;
    n.ops[IO_OP_READ] = &ReadN;

    IOLayer top = GetTerminalLayer();
    ASSERT_TRUE(PushIOLayer(&top, a));
    ASSERT_TRUE(PushIOLayer(&top, b));
    ASSERT_TRUE(PushIOLayer(&top, n));
    EXPECT_EQ(top.mask, 0x7000000u);

    // From the top record down: N, B, A, terminal.
    std::vector<const IOLayer*> layers;
    for (const IOLayer* layer = &top; layer != nullptr; layer = layer->lower)
        layers.push_back(layer);
    ASSERT_EQ(layers.size(), 4u);
    // Taken from the shared terminal layer because the copy at the bottom of this stack has lost
    // these entries to the layers above.
    const IOLayerOp terminalRead = GetTerminalLayer().ops[IO_OP_READ];
    const IOLayerOp terminalWrite = GetTerminalLayer().ops[IO_OP_WRITE];
    const IOLayerOp reads[4] = {&ReadN, &ReadA, terminalRead, nullptr};
    const IOLayerOp writes[4] = {&WriteB, &WriteA, terminalWrite, nullptr};
    for (size_t i = 0; i < 4; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(layers[i]->ops[IO_OP_READ], reads[i]);
        EXPECT_EQ(layers[i]->ops[IO_OP_WRITE], writes[i]);
    }
    // A slot nobody implements: the terminal's entry at the top, then empty.
    EXPECT_EQ(layers[0]->ops[IO_OP_SEEK], GetTerminalLayer().ops[IO_OP_SEEK]);
    // No template fills this slot, so three pushes carried the terminal's entry up three records,
    // leaving the lower ones empty.
    EXPECT_EQ(layers[1]->ops[IO_OP_SEEK], nullptr);
    FreeIOLayerCopies(&top);
    EXPECT_EQ(top.lower, nullptr);
}

TEST(IOStackTest, BuildIOStackOnTheCallersRecord) {
    IOLayer top{};
    ASSERT_TRUE(BuildIOStack(&top, kLayerDisk));
    EXPECT_EQ(OwnBits(&top), (std::vector<uint32_t>{kLayerBaseOffset, kLayerDisk, 0}));
    // The base-offset template has no seek entry, so the disk's moves up into the top record. It
    // has its own read entry, so the disk's read stays one record below.
    EXPECT_EQ(top.ops[IO_OP_SEEK], GetDiskLayerTemplate().ops[IO_OP_SEEK]);
    EXPECT_EQ(top.ops[IO_OP_READ], GetBaseOffsetLayerTemplate().ops[IO_OP_READ]);
    EXPECT_EQ(top.lower->ops[IO_OP_READ], GetDiskLayerTemplate().ops[IO_OP_READ]);
    FreeIOLayerCopies(&top);
}

TEST(IOStackTest, EveryOptionalLayerHasItsTemplate) {
    for (uint32_t bit : {kLayerAttributes, kLayerAlignUnit, kLayerWriteVerify, kLayerLock,
                         kLayerMetadata, kLayerDelta, kLayerMd5Blocks}) {
        ASSERT_NE(GetOptionalLayerTemplate(bit), nullptr) << bit;
        // OwnBits can name a layer only if its template carries exactly the bit that selects it.
        EXPECT_EQ(GetOptionalLayerTemplate(bit)->mask, bit) << bit;
    }
    EXPECT_EQ(GetHookLayerTemplate().mask, 0u);
}

}  // namespace
}  // namespace System_Kovex
