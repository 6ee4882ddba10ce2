// A driver of the multi-stream MD5 engine for the tests and the fuzz target: it runs many
// streams through the lanes, starting each as soon as a lane is free, whole or in random
// pieces, and leaves reported lanes waiting at random. Each piece handed over sits in a
// buffer of its own that ends with it and is overwritten once its lane is reported, so a
// read past a piece, or a late read of it, shows.
#pragma once

#include <algorithm>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "harness/digest_hex.h"
#include "hashvet/md5.h"
#include "hashvet/md5_lanes.h"

inline std::string single_digest(const std::vector<unsigned char> &bytes) {
    unsigned char digest[md5_digest_size];
    return digest_hex(md5_digest_memory(bytes.data(), bytes.size(), digest));
}

// How the driver hands streams over: whole or in random pieces, at which offset from a
// 64-byte boundary, on how many lanes, and whether a reported lane may be left waiting
// (begun, not fed) for a while before it is fed again.
struct lane_schedule {
    bool pieces = false;
    size_t offset = 0;
    unsigned lanes = md5_lanes_max;
    bool hold_back = false;
    uint32_t seed = 1;
};

// A piece of a stream in a buffer of its own, the piece at its end.
struct lane_piece {
    std::unique_ptr<unsigned char[]> buffer;
    size_t size = 0;
    void set(const unsigned char *data, size_t len, size_t offset) {
        size = offset + len;
        buffer.reset(new unsigned char[size ? size : 1]);
        if (len) memcpy(buffer.get() + offset, data, len);
    }
    const unsigned char *data(size_t offset) const { return buffer.get() + offset; }
    void spoil() { memset(buffer.get(), 0xa5, size); }
};

// Runs all `streams` through the lanes of `impl` as `plan` says, starting each stream as
// soon as a lane is free, and returns their digests in order. A report that breaks the
// engine's contract is described in `fault`, which stays empty otherwise.
inline std::vector<std::string>
lanes_digests(md5_lane_impl impl, const std::vector<std::vector<unsigned char>> &streams,
              const lane_schedule &plan, std::string *fault) {
    md5_lanes lanes;
    md5_lanes_init(&lanes, impl);
    std::minstd_rand random(plan.seed);
    const unsigned width = std::min(md5_lane_impl_width(impl), plan.lanes);
    std::vector<std::string> digests(streams.size());
    struct Lane {
        size_t stream = SIZE_MAX; // SIZE_MAX: idle
        size_t at = 0;
        bool fed = false;
        lane_piece piece;
    } lane[md5_lanes_max];
    size_t started = 0, finished = 0;

    auto feed = [&](unsigned k) {
        Lane &l = lane[k];
        const auto &bytes = streams[l.stream];
        size_t left = bytes.size() - l.at;
        size_t len = left;
        if (plan.pieces) {
            static constexpr size_t edges[] = {0, 1, 55, 56, 63, 64, 65, 127, 128, 129, 4096};
            size_t pick = random() % (std::size(edges) + 2);
            len = std::min(pick < std::size(edges) ? edges[pick] : random() % (left + 1), left);
        }
        // The end of a stream comes with its last bytes or, now and then, in an empty feed.
        bool last = len == left && !(plan.pieces && len > 0 && random() % 4 == 0);
        l.piece.set(bytes.data() + l.at, len, plan.offset);
        md5_lanes_feed(&lanes, k, l.piece.data(plan.offset), len, last);
        l.at += len;
        l.fed = true;
    };
    auto start = [&](unsigned k) {
        lane[k].stream = started++;
        lane[k].at = 0;
        md5_lanes_begin(&lanes, k);
        feed(k);
    };
    for (unsigned k = 0; k < width && started < streams.size(); ++k) start(k);

    while (finished < streams.size()) {
        const md5_lanes_report report = md5_lanes_run(&lanes);
        if (report.wanting & report.done) {
            *fault = "a lane reported both wanting and done";
            break;
        }
        const uint32_t ready = report.wanting | report.done;
        if (ready == 0) {
            // Only lanes held back are left: feed them now.
            bool any = false;
            for (unsigned k = 0; k < width; ++k)
                if (lane[k].stream != SIZE_MAX && !lane[k].fed) feed(k), any = true;
            if (!any) {
                *fault = "the engine reports nothing while streams are unfinished";
                break;
            }
            continue;
        }
        for (unsigned k = 0; k < md5_lanes_max; ++k) {
            if (!(ready >> k & 1)) continue;
            Lane &l = lane[k];
            if (k >= width || !l.fed) {
                *fault = "lane " + std::to_string(k) + " reported without being fed";
                return digests;
            }
            l.fed = false;
            l.piece.spoil();
            if (report.done >> k & 1) {
                if (l.at != streams[l.stream].size())
                    *fault = "lane " + std::to_string(k) + " done before its last bytes";
                unsigned char digest[md5_digest_size];
                md5_lanes_digest(&lanes, k, digest);
                digests[l.stream] = digest_hex(digest);
                ++finished;
                l.stream = SIZE_MAX;
                if (started < streams.size()) start(k);
            } else if (!(plan.hold_back && random() % 3 == 0)) {
                feed(k);
            }
        }
        // A held-back lane gets its next piece after some other run, at random.
        if (plan.hold_back)
            for (unsigned k = 0; k < width; ++k)
                if (lane[k].stream != SIZE_MAX && !lane[k].fed && random() % 2) feed(k);
    }
    return digests;
}
