// The multi-stream MD5 engine against the single-stream one, for every implementation that
// the CPU running the tests offers (the others are skipped, and say so): RFC 1321's vectors
// in every lane, lengths around the block edges, every alignment, lanes refilled many
// times, streams that end while others go on, feeds in random pieces with lanes left
// waiting, and random lengths up to a few MiB.
#include <cstdio>
#include <cstring>
#include <gtest/gtest.h>
#include <ostream>
#include <random>
#include <string>
#include <vector>

#include "harness/digest_hex.h"
#include "hashvet/md5.h"
#include "hashvet/md5_lanes.h"
#include "md5_lanes_driver.h"
#include "rfc_vectors.h"

// Failure messages name the implementation.
void PrintTo(md5_lane_impl impl, std::ostream *out) {
    *out << md5_lane_impl_name(impl);
}

namespace {

constexpr md5_lane_impl all_impls[] = {md5_lane_impl::portable, md5_lane_impl::avx2,
                                       md5_lane_impl::avx512};

// Bytes that differ from stream to stream and from block to block.
std::vector<unsigned char> pattern(size_t len, uint32_t seed) {
    std::vector<unsigned char> bytes(len);
    uint32_t x = seed * 2654435761u + 1;
    for (auto &byte : bytes) {
        x ^= x << 13, x ^= x >> 17, x ^= x << 5;
        byte = static_cast<unsigned char>(x);
    }
    return bytes;
}

class Md5Lanes : public testing::TestWithParam<md5_lane_impl> {
  protected:
    void SetUp() override {
        const char *name = md5_lane_impl_name(GetParam());
        if (!md5_lane_impl_available(GetParam())) {
            printf("md5 lanes: %s skipped, this CPU does not offer it\n", name);
            GTEST_SKIP() << name << " is not offered by this CPU";
        }
        printf("md5 lanes: %s ran\n", name);
        RecordProperty("implementation", name);
    }

    // Every stream through the lanes as `plan` says, against the single-stream engine.
    void expect_single_digests(const std::vector<std::vector<unsigned char>> &streams,
                               const lane_schedule &plan, const char *what) {
        std::string fault;
        auto got = lanes_digests(GetParam(), streams, plan, &fault);
        EXPECT_EQ(fault, "") << what << ", seed " << plan.seed;
        for (size_t k = 0; k < streams.size(); ++k)
            EXPECT_EQ(got[k], single_digest(streams[k]))
                << what << ": stream " << k << " of " << streams[k].size() << " bytes, offset "
                << plan.offset << ", " << plan.lanes << " lanes, seed " << plan.seed;
    }
};

TEST_P(Md5Lanes, RfcVectorsInEveryLane) {
    md5_lanes lanes;
    md5_lanes_init(&lanes, GetParam());
    for (const auto &v : rfc_vectors) {
        for (unsigned k = 0; k < lanes.width; ++k) {
            md5_lanes_begin(&lanes, k);
            md5_lanes_feed(&lanes, k, v.input, strlen(v.input), true);
        }
        uint32_t all = (1u << lanes.width) - 1, reported = 0;
        while (uint32_t ready = md5_lanes_run(&lanes)) reported |= ready;
        EXPECT_EQ(reported, all) << v.input;
        EXPECT_EQ(lanes.done, all) << v.input;
        for (unsigned k = 0; k < lanes.width; ++k) {
            unsigned char digest[md5_digest_size];
            md5_lanes_digest(&lanes, k, digest);
            EXPECT_EQ(digest_hex(digest), v.digest) << "lane " << k << ": " << v.input;
        }
    }
}

TEST_P(Md5Lanes, LengthsAroundBlockEdgesWithLanesRefilled) {
    std::vector<size_t> lengths;
    for (size_t len = 0; len <= 200; ++len) lengths.push_back(len);
    for (size_t len : {247u, 248u, 255u, 256u, 257u, 4095u, 4096u, 4097u, 65535u, 65536u, 65537u})
        lengths.push_back(len);
    std::vector<std::vector<unsigned char>> streams;
    for (size_t k = 0; k < lengths.size(); ++k) streams.push_back(pattern(lengths[k], k));
    expect_single_digests(streams, {}, "whole");
    expect_single_digests(streams, {.pieces = true, .hold_back = true, .seed = 7}, "pieces");
}

TEST_P(Md5Lanes, EveryAlignment) {
    std::vector<std::vector<unsigned char>> streams;
    for (size_t len : {1u, 55u, 63u, 64u, 65u, 120u, 200u, 1000u})
        streams.push_back(pattern(len, len));
    for (size_t offset = 0; offset < 64; ++offset) {
        expect_single_digests(streams, {.offset = offset}, "whole");
        expect_single_digests(streams, {.pieces = true, .offset = offset, .seed = uint32_t(offset)},
                              "pieces");
    }
}

TEST_P(Md5Lanes, FewerLanesThanTheEngineHas) {
    std::vector<std::vector<unsigned char>> streams;
    for (size_t k = 0; k < 40; ++k) streams.push_back(pattern(k * 37 % 300, k));
    for (unsigned used : {1u, 2u, 3u})
        expect_single_digests(streams, {.pieces = true, .lanes = used, .seed = used}, "few lanes");
}

TEST_P(Md5Lanes, EachLaneAloneLeavesTheOthersAsTheyAre) {
    md5_lanes lanes;
    md5_lanes_init(&lanes, GetParam());
    const auto bytes = pattern(3000, 3);
    const auto half = pattern(100, 4);
    for (unsigned k = 0; k < lanes.width; ++k) {
        // The neighbour holds a partial block and waits, begun but not fed, meanwhile.
        unsigned other = (k + 1) % lanes.width;
        md5_lanes_begin(&lanes, other);
        md5_lanes_feed(&lanes, other, half.data(), 30, false);
        EXPECT_EQ(md5_lanes_run(&lanes), 1u << other);

        md5_lanes_begin(&lanes, k);
        md5_lanes_feed(&lanes, k, bytes.data(), bytes.size(), true);
        EXPECT_EQ(md5_lanes_run(&lanes), 1u << k) << "lane " << k;
        ASSERT_EQ(lanes.done, 1u << k) << "lane " << k;
        unsigned char digest[md5_digest_size];
        md5_lanes_digest(&lanes, k, digest);
        EXPECT_EQ(digest_hex(digest), single_digest(bytes)) << "lane " << k;

        md5_lanes_feed(&lanes, other, half.data() + 30, 70, true);
        EXPECT_EQ(md5_lanes_run(&lanes), 1u << other);
        md5_lanes_digest(&lanes, other, digest);
        EXPECT_EQ(digest_hex(digest), single_digest(half)) << "lane " << other << " beside " << k;
    }
}

// The vector paths split their lanes into sets of eight; each shape of busy lanes, within
// one set, across both or filling one, must give every busy lane its digest and leave the
// lanes that wait, holding a partial block, as they are.
TEST_P(Md5Lanes, BusyLanesOfEveryShape) {
    static constexpr uint32_t shapes[] = {0x0001, 0x0080, 0x0100, 0x8000, 0x0180, 0x8001,
                                          0x00ff, 0xff00, 0x0f0f, 0x5555, 0xaaaa, 0xffff};
    const auto held = pattern(40, 77);
    for (uint32_t shape : shapes) {
        md5_lanes lanes;
        md5_lanes_init(&lanes, GetParam());
        const uint32_t all = (1u << lanes.width) - 1;
        const uint32_t busy = shape & all, idle = all & ~busy;
        if (busy == 0) continue;
        std::vector<std::vector<unsigned char>> bytes(lanes.width);
        for (unsigned k = 0; k < lanes.width; ++k) {
            md5_lanes_begin(&lanes, k);
            if (busy >> k & 1) continue;
            md5_lanes_feed(&lanes, k, held.data(), 25, false);
        }
        if (idle != 0) {
            EXPECT_EQ(md5_lanes_run(&lanes), idle) << std::hex << "shape " << shape;
        }
        for (unsigned k = 0; k < lanes.width; ++k) {
            if (!(busy >> k & 1)) continue;
            bytes[k] = pattern(1000 + 64 * k, k);
            md5_lanes_feed(&lanes, k, bytes[k].data(), bytes[k].size(), true);
        }
        uint32_t reported = 0;
        while (uint32_t ready = md5_lanes_run(&lanes)) reported |= ready;
        EXPECT_EQ(reported, busy) << std::hex << "shape " << shape;
        unsigned char digest[md5_digest_size];
        for (unsigned k = 0; k < lanes.width; ++k) {
            if (busy >> k & 1) {
                md5_lanes_digest(&lanes, k, digest);
                EXPECT_EQ(digest_hex(digest), single_digest(bytes[k]))
                    << std::hex << "lane " << k << " of shape " << shape;
                continue;
            }
            md5_lanes_feed(&lanes, k, held.data() + 25, held.size() - 25, true);
            EXPECT_EQ(md5_lanes_run(&lanes), 1u << k) << "lane " << k;
            md5_lanes_digest(&lanes, k, digest);
            EXPECT_EQ(digest_hex(digest), single_digest(held))
                << std::hex << "waiting lane " << k << " beside shape " << shape;
        }
    }
}

TEST_P(Md5Lanes, StreamEndsWhileOthersGoOn) {
    md5_lanes lanes;
    md5_lanes_init(&lanes, GetParam());
    const unsigned width = lanes.width;
    std::vector<std::vector<unsigned char>> bytes;
    for (unsigned k = 0; k < width; ++k) bytes.push_back(pattern(k == 0 ? 200 : 20000 + 64 * k, k));
    for (unsigned k = 0; k < width; ++k) {
        md5_lanes_begin(&lanes, k);
        md5_lanes_feed(&lanes, k, bytes[k].data(), bytes[k].size(), true);
    }
    // The short stream is done first, alone; its lane takes a new one at once.
    ASSERT_EQ(md5_lanes_run(&lanes), 1u);
    ASSERT_EQ(lanes.done, 1u);
    unsigned char digest[md5_digest_size];
    md5_lanes_digest(&lanes, 0, digest);
    EXPECT_EQ(digest_hex(digest), single_digest(bytes[0]));
    const auto next = pattern(50000, 99);
    md5_lanes_begin(&lanes, 0);
    md5_lanes_feed(&lanes, 0, next.data(), next.size(), true);
    // The longer streams end one block apart, each in a run of its own: lanes 1 to width-1
    // in order, then lane 0's new stream.
    for (unsigned k = 1; k <= width; ++k) {
        const unsigned lane = k % width;
        ASSERT_EQ(md5_lanes_run(&lanes), 1u << lane) << "expecting lane " << lane;
        md5_lanes_digest(&lanes, lane, digest);
        EXPECT_EQ(digest_hex(digest), single_digest(lane == 0 ? next : bytes[lane]))
            << "lane " << lane;
    }
    EXPECT_EQ(md5_lanes_run(&lanes), 0u);
}

// The counts are set near their wraps instead of hashing gigabytes (the lanes' count is
// private; this test alone reaches in): finishing writes the 64-bit bit count that the
// single-stream engine writes.
TEST_P(Md5Lanes, BitCountIsTheSingleStreamEnginesSixtyFourBits) {
    const uint64_t counts[] = {0xffffffc0, 0x20000000, uint64_t(1) << 61, 0x2000000100000000,
                               ~uint64_t(0) - 63};
    const auto bytes = pattern(100, 5);
    for (uint64_t before : counts) {
        md5_lanes lanes;
        md5_lanes_init(&lanes, GetParam());
        const unsigned lane = lanes.width - 1;
        md5_lanes_begin(&lanes, lane);
        lanes.bytes[lane] = before;
        md5_lanes_feed(&lanes, lane, bytes.data(), bytes.size(), true);
        EXPECT_EQ(md5_lanes_run(&lanes), 1u << lane);
        unsigned char got[md5_digest_size], want[md5_digest_size];
        md5_lanes_digest(&lanes, lane, got);

        md5_accumulator acc;
        md5_acc_reset(&acc);
        acc.bytes_high = uint32_t(before >> 32);
        acc.bytes_low = uint32_t(before);
        md5_acc_feed(bytes.data(), bytes.size(), &acc);
        md5_acc_finish(&acc, want);
        EXPECT_EQ(digest_hex(got), digest_hex(want)) << "from " << before << " bytes";
    }
}

TEST_P(Md5Lanes, RandomLengthsUpToMiBsInRandomPieces) {
    std::minstd_rand random(2024);
    std::vector<std::vector<unsigned char>> streams;
    for (uint32_t k = 0; k < 20; ++k) {
        size_t len = k < 4 ? (1 + random() % 3) << 20 : random() % (256 << 10);
        streams.push_back(pattern(len + random() % 64, k));
    }
    expect_single_digests(streams, {.seed = 11}, "whole");
    expect_single_digests(streams, {.pieces = true, .offset = 5, .hold_back = true, .seed = 12},
                          "pieces");
}

INSTANTIATE_TEST_SUITE_P(Impl, Md5Lanes, testing::ValuesIn(all_impls),
                         [](const testing::TestParamInfo<md5_lane_impl> &info) {
                             return std::string(md5_lane_impl_name(info.param));
                         });

TEST(Md5LanesChoice, BestIsTheWidestOffered) {
    const md5_lane_impl best = md5_lane_impl_best();
    EXPECT_TRUE(md5_lane_impl_available(best)) << md5_lane_impl_name(best);
    EXPECT_TRUE(md5_lane_impl_available(md5_lane_impl::portable));
    for (auto impl : all_impls) {
        md5_lanes lanes;
        md5_lanes_init(&lanes, impl);
        EXPECT_LE(lanes.width, md5_lanes_max) << md5_lane_impl_name(impl);
        md5_lanes best_lanes;
        md5_lanes_init(&best_lanes, best);
        if (md5_lane_impl_available(impl)) {
            EXPECT_LE(lanes.width, best_lanes.width)
                << md5_lane_impl_name(impl) << " beside " << md5_lane_impl_name(best);
        }
    }
    EXPECT_STREQ(md5_lane_impl_name(md5_lane_impl::portable), "portable");
    EXPECT_STREQ(md5_lane_impl_name(md5_lane_impl::avx2), "avx2");
    EXPECT_STREQ(md5_lane_impl_name(md5_lane_impl::avx512), "avx512");
}

} // namespace
