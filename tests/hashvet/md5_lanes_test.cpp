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

// Failure messages name the implementation and show a report's lanes.
void PrintTo(md5_lane_impl impl, std::ostream *out) {
    *out << md5_lane_impl_name(impl);
}

void PrintTo(const md5_lanes_report &report, std::ostream *out) {
    *out << std::hex << "{wanting 0x" << report.wanting << ", done 0x" << report.done << "}"
         << std::dec;
}

namespace {

constexpr md5_lane_impl all_impls[] = {md5_lane_impl::portable, md5_lane_impl::avx2,
                                       md5_lane_impl::avx512};

constexpr md5_lanes_report wanting(uint32_t lanes) {
    return {lanes, 0};
}

constexpr md5_lanes_report done(uint32_t lanes) {
    return {0, lanes};
}

// Runs the engine until no lane is fed; every lane that it reported, by kind.
md5_lanes_report run_all(md5_lanes *lanes) {
    md5_lanes_report all{};
    for (;;) {
        const md5_lanes_report report = md5_lanes_run(lanes);
        if (report == md5_lanes_report{}) return all;
        all.wanting |= report.wanting;
        all.done |= report.done;
    }
}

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
    const unsigned width = md5_lane_impl_width(GetParam());
    for (const auto &v : rfc_vectors) {
        for (unsigned k = 0; k < width; ++k) {
            md5_lanes_begin(&lanes, k);
            md5_lanes_feed(&lanes, k, v.input, strlen(v.input), true);
        }
        EXPECT_EQ(run_all(&lanes), done((1u << width) - 1)) << v.input;
        for (unsigned k = 0; k < width; ++k) {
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
    const unsigned width = md5_lane_impl_width(GetParam());
    for (unsigned k = 0; k < width; ++k) {
        // The neighbour holds a partial block and waits, begun but not fed, meanwhile.
        unsigned other = (k + 1) % width;
        md5_lanes_begin(&lanes, other);
        md5_lanes_feed(&lanes, other, half.data(), 30, false);
        EXPECT_EQ(md5_lanes_run(&lanes), wanting(1u << other));

        md5_lanes_begin(&lanes, k);
        md5_lanes_feed(&lanes, k, bytes.data(), bytes.size(), true);
        ASSERT_EQ(md5_lanes_run(&lanes), done(1u << k)) << "lane " << k;
        unsigned char digest[md5_digest_size];
        md5_lanes_digest(&lanes, k, digest);
        EXPECT_EQ(digest_hex(digest), single_digest(bytes)) << "lane " << k;

        md5_lanes_feed(&lanes, other, half.data() + 30, 70, true);
        EXPECT_EQ(md5_lanes_run(&lanes), done(1u << other));
        md5_lanes_digest(&lanes, other, digest);
        EXPECT_EQ(digest_hex(digest), single_digest(half)) << "lane " << other << " beside " << k;
    }
}

// The vector paths split their lanes into sets of eight, gather up to eight busy lanes of
// both sets into one and run a lone busy lane in the single-stream engine; each shape of busy
// lanes, alone, within one set, across both (eight or fewer, or more) or filling one, must give
// every busy lane its digest and leave the lanes that wait, holding a partial block, as they
// are.
TEST_P(Md5Lanes, BusyLanesOfEveryShape) {
    static constexpr uint32_t shapes[] = {0x0001, 0x0080, 0x0100, 0x8000, 0x0180, 0x8001,
                                          0x1248, 0x7f80, 0x01fe, 0x01ff, 0x00ff, 0xff00,
                                          0x0f0f, 0x5555, 0xaaaa, 0xffff};
    const auto held = pattern(40, 77);
    for (uint32_t shape : shapes) {
        md5_lanes lanes;
        md5_lanes_init(&lanes, GetParam());
        const unsigned width = md5_lane_impl_width(GetParam());
        const uint32_t all = (1u << width) - 1;
        const uint32_t busy = shape & all, idle = all & ~busy;
        if (busy == 0) continue;
        std::vector<std::vector<unsigned char>> bytes(width);
        for (unsigned k = 0; k < width; ++k) {
            md5_lanes_begin(&lanes, k);
            if (busy >> k & 1) continue;
            md5_lanes_feed(&lanes, k, held.data(), 25, false);
        }
        if (idle != 0) {
            EXPECT_EQ(md5_lanes_run(&lanes), wanting(idle)) << std::hex << "shape " << shape;
        }
        for (unsigned k = 0; k < width; ++k) {
            if (!(busy >> k & 1)) continue;
            bytes[k] = pattern(1000 + 64 * k, k);
            md5_lanes_feed(&lanes, k, bytes[k].data(), bytes[k].size(), true);
        }
        EXPECT_EQ(run_all(&lanes), done(busy)) << std::hex << "shape " << shape;
        unsigned char digest[md5_digest_size];
        for (unsigned k = 0; k < width; ++k) {
            if (busy >> k & 1) {
                md5_lanes_digest(&lanes, k, digest);
                EXPECT_EQ(digest_hex(digest), single_digest(bytes[k]))
                    << std::hex << "lane " << k << " of shape " << shape;
                continue;
            }
            md5_lanes_feed(&lanes, k, held.data() + 25, held.size() - 25, true);
            EXPECT_EQ(md5_lanes_run(&lanes), done(1u << k)) << "lane " << k;
            md5_lanes_digest(&lanes, k, digest);
            EXPECT_EQ(digest_hex(digest), single_digest(held))
                << std::hex << "waiting lane " << k << " beside shape " << shape;
        }
    }
}

TEST_P(Md5Lanes, StreamEndsWhileOthersGoOn) {
    md5_lanes lanes;
    md5_lanes_init(&lanes, GetParam());
    const unsigned width = md5_lane_impl_width(GetParam());
    std::vector<std::vector<unsigned char>> bytes;
    for (unsigned k = 0; k < width; ++k) bytes.push_back(pattern(k == 0 ? 200 : 20000 + 64 * k, k));
    for (unsigned k = 0; k < width; ++k) {
        md5_lanes_begin(&lanes, k);
        md5_lanes_feed(&lanes, k, bytes[k].data(), bytes[k].size(), true);
    }
    // The short stream is done first, alone; its lane takes a new one at once.
    ASSERT_EQ(md5_lanes_run(&lanes), done(1u));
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
        ASSERT_EQ(md5_lanes_run(&lanes), done(1u << lane)) << "expecting lane " << lane;
        md5_lanes_digest(&lanes, lane, digest);
        EXPECT_EQ(digest_hex(digest), single_digest(lane == 0 ? next : bytes[lane]))
            << "lane " << lane;
    }
    EXPECT_EQ(md5_lanes_run(&lanes), md5_lanes_report{});
}

// A run that finishes a lane hands back in the same report the lanes that have used up their
// bytes by then, so that the caller refills them as it starts the next stream.
TEST_P(Md5Lanes, OneReportHoldsTheDoneAndTheWantingLanes) {
    md5_lanes lanes;
    md5_lanes_init(&lanes, GetParam());
    const auto bytes = pattern(200, 8);
    const std::vector<unsigned char> start(bytes.begin(), bytes.begin() + 10);
    md5_lanes_begin(&lanes, 0);
    md5_lanes_feed(&lanes, 0, start.data(), start.size(), true); // one block, pad included
    md5_lanes_begin(&lanes, 1);
    md5_lanes_feed(&lanes, 1, bytes.data(), 64, false); // one whole block, more to come
    EXPECT_EQ(md5_lanes_run(&lanes), (md5_lanes_report{.wanting = 2, .done = 1}));
    unsigned char digest[md5_digest_size];
    md5_lanes_digest(&lanes, 0, digest);
    EXPECT_EQ(digest_hex(digest), single_digest(start));
    md5_lanes_feed(&lanes, 1, bytes.data() + 64, bytes.size() - 64, true);
    EXPECT_EQ(md5_lanes_run(&lanes), done(2));
    md5_lanes_digest(&lanes, 1, digest);
    EXPECT_EQ(digest_hex(digest), single_digest(bytes));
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
        const unsigned lane = md5_lane_impl_width(GetParam()) - 1;
        md5_lanes_begin(&lanes, lane);
        lanes.bytes[lane] = before;
        md5_lanes_feed(&lanes, lane, bytes.data(), bytes.size(), true);
        EXPECT_EQ(md5_lanes_run(&lanes), done(1u << lane));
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
        const unsigned width = md5_lane_impl_width(impl);
        EXPECT_LE(width, md5_lanes_max) << md5_lane_impl_name(impl);
        if (md5_lane_impl_available(impl)) {
            EXPECT_LE(width, md5_lane_impl_width(best))
                << md5_lane_impl_name(impl) << " beside " << md5_lane_impl_name(best);
        }
    }
    EXPECT_STREQ(md5_lane_impl_name(md5_lane_impl::portable), "portable");
    EXPECT_STREQ(md5_lane_impl_name(md5_lane_impl::avx2), "avx2");
    EXPECT_STREQ(md5_lane_impl_name(md5_lane_impl::avx512), "avx512");
}

} // namespace
