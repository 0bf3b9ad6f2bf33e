// Throughput of the digests and checksums on 1 MiB buffers. Compare MD5 and SHA-1 with
//     openssl speed -bytes 1048576 md5 sha1
// on the same machine (one core).
#include <benchmark/benchmark.h>
#include <zlib.h>

#include <cstdint>
#include <vector>

#include "core/hash/checksum.h"
#include "core/hash/fnv.h"
#include "core/hash/jenkins.h"
#include "core/hash/md5.h"
#include "core/hash/sha1.h"
#include "core/hash/sha1_accel.h"

namespace {

// A multiple of 64, giving 16384 whole blocks for the digests, and small enough for the int32_t
// lengths they take.
constexpr size_t kBufferSize = 1 << 20;

// Built on the first call and shared by the benchmarks after that. Each one fetches it before its
// timed loop, so filling it is not measured.
const std::vector<uint8_t>& Buffer() {
    static const std::vector<uint8_t> buffer = [] {
        std::vector<uint8_t> b(kBufferSize);
        // Xorshift generator: the seed must not be 0, since a zero state stays 0 for good. Being
        // fixed, it gives the same bytes in each run, which keeps runs comparable.
        uint32_t x = 0x9E3779B9u;
        for (auto& byte : b) {
            x ^= x << 13;
            x ^= x >> 17;
            x ^= x << 5;
            byte = static_cast<uint8_t>(x);
        }
        return b;
    }();
    return buffer;
}

// Called after the timed loop, when the iteration count is final; the library turns the byte total
// into a throughput figure.
void Finish(benchmark::State& state) {
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kBufferSize);
}

void BM_MD5(benchmark::State& state) {
    const auto& data = Buffer();
    uint8_t digest[16];
    for (auto _ : state) {
        // One iteration is a complete digest: 16384 data blocks and one more for padding, as the
        // message ends on a block boundary.
        Corvalen::Hash::MD5Buffer(digest, data.data(), static_cast<int32_t>(data.size()));
        benchmark::DoNotOptimize(digest);
    }
    Finish(state);
}
BENCHMARK(BM_MD5);

void BM_SHA1(benchmark::State& state) {
    const auto& data = Buffer();
    uint8_t digest[20];
    for (auto _ : state) {
        Corvalen::Hash::SHA1Buffer(digest, data.data(), static_cast<int32_t>(data.size()));
        benchmark::DoNotOptimize(digest);
    }
    Finish(state);
}
BENCHMARK(BM_SHA1);

// The portable block function alone, for processors without SHA instructions.
void BM_SHA1Portable(benchmark::State& state) {
    const auto& data = Buffer();
    for (auto _ : state) {
        // Set afresh in each iteration because the transform updates the state in place. No
        // padding block is hashed here, so the work is exactly size / 64 blocks.
        uint32_t h[5] = {0x67452301, 0xEFCDAB89, 0x98BADCFE, 0x10325476, 0xC3D2E1F0};
        Corvalen::Hash::internal::SHA1TransformPortable(h, data.data(), data.size() / 64);
        benchmark::DoNotOptimize(h);
    }
    Finish(state);
}
BENCHMARK(BM_SHA1Portable);

void BM_Crc32(benchmark::State& state) {
    const auto& data = Buffer();
    for (auto _ : state) {
        // Without this the unused result could let the optimizer drop the call.
        benchmark::DoNotOptimize(
            Corvalen::Hash::Crc32(data.data(), static_cast<uint32_t>(data.size()), 0));
    }
    Finish(state);
}
BENCHMARK(BM_Crc32);

// zlib called directly: the wrapper above should cost nothing on top.
void BM_ZlibCrc32(benchmark::State& state) {
    const auto& data = Buffer();
    for (auto _ : state) {
        // Same data and start value as BM_Crc32, so a difference between the two is the cost of
        // the wrapper.
        benchmark::DoNotOptimize(crc32(0, data.data(), static_cast<uInt>(data.size())));
    }
    Finish(state);
}
BENCHMARK(BM_ZlibCrc32);

void BM_Adler32(benchmark::State& state) {
    const auto& data = Buffer();
    for (auto _ : state) {
        benchmark::DoNotOptimize(
            Corvalen::Hash::Adler32(data.data(), static_cast<uint32_t>(data.size()), 1));
    }
    Finish(state);
}
BENCHMARK(BM_Adler32);

void BM_HashLittle(benchmark::State& state) {
    const auto& data = Buffer();
    for (auto _ : state) {
        // 1048576 = 12 * 87381 + 4, so this runs 87381 mixing rounds and then the final mix on a
        // 4-byte tail.
        benchmark::DoNotOptimize(Corvalen::Hash::HashLittle(data.data(), data.size(), 0));
    }
    Finish(state);
}
BENCHMARK(BM_HashLittle);

void BM_FNV1a64(benchmark::State& state) {
    const auto& data = Buffer();
    for (auto _ : state) {
        // Each byte's multiplication needs the result of the one before, so this measures a serial
        // chain of one step per byte.
        benchmark::DoNotOptimize(
            Corvalen::Hash::FNV1a64Buffer(data.data(), static_cast<uint32_t>(data.size())));
    }
    Finish(state);
}
BENCHMARK(BM_FNV1a64);

}  // namespace

// Supplies main, which runs the benchmarks registered above.
BENCHMARK_MAIN();
