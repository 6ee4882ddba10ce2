// Throughput of the MD5 engine alone: feeding a running accumulator in pieces of one size,
// digesting whole files through the stream reader (from the page cache), and the
// compression function by itself.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <vector>

#include "hashvet/md5.h"

namespace {

// Bytes that vary, so that nothing is special about them.
std::vector<unsigned char> sample(size_t len) {
    std::vector<unsigned char> bytes(len);
    uint32_t x = 0x2545f491;
    for (auto &byte : bytes) {
        x ^= x << 13, x ^= x >> 17, x ^= x << 5;
        byte = static_cast<unsigned char>(x);
    }
    return bytes;
}

// Feeds the same piece again and again into one accumulator, as a caller reading its input
// in pieces of that size does.
void feed(benchmark::State &state) {
    const auto piece = sample(size_t(state.range(0)));
    md5_accumulator acc;
    md5_acc_reset(&acc);
    for (auto _ : state) {
        md5_acc_feed(piece.data(), piece.size(), &acc);
        benchmark::ClobberMemory();
    }
    unsigned char digest[md5_digest_size];
    benchmark::DoNotOptimize(md5_acc_finish(&acc, digest));
    state.SetBytesProcessed(int64_t(state.iterations()) * state.range(0));
}
BENCHMARK(feed)->Arg(64)->Arg(4 << 10)->Arg(1 << 20);

// Digests a whole temporary file of the given size per iteration, with its reads.
void digest_stream(benchmark::State &state) {
    const auto bytes = sample(size_t(state.range(0)));
    FILE *file = tmpfile();
    if (!file || fwrite(bytes.data(), 1, bytes.size(), file) != bytes.size() || fflush(file)) {
        state.SkipWithError("cannot write a temporary file");
        return;
    }
    unsigned char digest[md5_digest_size];
    for (auto _ : state) {
        rewind(file);
        if (md5_digest_stream(file, digest) != 0) {
            state.SkipWithError("read error");
            break;
        }
        benchmark::DoNotOptimize(digest);
    }
    fclose(file);
    state.SetBytesProcessed(int64_t(state.iterations()) * state.range(0));
}
BENCHMARK(digest_stream)->Arg(64)->Arg(4 << 10)->Arg(1 << 20);

// The compression function alone, over 4 KiB of whole blocks per call.
void blocks(benchmark::State &state) {
    const auto bytes = sample(4 << 10);
    md5_accumulator acc;
    md5_acc_reset(&acc);
    for (auto _ : state) {
        md5_acc_blocks(bytes.data(), bytes.size(), &acc);
        benchmark::ClobberMemory();
    }
    benchmark::DoNotOptimize(acc.word_a);
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(bytes.size()));
}
BENCHMARK(blocks);

} // namespace

BENCHMARK_MAIN();
