// Throughput of ZComp. Decompress of zlib units of 4096 and 16384 bytes runs beside zlib's own
// inflate of the same streams (inflateInit, one finishing inflate, inflateEnd, zlib's default
// allocator): the codec should reach at least 0.9 times the raw figure. Then compression and
// decompression of every method, on text for the single codecs and on mostly-zero data for the
// sparse ones. Bytes per second count uncompressed bytes throughout.
#include <benchmark/benchmark.h>
#include <zlib.h>

#include <cstdint>
#include <vector>

#include "archive/codec/codec_test_data.h"
#include "archive/codec/dcl_decoder.h"
#include "archive/codec/dcl_test_encoder.h"
#include "archive/codec/zcomp.h"

namespace {

using System_ZComp::CompressionMethod;
using System_ZComp::testing::Bytes;

// Picks the input kind for a method: the sparse stage needs runs of zeros to shorten anything, and
// a combination starts with that stage.
bool UsesSparse(uint8_t method) {
    return method == System_ZComp::kMethodSparse || method == System_ZComp::kMethodSparseZlib ||
           method == System_ZComp::kMethodSparseBzip2;
}

Bytes InputFor(uint8_t method, size_t size) {
    return UsesSparse(method) ? System_ZComp::testing::SparseBytes(size)
                              : System_ZComp::testing::TextBytes(size);
}

// Builds the unit that the decompression benchmarks read. The buffer has exactly the input's size,
// the room Compress asks for; an input that the method cannot shorten comes back as a raw copy of
// the same length, which BM_Decompress tests for.
Bytes StoredUnit(const Bytes& input, uint8_t method) {
    Bytes unit(input.size());
    uint32_t length = static_cast<uint32_t>(unit.size());
    uint8_t flag = 0;
    const CompressionMethod methods[] = {{method, 0}};
    System_ZComp::Compress(unit.data(), &length, &flag, input.data(),
                           static_cast<uint32_t>(input.size()), 1, methods);
    // The trim matters: Decompress tells a raw unit from a compressed one by the stored length
    // alone, so trailing unused bytes would turn the unit into a raw one.
    unit.resize(length);
    return unit;
}

void SetBytes(benchmark::State& state, size_t size) {
    // The count is widened to 64 bits before the multiplication, so long runs do not overflow. It
    // is called after the timing loop, when the iteration count is final.
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(size));
}

void BM_DecompressZlibUnit(benchmark::State& state) {
    const auto size = static_cast<size_t>(state.range(0));
    const Bytes input = InputFor(System_ZComp::kMethodZlib, size);
    const Bytes unit = StoredUnit(input, System_ZComp::kMethodZlib);
    Bytes output(size);
    for (auto _ : state) {
        // Set again on each pass because Decompress reads it as the expected size and overwrites
        // it with the bytes produced.
        uint32_t length = static_cast<uint32_t>(size);
        if (!System_ZComp::Decompress(output.data(), &length, unit.data(),
                                      static_cast<uint32_t>(unit.size()))) {
            state.SkipWithError("Decompress failed");
            // SkipWithError only marks the run as failed; the loop has to be left by hand.
            break;
        }
        benchmark::DoNotOptimize(output.data());
    }
    SetBytes(state, size);
}
BENCHMARK(BM_DecompressZlibUnit)->Arg(4096)->Arg(16384);

// The baseline for BM_DecompressZlibUnit: it builds its unit in the same way from the same input,
// so the two differ only in the code around inflate.
void BM_RawInflate(benchmark::State& state) {
    const auto size = static_cast<size_t>(state.range(0));
    const Bytes input = InputFor(System_ZComp::kMethodZlib, size);
    const Bytes unit = StoredUnit(input, System_ZComp::kMethodZlib);
    Bytes output(size);
    for (auto _ : state) {
        // Zeroed allocator fields select zlib's default allocator. Setup and teardown stay inside
        // the loop because their cost belongs to the figure being compared.
        z_stream stream{};
        // Skips the method byte, which is not part of the zlib stream. The cast is needed where
        // zlib declares next_in without const; inflate does not write to its input.
        stream.next_in = const_cast<Bytef*>(unit.data() + 1);
        stream.avail_in = static_cast<uInt>(unit.size() - 1);
        if (inflateInit(&stream) != Z_OK) {
            state.SkipWithError("inflateInit failed");
            break;
        }
        stream.next_out = output.data();
        stream.avail_out = static_cast<uInt>(size);
        const int result = inflate(&stream, Z_FINISH);
        // inflateEnd stands first in the condition so that it runs, and frees the stream's memory,
        // even when inflate failed. Only Z_STREAM_END shows that the single call decoded the whole
        // stream.
        if (inflateEnd(&stream) != Z_OK || result != Z_STREAM_END) {
            state.SkipWithError("inflate failed");
            break;
        }
        benchmark::DoNotOptimize(output.data());
    }
    SetBytes(state, size);
}
BENCHMARK(BM_RawInflate)->Arg(4096)->Arg(16384);

void BM_Compress(benchmark::State& state, uint8_t method) {
    const auto size = static_cast<size_t>(state.range(0));
    const Bytes input = InputFor(method, size);
    Bytes output(size);
    const CompressionMethod methods[] = {{method, 0}};
    size_t stored = 0;
    for (auto _ : state) {
        uint32_t length = static_cast<uint32_t>(size);
        uint8_t flag = 0;
        System_ZComp::Compress(output.data(), &length, &flag, input.data(),
                               static_cast<uint32_t>(size), 1, methods);
        // The input does not change between passes, so the last length serves for the ratio
        // computed after the loop.
        stored = length;
        benchmark::DoNotOptimize(output.data());
    }
    SetBytes(state, size);
    // Stored size over input size: 1024 bytes from 4096 give 0.25, and 1 means that the unit
    // stayed raw.
    state.counters["ratio"] = static_cast<double>(stored) / static_cast<double>(size);
}

void BM_Decompress(benchmark::State& state, uint8_t method) {
    const auto size = static_cast<size_t>(state.range(0));
    const Bytes input = InputFor(method, size);
    const Bytes unit = StoredUnit(input, method);
    // A unit as long as its input is raw, and Decompress would only copy it; the run would then
    // report the speed of a memory move under the codec's name.
    if (unit.size() == size || unit[0] != method) {
        state.SkipWithError("the method did not shorten the input");
        return;
    }
    Bytes output(size);
    for (auto _ : state) {
        uint32_t length = static_cast<uint32_t>(size);
        if (!System_ZComp::Decompress(output.data(), &length, unit.data(),
                                      static_cast<uint32_t>(unit.size()))) {
            state.SkipWithError("Decompress failed");
            break;
        }
        benchmark::DoNotOptimize(output.data());
    }
    SetBytes(state, size);
}

// Registers a compression and a decompression benchmark for one method, at three sizes each. The
// last statement has no semicolon because the line that uses the macro supplies it.
#define OSTV_CODEC_BENCH(name, method)                                               \
    BENCHMARK_CAPTURE(BM_Compress, name, method)->Arg(4096)->Arg(16384)->Arg(65536); \
    BENCHMARK_CAPTURE(BM_Decompress, name, method)->Arg(4096)->Arg(16384)->Arg(65536)

OSTV_CODEC_BENCH(zlib, System_ZComp::kMethodZlib);
OSTV_CODEC_BENCH(bzip2, System_ZComp::kMethodBzip2);
OSTV_CODEC_BENCH(lzma, System_ZComp::kMethodLzma);
OSTV_CODEC_BENCH(sparse, System_ZComp::kMethodSparse);
OSTV_CODEC_BENCH(sparse_zlib, System_ZComp::kMethodSparseZlib);
OSTV_CODEC_BENCH(sparse_bzip2, System_ZComp::kMethodSparseBzip2);

// DCL has no compressor; its streams come from the tests' encoder.
void BM_DecompressDcl(benchmark::State& state) {
    const auto size = static_cast<size_t>(state.range(0));
    const Bytes input = System_ZComp::testing::TextBytes(size);
    System_ZComp::testing::DclEncodeOptions options;
    options.literalMode = System_ZComp::Dcl::kAsciiLiterals;
    // The unit is put together by hand, method byte first. It has to end up shorter than `size`:
    // at equal length Decompress would copy it as raw, and above that it would report a size
    // error.
    Bytes unit = {System_ZComp::kMethodDcl};
    const Bytes stream = System_ZComp::testing::DclEncode(input, options);
    unit.insert(unit.end(), stream.begin(), stream.end());
    Bytes output(size);
    for (auto _ : state) {
        uint32_t length = static_cast<uint32_t>(size);
        if (!System_ZComp::Decompress(output.data(), &length, unit.data(),
                                      static_cast<uint32_t>(unit.size()))) {
            state.SkipWithError("Decompress failed");
            break;
        }
        benchmark::DoNotOptimize(output.data());
    }
    SetBytes(state, size);
}
BENCHMARK(BM_DecompressDcl)->Arg(4096)->Arg(16384)->Arg(65536);

}  // namespace

BENCHMARK_MAIN();
