// Fuzz target: the multi-stream MD5 engine. The input makes a set of streams (slices of its
// own bytes, at random offsets and of random lengths, some longer than the input through
// repetition) and a schedule; every implementation that the CPU offers runs them through
// its lanes in random pieces, with reported lanes left waiting at random, and each digest
// must be the single-stream engine's.
#include <fuzzer/FuzzedDataProvider.h>

#include <string>
#include <vector>

#include "hashvet/md5_lanes.h"
#include "tests/fuzz/fuzz_support.h"
#include "tests/hashvet/md5_lanes_driver.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    FuzzedDataProvider input(data, size);
    lane_schedule plan;
    plan.seed = input.ConsumeIntegral<uint32_t>();
    plan.pieces = input.ConsumeBool();
    plan.hold_back = input.ConsumeBool();
    plan.offset = input.ConsumeIntegralInRange<size_t>(0, 63);
    plan.lanes = input.ConsumeIntegralInRange<unsigned>(1, md5_lanes_max);
    const size_t count = input.ConsumeIntegralInRange<size_t>(1, 40);
    std::vector<size_t> lengths;
    for (size_t k = 0; k < count; ++k)
        lengths.push_back(input.ConsumeIntegralInRange<size_t>(0, 3000));
    const std::vector<unsigned char> pool = input.ConsumeRemainingBytes<unsigned char>();

    std::vector<std::vector<unsigned char>> streams;
    for (size_t k = 0; k < count; ++k) {
        std::vector<unsigned char> bytes(pool.empty() ? 0 : lengths[k]);
        for (size_t at = 0; at < bytes.size(); ++at) bytes[at] = pool[(k * 31 + at) % pool.size()];
        streams.push_back(std::move(bytes));
    }
    for (auto impl : {md5_lane_impl::portable, md5_lane_impl::avx2, md5_lane_impl::avx512}) {
        if (!md5_lane_impl_available(impl)) continue;
        std::string fault;
        const auto digests = lanes_digests(impl, streams, plan, &fault);
        require(fault.empty(), fault.c_str());
        for (size_t k = 0; k < count; ++k)
            require(digests[k] == single_digest(streams[k]),
                    "a lane's digest differs from the single-stream engine's");
    }
    return 0;
}
