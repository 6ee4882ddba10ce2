// Throughput of the MD5 engines alone: feeding a running accumulator in pieces of one size,
// digesting whole files through the stream reader (from the page cache), the compression
// function by itself, many equal streams at once through each implementation of the lanes
// beside the single-stream engine on the same bytes, and a few streams in lanes spread over
// the engine.
#include <benchmark/benchmark.h>

#include <bit>
#include <cstdio>
#include <vector>

#include "hashvet/md5.h"
#include "hashvet/md5_lanes.h"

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

// Streams of range(1) bytes each, range(0) of them side by side in one buffer.
std::vector<unsigned char> streams_sample(const benchmark::State &state) {
    return sample(size_t(state.range(0) * state.range(1)));
}

// Whether the CPU offers `impl`; if not, the benchmark is skipped with the reason.
bool offered(benchmark::State &state, md5_lane_impl impl) {
    if (md5_lane_impl_available(impl)) return true;
    state.SkipWithError("this CPU does not offer the implementation");
    return false;
}

// Digests range(0) streams of range(1) bytes each through the lanes of `impl`, a stream
// starting in a lane as soon as it is free; the bytes counted are all streams' together.
void lanes(benchmark::State &state, md5_lane_impl impl) {
    if (!offered(state, impl)) return;
    const size_t count = size_t(state.range(0)), size = size_t(state.range(1));
    const auto bytes = streams_sample(state);
    md5_lanes engine;
    const unsigned width = md5_lane_impl_width(impl);
    unsigned char digest[md5_digest_size];
    for (auto _ : state) {
        md5_lanes_init(&engine, impl);
        size_t started = 0;
        for (unsigned k = 0; k < width && started < count; ++k, ++started) {
            md5_lanes_begin(&engine, k);
            md5_lanes_feed(&engine, k, bytes.data() + started * size, size, true);
        }
        // Every stream is handed over whole, so a run reports finished lanes only.
        for (uint32_t done; (done = md5_lanes_run(&engine).done) != 0;) {
            for (; done != 0; done &= done - 1) {
                const unsigned k = unsigned(std::countr_zero(done));
                md5_lanes_digest(&engine, k, digest);
                benchmark::DoNotOptimize(digest);
                if (started == count) continue;
                md5_lanes_begin(&engine, k);
                md5_lanes_feed(&engine, k, bytes.data() + started++ * size, size, true);
            }
        }
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(bytes.size()));
}

// range(0) streams of range(1) bytes each, all at once, in lanes spread evenly over the
// engine (1, 2, 4 or 8 streams of 16 lanes: every set of eight holds some once there are two),
// as the lanes of a worker stand when the files of some have ended; the bytes counted are all
// streams' together.
void spread_lanes(benchmark::State &state, md5_lane_impl impl) {
    if (!offered(state, impl)) return;
    const size_t count = size_t(state.range(0)), size = size_t(state.range(1));
    const unsigned width = md5_lane_impl_width(impl);
    if (count > width) {
        state.SkipWithError("more streams than lanes");
        return;
    }
    const auto bytes = streams_sample(state);
    md5_lanes engine;
    unsigned char digest[md5_digest_size];
    for (auto _ : state) {
        md5_lanes_init(&engine, impl);
        for (size_t k = 0; k < count; ++k) {
            const unsigned lane = unsigned(k * width / count);
            md5_lanes_begin(&engine, lane);
            md5_lanes_feed(&engine, lane, bytes.data() + k * size, size, true);
        }
        for (uint32_t done; (done = md5_lanes_run(&engine).done) != 0;) {
            for (; done != 0; done &= done - 1) {
                md5_lanes_digest(&engine, unsigned(std::countr_zero(done)), digest);
                benchmark::DoNotOptimize(digest);
            }
        }
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(bytes.size()));
}

void spread_sets(benchmark::internal::Benchmark *bench) {
    bench->ArgNames({"streams", "bytes"});
    for (int64_t count : {1, 2, 4, 8}) bench->Args({count, 1 << 20});
}

// The same streams one after another through the single-stream engine.
void single_streams(benchmark::State &state) {
    const size_t count = size_t(state.range(0)), size = size_t(state.range(1));
    const auto bytes = streams_sample(state);
    unsigned char digest[md5_digest_size];
    for (auto _ : state) {
        for (size_t k = 0; k < count; ++k) {
            md5_digest_memory(bytes.data() + k * size, size, digest);
            benchmark::DoNotOptimize(digest);
        }
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(bytes.size()));
}

// 16 and 8 streams of 4 KiB and of 1 MiB each.
void stream_sets(benchmark::internal::Benchmark *bench) {
    bench->ArgNames({"streams", "bytes"});
    for (int64_t size : {4 << 10, 1 << 20})
        for (int64_t count : {16, 8}) bench->Args({count, size});
}
BENCHMARK(single_streams)->Apply(stream_sets);
BENCHMARK_CAPTURE(lanes, portable, md5_lane_impl::portable)->Apply(stream_sets);
BENCHMARK_CAPTURE(lanes, avx2, md5_lane_impl::avx2)->Apply(stream_sets);
BENCHMARK_CAPTURE(lanes, avx512, md5_lane_impl::avx512)->Apply(stream_sets);
BENCHMARK_CAPTURE(spread_lanes, avx2, md5_lane_impl::avx2)->Apply(spread_sets);
BENCHMARK_CAPTURE(spread_lanes, avx512, md5_lane_impl::avx512)->Apply(spread_sets);

} // namespace

BENCHMARK_MAIN();
