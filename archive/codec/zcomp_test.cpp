/*
 * Runs Compress and Decompress on generated data and compares stored bytes, flags, lengths and
 * error entries with what the format requires. CompressAt and DecompressAt lay source and
 * destination out separately or in one shared buffer, make the call and hand back a Stored or
 * Restored for the tests to check. The error chain is state shared by the tests on a thread, so
 * the fixture empties it before and after each one, and loops that expect several failures empty
 * it again between them. Some units are assembled or damaged by hand to pin down the decoder
 * independently of what Compress would write.
 */
#include "archive/codec/zcomp.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "archive/codec/codec_test_data.h"
#include "archive/codec/sparse_codec.h"
#include "archive/codec/zlib_stage.h"
#include "core/error/error.h"

namespace System_ZComp {
namespace {

using testing::Bytes;
using Methods = std::vector<CompressionMethod>;

// Result of one Compress call. `bytes` stays empty when the call fails, since the destination's
// contents are then undefined.
struct Stored {
    bool ok = false;
    Bytes bytes;
    // Starts as neither 0 nor 1, so a flag that Compress did not write fails a comparison with
    // either.
    uint8_t flag = 0xEE;
};

// Where the destination lies against the source.
enum class Placement { kSeparate, kInPlace, kDestinationBefore, kDestinationAfter };

const char* Name(Placement placement) {
    switch (placement) {
        case Placement::kSeparate:
            return "separate";
        case Placement::kInPlace:
            return "in place";
        case Placement::kDestinationBefore:
            return "destination before source";
        case Placement::kDestinationAfter:
            return "destination after source";
    }
    return "";
}

constexpr Placement kPlacements[] = {Placement::kSeparate, Placement::kInPlace,
                                     Placement::kDestinationBefore, Placement::kDestinationAfter};

// The source and destination share one exactly sized heap buffer unless separate, so ASan
// catches any write past the destination's source-length room.
Stored CompressAt(const Bytes& input, const Methods& methods, Placement placement) {
    const size_t n = input.size();
    // At least 1, so the two pointers differ even for empty input, and below n from two bytes up,
    // so the regions really overlap. For n = 4096 the shift is 1366 and 2730 bytes are shared.
    const size_t shift = n / 3 + 1;
    Bytes buffer(placement == Placement::kInPlace || placement == Placement::kSeparate ? n
                                                                                       : n + shift);
    Bytes separate(placement == Placement::kSeparate ? n : 0);
    uint8_t* source = buffer.data();
    uint8_t* destination = buffer.data();
    switch (placement) {
        case Placement::kSeparate:
            destination = separate.data();
            break;
        case Placement::kInPlace:
            break;
        case Placement::kDestinationBefore:
            // The destination keeps the start of the buffer, so writing it from the front runs
            // into the source's first bytes.
            source += shift;
            break;
        case Placement::kDestinationAfter:
            destination += shift;
            break;
    }
    // An empty vector may return a null pointer, which memcpy must not be given even for a count
    // of 0.
    if (n > 0)
        std::memcpy(source, input.data(), n);
    Stored stored;
    uint32_t length = static_cast<uint32_t>(n);
    stored.ok = Compress(destination, &length, &stored.flag, source, static_cast<uint32_t>(n),
                         static_cast<uint32_t>(methods.size()), methods.data());
    if (stored.ok)
        stored.bytes.assign(destination, destination + length);
    return stored;
}

Stored CompressSeparate(const Bytes& input, const Methods& methods) {
    return CompressAt(input, methods, Placement::kSeparate);
}

struct Restored {
    bool ok = false;
    Bytes bytes;
};

// Decodes a stored unit of `expected` bytes with the unit separate from, at the start of, or at
// the end of the destination buffer (which is exactly `expected` bytes long).
Restored DecompressAt(const Bytes& unit, size_t expected, Placement placement) {
    // A heap copy of the unit's own size, so that ASan notices reads past its end in the separate
    // case.
    Bytes input(unit);
    Bytes buffer(expected);
    const uint8_t* source = input.data();
    // A unit longer than the destination cannot lie inside it, so the size-error cases fall back
    // to separate buffers whatever placement was asked for.
    const bool shared = placement != Placement::kSeparate && unit.size() <= expected;
    if (shared) {
        // Moves the unit to the end of the buffer: with 4096 bytes expected and a unit of 100 it
        // starts at 3996. The other two shared placements both put it at 0.
        const size_t offset =
            placement == Placement::kDestinationBefore ? expected - unit.size() : 0;
        if (!unit.empty())
            std::memcpy(buffer.data() + offset, unit.data(), unit.size());
        source = buffer.data() + offset;
    }
    Restored restored;
    uint32_t length = static_cast<uint32_t>(expected);
    restored.ok = Decompress(buffer.data(), &length, source, static_cast<uint32_t>(unit.size()));
    if (restored.ok) {
        // Checked for each successful decode, so tests that ignore the returned bytes still verify
        // that the reported length fits the capacity.
        EXPECT_LE(length, expected);
        restored.bytes.assign(buffer.begin(), buffer.begin() + length);
    }
    return restored;
}

Restored DecompressSeparate(const Bytes& unit, size_t expected) {
    return DecompressAt(unit, expected, Placement::kSeparate);
}

class ZCompTest : public ::testing::Test {
protected:
    void SetUp() override { Corvalen::Error::SetErrorChain(nullptr); }
    void TearDown() override { Corvalen::Error::SetErrorChain(nullptr); }

    // Looks only at the head of the chain. A failed ASSERT_NE returns from this helper alone and
    // not from the calling test, but it keeps the lines below from reading through null.
    static void ExpectPushed(int code, const std::string& message) {
        const Corvalen::Error::ErrorEntry* head = Corvalen::Error::GetErrorChain();
        ASSERT_NE(head, nullptr);
        EXPECT_EQ(head->code, code);
        EXPECT_EQ(head->category, Corvalen::Error::CATEGORY_ARCHIVE);
        EXPECT_EQ(std::string(head->message), message);
    }
    // Tells something only because SetUp emptied the chain: it covers the whole test up to the
    // call.
    static bool NothingPushed() { return Corvalen::Error::GetErrorChain() == nullptr; }
};

// Level 0 is neither 1 nor 2, so the zlib stage uses its default level in these entries.
const CompressionMethod kZlib = {kMethodZlib, 0};
const CompressionMethod kBzip2 = {kMethodBzip2, 0};
const CompressionMethod kLzma = {kMethodLzma, 0};
const CompressionMethod kSparse = {kMethodSparse, 0};
const CompressionMethod kSparseZlib = {kMethodSparseZlib, 0};
const CompressionMethod kSparseBzip2 = {kMethodSparseBzip2, 0};
const CompressionMethod kDcl = {kMethodDcl, 0};

TEST_F(ZCompTest, NoMethodStoresRaw) {
    const Bytes input = testing::TextBytes(4096);
    // The raw path takes no scratch memory, so the shifted placements depend on a move that
    // tolerates overlap.
    for (Placement placement : kPlacements) {
        SCOPED_TRACE(Name(placement));
        const Stored stored = CompressAt(input, {}, placement);
        EXPECT_TRUE(stored.ok);
        EXPECT_EQ(stored.bytes, input);
        EXPECT_EQ(stored.flag, 1);
    }
}

TEST_F(ZCompTest, EmptyUnit) {
    // With no input bytes the method loop is not entered; the unit counts as raw, which gives flag
    // 1.
    const Stored stored = CompressSeparate({}, {kZlib, kLzma});
    EXPECT_TRUE(stored.ok);
    EXPECT_TRUE(stored.bytes.empty());
    EXPECT_EQ(stored.flag, 1);

    // The method bytes are checked even when nothing runs.
    EXPECT_FALSE(CompressSeparate({}, {kZlib, {0x05, 0}}).ok);
    ExpectPushed(0x05, "System_ZComp::Compress - Unrecognized Compression Type");

    // Drops the entry just checked, so the next check cannot meet it.
    Corvalen::Error::SetErrorChain(nullptr);
    EXPECT_FALSE(DecompressSeparate({}, 10).ok);
    // The last number is 0 because an empty unit has no first byte to report.
    ExpectPushed(87, "Decompress - size error 10 0 0");
}

// A codec must save two bytes over its input, so that the unit (method byte included) ends up
// shorter than the raw bytes.
TEST_F(ZCompTest, UnitsNoMethodShortensStayRaw) {
    struct Case {
        const char* name;
        Bytes input;
        Methods methods;
        Bytes stored;
        uint8_t flag;
    };
    const Bytes random = testing::RandomBytes(4096);
    // The limit is one less than the input, and the output must stay below it. Seven zeros give 5
    // sparse bytes against a limit of 6, so the unit is kept at 6 bytes with its method byte. Six
    // zeros also give 5, which reaches the limit of 5, and stay raw. One byte has a limit of 0,
    // which no output can be below.
    const Case cases[] = {
        {"random through zlib", random, {kZlib}, random, 1},
        {"random through every method",
         random,
         {kSparse, kZlib, kDcl, kBzip2, kLzma, kSparseZlib, kSparseBzip2},
         random,
         1},
        {"one byte", {0}, {kSparse, kZlib}, {0}, 1},
        {"six zeros: sparse saves one byte", Bytes(6, 0), {kSparse}, Bytes(6, 0), 1},
        {"seven zeros: sparse saves two", Bytes(7, 0), {kSparse}, {0x20, 0, 0, 0, 7, 0x04}, 1},
        {"sixteen zeros", Bytes(16, 0), {kSparse}, {0x20, 0, 0, 0, 0x10, 0x0D}, 1},
        {"DCL is never produced", Bytes(4096, 0), {kDcl}, Bytes(4096, 0), 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Stored stored = CompressSeparate(c.input, c.methods);
        ASSERT_TRUE(stored.ok);
        EXPECT_EQ(stored.bytes, c.stored);
        EXPECT_EQ(stored.flag, c.flag);
        // Covers both outcomes: a unit of the input's length is copied back, a shorter one is
        // decoded by its method byte.
        EXPECT_EQ(DecompressSeparate(stored.bytes, c.input.size()).bytes, c.input);
    }
}

TEST_F(ZCompTest, FlagByteFollowsTheStoredMethod) {
    struct Case {
        CompressionMethod method;
        uint8_t flag;
    };
    // The flag follows the method byte and not the last codec run, so sparse with zlib gives 1
    // although zlib alone gives 0.
    const Case cases[] = {{kZlib, 0},   {kBzip2, 0},      {kLzma, 0},
                          {kSparse, 1}, {kSparseZlib, 1}, {kSparseBzip2, 1}};
    const Bytes input = testing::SparseBytes(16384);
    for (const Case& c : cases) {
        SCOPED_TRACE(static_cast<int>(c.method.method));
        const Stored stored = CompressSeparate(input, {c.method});
        ASSERT_TRUE(stored.ok);
        // A raw unit would have flag 1 too, so the sparse cases would pass without testing
        // anything if the input did not shrink.
        ASSERT_LT(stored.bytes.size(), input.size());
        EXPECT_EQ(stored.bytes[0], c.method.method);
        EXPECT_EQ(stored.flag, c.flag);
    }
}

TEST_F(ZCompTest, KeepsTheSmallestResult) {
    const Bytes input = testing::SparseBytes(16384);
    size_t smallest = input.size();
    uint8_t winner = 0;
    const Methods all = {kZlib, kBzip2, kLzma, kSparse, kSparseZlib, kSparseBzip2};
    for (const CompressionMethod& method : all) {
        const Stored alone = CompressSeparate(input, {method});
        // The comparison admits equality to mirror Compress, where a later method wins a tie; a
        // strict one would name the wrong winner when two units have the same size.
        if (alone.bytes.size() <= smallest) {
            smallest = alone.bytes.size();
            winner = method.method;
        }
    }
    // With several methods Compress writes each attempt where the best unit so far does not lie,
    // alternating between the destination and scratch memory. The winner can therefore end in
    // either place.
    const Stored stored = CompressSeparate(input, all);
    ASSERT_TRUE(stored.ok);
    EXPECT_EQ(stored.bytes.size(), smallest);
    EXPECT_EQ(stored.bytes[0], winner);
}

// Of two methods whose units have the same size the later in the list is kept. The input is
// searched for, so the test does not depend on one zlib version's exact output.
TEST_F(ZCompTest, TieKeepsTheLaterMethod) {
    Bytes tie;
    // Lengthening the text before a fixed tail of 300 zeros changes both unit sizes by different
    // amounts, until they meet. The search stops at the first match.
    for (size_t literal = 1; literal < 4000 && tie.empty(); ++literal) {
        Bytes input = testing::TextBytes(literal);
        input.resize(literal + 300, 0);
        const Stored sparse = CompressSeparate(input, {kSparse});
        const Stored zlib = CompressSeparate(input, {kZlib});
        // The method bytes are compared as well because two raw units always have equal sizes and
        // would pass for a tie.
        if (sparse.bytes[0] == kMethodSparse && zlib.bytes[0] == kMethodZlib &&
            sparse.bytes.size() == zlib.bytes.size()) {
            tie = input;
        }
    }
    ASSERT_FALSE(tie.empty()) << "no input gives sparse and zlib units of one size";
    // Both orders are needed to show that position decides. If both units take 200 bytes, the
    // first sets the best length to 200 and the second produces 199 before its method byte, which
    // is below 200, so it replaces the first.
    EXPECT_EQ(CompressSeparate(tie, {kSparse, kZlib}).bytes[0], kMethodZlib);
    EXPECT_EQ(CompressSeparate(tie, {kZlib, kSparse}).bytes[0], kMethodSparse);
}

TEST_F(ZCompTest, UnknownMethodAnywhereFailsTheCall) {
    const Bytes input = testing::TextBytes(4096);
    for (uint8_t bad : {0x00, 0x01, 0x03, 0x11, 0x21, 0x31, 0x40, 0xFF}) {
        SCOPED_TRACE(static_cast<int>(bad));
        Corvalen::Error::SetErrorChain(nullptr);
        // The fill pattern and the odd length are markers: either would change if a method ran or
        // a result was stored before the list was rejected.
        Bytes destination(input.size(), 0xA5);
        uint32_t length = 1234;
        uint8_t flag = 0xEE;
        // The bad byte comes last, behind two valid methods, so a check made only when a method's
        // turn came would already have written to the destination.
        const Methods methods = {kZlib, kLzma, {bad, 0}};
        EXPECT_FALSE(Compress(destination.data(), &length, &flag, input.data(),
                              static_cast<uint32_t>(input.size()),
                              static_cast<uint32_t>(methods.size()), methods.data()));
        EXPECT_EQ(length, 1234u);
        EXPECT_EQ(destination, Bytes(input.size(), 0xA5));
        ExpectPushed(bad, "System_ZComp::Compress - Unrecognized Compression Type");
    }
}

TEST_F(ZCompTest, InPlaceGivesTheSameUnit) {
    // The lists need different scratch layouts when the buffers overlap: one candidate for a
    // single codec, an intermediate and a candidate for the combination, and two candidates for
    // several methods.
    const Methods lists[] = {{kZlib}, {kLzma}, {kSparseZlib}, {kZlib, kBzip2, kSparse, kLzma}};
    const Bytes input = testing::SparseBytes(16384);
    for (const Methods& methods : lists) {
        SCOPED_TRACE(methods.size());
        const Stored separate = CompressSeparate(input, methods);
        for (Placement placement : kPlacements) {
            SCOPED_TRACE(Name(placement));
            // Where the buffers overlap, results must wait in scratch memory until the last method
            // has read the source; writing one early would change what the later methods compress.
            const Stored stored = CompressAt(input, methods, placement);
            ASSERT_TRUE(stored.ok);
            EXPECT_EQ(stored.bytes, separate.bytes);
            EXPECT_EQ(stored.flag, separate.flag);
        }
    }
}

TEST_F(ZCompTest, RawUnitIsCopiedWithoutLookingAtItsFirstByte) {
    Bytes unit = testing::RandomBytes(100);
    unit[0] = 0xFF;  // no method has this byte
    // The unit fills the whole destination, so the three shared placements coincide: source and
    // destination are the same pointer and no byte has to move.
    for (Placement placement : kPlacements) {
        SCOPED_TRACE(Name(placement));
        const Restored restored = DecompressAt(unit, unit.size(), placement);
        EXPECT_TRUE(restored.ok);
        EXPECT_EQ(restored.bytes, unit);
    }
    // Had the first byte been looked up as a method, the chain would now hold an entry for it.
    EXPECT_TRUE(NothingPushed());
}

TEST_F(ZCompTest, SizeErrors) {
    struct Case {
        const char* name;
        Bytes unit;
        size_t expected;
        std::string message;
    };
    // The numbers in a message are the expected size, the stored size and the unit's first byte in
    // decimal, so 0xFF appears as 255.
    const Case cases[] = {
        {"stored size 0", {}, 4, "Decompress - size error 4 0 0"},
        {"stored above expected", {0x02, 1, 2, 3, 4}, 4, "Decompress - size error 4 5 2"},
        {"nothing expected", {0xFF}, 0, "Decompress - size error 0 1 255"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Corvalen::Error::SetErrorChain(nullptr);
        EXPECT_FALSE(DecompressSeparate(c.unit, c.expected).ok);
        ExpectPushed(87, c.message);
    }
}

TEST_F(ZCompTest, UnknownMethodByteOnDecompress) {
    for (uint8_t bad : {0x00, 0x07, 0x21, 0x31, 0xFF}) {
        SCOPED_TRACE(static_cast<int>(bad));
        Corvalen::Error::SetErrorChain(nullptr);
        // Four stored bytes against 16 expected pass the size check and are not raw, so the call
        // gets as far as looking up the method byte.
        EXPECT_FALSE(DecompressSeparate({bad, 1, 2, 3}, 16).ok);
        ExpectPushed(bad, "System_ZComp::Decompress - Unrecognized Compression Type");
    }
}

// Combinations are undone in reverse: zlib (or bzip2) first, then sparse.
TEST_F(ZCompTest, CombinationsDecodeTheSecondStageFirst) {
    const Bytes input = testing::SparseBytes(4096);
    Bytes sparse(input.size());
    uint32_t sparseLength = static_cast<uint32_t>(sparse.size());
    SparseCompress(sparse.data(), &sparseLength, input.data(), static_cast<uint32_t>(input.size()),
                   0);
    // A codec that fails leaves the length at or above the capacity, so a smaller value is the
    // sign of success; SparseCompress returns nothing.
    ASSERT_LT(sparseLength, sparse.size());
    Bytes unit(input.size());
    // One byte less than the buffer, because the stream starts at index 1 behind the method byte.
    uint32_t zlibLength = static_cast<uint32_t>(unit.size() - 1);
    ZlibCompress(unit.data() + 1, &zlibLength, sparse.data(), sparseLength, 0);
    ASSERT_LT(zlibLength, unit.size() - 1);
    unit[0] = kMethodSparseZlib;
    unit.resize(zlibLength + 1);
    EXPECT_EQ(DecompressSeparate(unit, input.size()).bytes, input);

    // The same zlib data read as plain zlib gives the sparse form.
    unit[0] = kMethodZlib;
    // Decompress succeeds although it produces fewer bytes than the 4096 expected: it reports the
    // real length and leaves the comparison to its caller.
    EXPECT_EQ(DecompressSeparate(unit, input.size()).bytes,
              Bytes(sparse.begin(), sparse.begin() + sparseLength));
}

TEST_F(ZCompTest, FailingStagePushesNothing) {
    const Stored stored = CompressSeparate(testing::TextBytes(4096), {kZlib});
    // Makes sure that the unit is not raw; a raw one would be copied without a check and the
    // damage would go unnoticed.
    ASSERT_EQ(stored.bytes[0], kMethodZlib);
    Bytes damaged = stored.bytes;
    damaged.back() ^= 1;  // the Adler-32 check
    EXPECT_FALSE(DecompressSeparate(damaged, 4096).ok);
    EXPECT_TRUE(NothingPushed());
}

struct Input {
    std::string name;
    Bytes data;
};

// Fourteen inputs: two tiny ones and four kinds of data at three sizes. The random data takes its
// size as seed, so the longer blocks do not have to begin like the shorter ones.
std::vector<Input> RoundTripInputs() {
    std::vector<Input> inputs = {{"empty", {}}, {"one byte", {0x61}}};
    for (size_t size : {size_t{4096}, size_t{16384}, size_t{65536}}) {
        const std::string suffix = " " + std::to_string(size);
        inputs.push_back({"zeros" + suffix, Bytes(size, 0)});
        inputs.push_back(
            {"random" + suffix, testing::RandomBytes(size, static_cast<uint32_t>(size))});
        inputs.push_back({"text" + suffix, testing::TextBytes(size)});
        inputs.push_back({"sparse" + suffix, testing::SparseBytes(size)});
    }
    return inputs;
}

TEST_F(ZCompTest, RoundTripsEveryMethodAndPlacement) {
    struct List {
        const char* name;
        Methods methods;
    };
    // With nine lists and four placements the loops below make 504 round trips.
    const List lists[] = {
        {"zlib", {kZlib}},
        {"zlib best", {{kMethodZlib, 1}}},
        {"zlib fastest", {{kMethodZlib, 2}}},
        {"bzip2", {kBzip2}},
        {"lzma", {kLzma}},
        {"sparse", {kSparse}},
        {"sparse zlib", {kSparseZlib}},
        {"sparse bzip2", {kSparseBzip2}},
        {"every method", {kSparse, kZlib, kDcl, kBzip2, kLzma, kSparseZlib, kSparseBzip2}},
    };
    for (const Input& input : RoundTripInputs()) {
        for (const List& list : lists) {
            for (Placement placement : kPlacements) {
                SCOPED_TRACE(input.name + ", " + list.name + ", " + Name(placement));
                const Stored stored = CompressAt(input.data, list.methods, placement);
                ASSERT_TRUE(stored.ok);
                // Callers give the destination only the source's length, so a unit must not
                // outgrow its input even when nothing compresses.
                ASSERT_LE(stored.bytes.size(), input.data.size());
                const Restored restored = DecompressAt(stored.bytes, input.data.size(), placement);
                // Empty input is the one case that does not come back: Compress stores 0 bytes and
                // succeeds, but Decompress rejects a stored length of 0.
                ASSERT_EQ(restored.ok, !input.data.empty());
                if (restored.ok) {
                    EXPECT_EQ(restored.bytes, input.data);
                }
            }
        }
    }
}

// Stored units cut anywhere fail; damaged ones fail or decode to at most the expected size; no
// call writes past the destination or reads past the unit (exact heap buffers under ASan).
TEST_F(ZCompTest, HostileUnitsFailCleanly) {
    const CompressionMethod methods[] = {kZlib, kBzip2, kLzma, kSparse, kSparseZlib, kSparseBzip2};
    const Bytes input = testing::SparseBytes(4096);
    for (const CompressionMethod& method : methods) {
        SCOPED_TRACE(static_cast<int>(method.method));
        const Stored stored = CompressSeparate(input, {method});
        ASSERT_EQ(stored.bytes[0], method.method);
        // Starts at 1, which leaves the method byte alone and gives the codec no data at all. A
        // cut unit is also shorter than the 4096 bytes expected, so it cannot pass as raw.
        for (size_t cut = 1; cut < stored.bytes.size(); ++cut) {
            SCOPED_TRACE(cut);
            const Bytes unit(stored.bytes.begin(), stored.bytes.begin() + cut);
            EXPECT_FALSE(DecompressSeparate(unit, input.size()).ok);
            EXPECT_FALSE(DecompressAt(unit, input.size(), Placement::kInPlace).ok);
        }
        // Starts behind the method byte, so the damage reaches the codec under test instead of
        // selecting another one.
        for (size_t at = 1; at < stored.bytes.size(); ++at) {
            Bytes unit = stored.bytes;
            // Flips one bit, chosen by position: at index 10 it is bit 2, mask 0x04.
            unit[at] ^= static_cast<uint8_t>(0x01 << (at % 8));
            // The result is not compared because a flipped bit may still decode, to other bytes.
            // DecompressAt checks the length of whatever succeeds.
            DecompressSeparate(unit, input.size());
            // With the unit at the end of the destination, output written directly would reach
            // input that had not been read yet.
            DecompressAt(unit, input.size(), Placement::kDestinationBefore);
        }
    }
}

TEST_F(ZCompTest, HugeClaimedSizesFail) {
    const Bytes big = testing::TextBytes(65536);
    const Stored zlib = CompressSeparate(big, {kZlib});
    const Stored lzma = CompressSeparate(big, {kLzma});
    constexpr size_t kShort = 32768;  // above both units, below the data
    // The units must be shorter than the size asked for later; otherwise Decompress would copy
    // them as raw or report a size error before any codec ran.
    ASSERT_LT(zlib.bytes.size(), kShort);
    ASSERT_LT(lzma.bytes.size(), kShort);
    // The four bytes after the method byte claim 4294967295 bytes of output, far above the 4096
    // offered.
    Bytes hugeSparse = {kMethodSparse, 0xFF, 0xFF, 0xFF, 0xFF, 0x7F, 0x7F};
    Bytes hugeLzmaSize = lzma.bytes;
    for (int i = 7; i < 15; ++i)
        hugeLzmaSize[i] = 0xFF;  // the size field is not read
    struct Case {
        const char* name;
        Bytes unit;
        size_t expected;
        bool ok;
        size_t produced;
    };
    // The codecs treat a full output differently: zlib fails, while LZMA stops at the 32768 bytes
    // available and succeeds. A caller that needs the whole data cannot rely on the return value
    // alone for LZMA.
    const Case cases[] = {
        {"sparse size above the capacity", hugeSparse, 4096, false, 0},
        {"zlib stream longer than the capacity", zlib.bytes, kShort, false, 0},
        {"lzma stream longer than the capacity is cut", lzma.bytes, kShort, true, kShort},
        {"lzma size field ignored", hugeLzmaSize, big.size(), true, big.size()},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Restored restored = DecompressSeparate(c.unit, c.expected);
        EXPECT_EQ(restored.ok, c.ok);
        if (c.ok) {
            EXPECT_EQ(restored.bytes.size(), c.produced);
            // A cut result must be an exact prefix of the original, so the comparison runs over
            // the restored bytes only.
            EXPECT_TRUE(std::equal(restored.bytes.begin(), restored.bytes.end(), big.begin()));
        }
    }
}

// Both functions run on several threads at once, each on its own arena.
TEST_F(ZCompTest, RunsOnManyThreadsAtOnce) {
    const Methods methods = {kZlib, kLzma, kSparseZlib, kBzip2};
    constexpr int kThreads = 4;
    int failures[kThreads] = {};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        // The index is captured by value because the loop goes on changing it. The rest is
        // captured by reference and outlives the threads, which are joined below.
        threads.emplace_back([&, t] {
            for (int round = 0; round < 8; ++round) {
                // The seeds do not repeat across threads and rounds (thread 2 in round 3 uses
                // 203), so output mixed up between threads would show as a mismatch.
                const Bytes input =
                    testing::TextBytes(16384, static_cast<uint32_t>(t * 100 + round));
                // In a given round number the four threads use four different methods, and over
                // eight rounds a thread goes through the list twice.
                const Stored stored = CompressSeparate(input, {methods[(t + round) % 4]});
                const Restored restored = DecompressSeparate(stored.bytes, input.size());
                // Failures are counted in the thread's own element, which needs no lock, and
                // reported by the main thread once the joins have made the counts visible.
                if (!stored.ok || !restored.ok || restored.bytes != input)
                    ++failures[t];
            }
        });
    }
    for (std::thread& thread : threads)
        thread.join();
    for (int t = 0; t < kThreads; ++t)
        EXPECT_EQ(failures[t], 0) << "thread " << t;
}

}  // namespace
}  // namespace System_ZComp
