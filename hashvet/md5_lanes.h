// The multi-stream MD5 engine: up to sixteen independent digests advanced together, one per
// 32-bit lane of a vector register, for callers that have many inputs at once. A single input
// belongs to the single-stream engine of md5.h, which is faster for one chain. The engine
// allocates nothing, prints nothing, reads no file and never ends the program; its working
// state lives in the `md5_lanes` object.
#pragma once

#include <cstddef>
#include <cstdint>

constexpr unsigned md5_lanes_max = 16;

// The implementations, from the portable reference to the widest vectors.
enum class md5_lane_impl {
    portable, // plain C++, any CPU: 4 lanes, one after another; also the reference
    avx2,     // 16 lanes: two sets of 8 in 256-bit registers, their steps interleaved
    avx512,   // 16 lanes in 512-bit registers (AVX512F)
};

// Whether the CPU running the program offers `impl` (portable: always).
bool md5_lane_impl_available(md5_lane_impl impl);

// The widest implementation that the CPU offers and that pays off in this build.
md5_lane_impl md5_lane_impl_best();

// "portable", "avx2" or "avx512", for messages and benchmark labels.
const char *md5_lane_impl_name(md5_lane_impl impl);

// How many lanes `impl` has, at most md5_lanes_max; an engine's lanes are numbered from 0 up
// to that width.
unsigned md5_lane_impl_width(md5_lane_impl impl);

// One engine: its implementation and the state of each lane. A lane is idle, begun, fed (it
// holds bytes that the caller handed over and not yet consumed) or done (its digest is
// ready). The fields are the engine's own: they are here only so that callers can keep the
// object by value (a fixed size, for the stack or a member), and are used through the calls
// below alone.
struct alignas(64) md5_lanes {
    md5_lane_impl impl;
    // Chaining words A to D of each lane, word by word, so a vector load takes one word of
    // every lane.
    alignas(64) uint32_t words[4][md5_lanes_max];
    uint64_t bytes[md5_lanes_max];            // bytes of each lane's stream handed over so far
    const unsigned char *next[md5_lanes_max]; // each lane's unconsumed input
    size_t left[md5_lanes_max];               // how many bytes remain at `next`
    uint32_t fed;                             // lanes holding input, one bit each
    uint32_t last;                            // lanes whose input ends its stream
    uint32_t padded;                          // lanes whose tail holds the pad and bit count
    // Each lane's partial block and, once its stream has ended, the pad bytes and bit count:
    // up to two blocks that the lane finishes from.
    alignas(64) unsigned char tail[md5_lanes_max][128];
    unsigned tail_len[md5_lanes_max];
};

// Makes every lane idle with implementation `impl`, which must be available.
void md5_lanes_init(md5_lanes *lanes, md5_lane_impl impl);

// Starts a new stream in lane `lane` (below the implementation's width), which must be idle.
void md5_lanes_begin(md5_lanes *lanes, unsigned lane);

// Hands lane `lane` the next `len` bytes of its stream at `data` (any alignment, `len` may be
// 0); `last` says that they end the stream. The lane must be begun and not fed. The bytes
// must stay valid and unchanged until `md5_lanes_run` reports the lane; the engine never
// reads before `data` or past `data + len`.
void md5_lanes_feed(md5_lanes *lanes, unsigned lane, const void *data, size_t len, bool last);

// The lanes that one run hands back to the caller, one bit each (bit k for lane k); no lane
// is in both sets, and neither holds a lane that was not fed.
struct md5_lanes_report {
    uint32_t wanting; // consumed their bytes, which did not end the stream: feed them again
    uint32_t done;    // finished their streams: take their digests
    bool operator==(const md5_lanes_report &) const = default;
};

// Advances every fed lane together, block by block, until at least one of them needs the
// caller, and reports those lanes, which are then no longer fed. A lane whose kept and new
// bytes make less than a block, and do not end its stream, keeps them and is reported as
// wanting at once, before any lane advances, so that the caller can refill it first; the
// lanes that finish come with those that have used up their bytes by then. The engine reads
// no byte of a reported lane's input after reporting it. Lanes that are idle or begun but
// not fed are left exactly as they are. Both sets are empty only when no lane is fed.
md5_lanes_report md5_lanes_run(md5_lanes *lanes);

// Writes the digest of lane `lane`, reported done and not begun since, to `digest` (16
// bytes); the lane is idle. The digest is the one md5.h's engine gives for the same bytes.
void md5_lanes_digest(md5_lanes *lanes, unsigned lane, unsigned char *digest);
