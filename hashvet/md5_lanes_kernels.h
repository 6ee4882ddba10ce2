// Inside the multi-stream MD5 engine: the compression function that each vector
// implementation runs over its lanes, written once over a small set of vector operations,
// and the entry points of the implementations. Each vector unit compiles this header for
// its own instruction set, so everything here that has a body has internal linkage: no copy
// built for one instruction set can stand in for another unit's.
#pragma once

#include <cstddef>
#include <cstdint>
#include <utility>

#include "hashvet/md5_lanes.h"

// Runs the compression function `count` times in every lane whose bit is in `active`: lane
// k takes its blocks (64 bytes each, any alignment) from src[k] onwards and chains through
// words[0..3][k]. The words of other lanes stay as they are and their src entries are not
// read; `active` is never empty. Only called when the CPU offers the implementation's instructions.
void md5_lanes_blocks_avx2(uint32_t (*words)[md5_lanes_max], const unsigned char *const *src,
                           size_t count, uint32_t active);
void md5_lanes_blocks_avx512(uint32_t (*words)[md5_lanes_max], const unsigned char *const *src,
                             size_t count, uint32_t active);

namespace {

// Calls `f(k)` for k from 0 to n-1, written out in full, so that every index is a constant
// and every vector stays in a register.
template <size_t n, class F>
__attribute__((always_inline)) inline void md5_lane_unrolled(F &&f) {
    [&]<size_t... k>(std::index_sequence<k...>) {
        (f(k), ...);
    }
    (std::make_index_sequence<n>{});
}

// One of RFC 1321's 64 steps: the data word it adds, its shift and its constant (the
// integer part of 2^32 * |sin(i)| for step i, counted from 1).
struct md5_lane_step {
    uint8_t word;
    uint8_t shift;
    uint32_t constant;
};

constexpr md5_lane_step md5_lane_steps[64] = {
    {0, 7, 0xd76aa478},  {1, 12, 0xe8c7b756},  {2, 17, 0x242070db},  {3, 22, 0xc1bdceee},
    {4, 7, 0xf57c0faf},  {5, 12, 0x4787c62a},  {6, 17, 0xa8304613},  {7, 22, 0xfd469501},
    {8, 7, 0x698098d8},  {9, 12, 0x8b44f7af},  {10, 17, 0xffff5bb1}, {11, 22, 0x895cd7be},
    {12, 7, 0x6b901122}, {13, 12, 0xfd987193}, {14, 17, 0xa679438e}, {15, 22, 0x49b40821},
    {1, 5, 0xf61e2562},  {6, 9, 0xc040b340},   {11, 14, 0x265e5a51}, {0, 20, 0xe9b6c7aa},
    {5, 5, 0xd62f105d},  {10, 9, 0x02441453},  {15, 14, 0xd8a1e681}, {4, 20, 0xe7d3fbc8},
    {9, 5, 0x21e1cde6},  {14, 9, 0xc33707d6},  {3, 14, 0xf4d50d87},  {8, 20, 0x455a14ed},
    {13, 5, 0xa9e3e905}, {2, 9, 0xfcefa3f8},   {7, 14, 0x676f02d9},  {12, 20, 0x8d2a4c8a},
    {5, 4, 0xfffa3942},  {8, 11, 0x8771f681},  {11, 16, 0x6d9d6122}, {14, 23, 0xfde5380c},
    {1, 4, 0xa4beea44},  {4, 11, 0x4bdecfa9},  {7, 16, 0xf6bb4b60},  {10, 23, 0xbebfbc70},
    {13, 4, 0x289b7ec6}, {0, 11, 0xeaa127fa},  {3, 16, 0xd4ef3085},  {6, 23, 0x04881d05},
    {9, 4, 0xd9d4d039},  {12, 11, 0xe6db99e5}, {15, 16, 0x1fa27cf8}, {2, 23, 0xc4ac5665},
    {0, 6, 0xf4292244},  {7, 10, 0x432aff97},  {14, 15, 0xab9423a7}, {5, 21, 0xfc93a039},
    {12, 6, 0x655b59c3}, {3, 10, 0x8f0ccc92},  {10, 15, 0xffeff47d}, {1, 21, 0x85845dd1},
    {8, 6, 0x6fa87e4f},  {15, 10, 0xfe2ce6e0}, {6, 15, 0xa3014314},  {13, 21, 0x4e0811a1},
    {4, 6, 0xf7537e82},  {11, 10, 0xbd3af235}, {2, 15, 0x2ad7d2bb},  {9, 21, 0xeb86d391},
};

// Step `I` on the chaining words `s` (A to D) and the block's data words `m`, each a vector
// of one word per lane. `V` supplies the vector type `vec` and its operations: add, a
// broadcast constant, the auxiliary function of round R as aux<R>(b, c, d), rotl<S>, and
// settle, which makes the compiler compute a value as written before using it; where part
// of a round's function is a sum term without b, early<R>(c, d) gives that part and aux the
// rest. The
// step's target cycles through A, D, C, B; what does not wait for the previous step's
// result (the target, the data word, the constant) is summed first.
template <class V, size_t I>
__attribute__((always_inline)) inline void md5_lane_step_at(typename V::vec (&s)[4],
                                                            const typename V::vec (&m)[16]) {
    constexpr md5_lane_step step = md5_lane_steps[I];
    constexpr size_t a = (4 - I % 4) % 4, b = (a + 1) % 4, c = (a + 2) % 4, d = (a + 3) % 4;
    auto sum = V::add(V::add(s[a], m[step.word]), V::constant(step.constant));
    // Left to itself, the compiler reassociates the sum and adds the auxiliary function
    // before the constant: one more operation on the critical path of every step.
    constexpr int round = I / 16;
    if constexpr (requires { V::template early<round>(s[c], s[d]); })
        sum = V::add(sum, V::template early<round>(s[c], s[d]));
    V::settle(sum);
    sum = V::add(sum, V::template aux<round>(s[b], s[c], s[d]));
    s[a] = V::add(s[b], V::template rotl<step.shift>(sum));
}

// Step `I` in each of the sets of lanes `g`.
template <class V, size_t I, size_t groups, size_t... g>
__attribute__((always_inline)) inline void
md5_lane_step_sets(typename V::vec (&s)[groups][4], const typename V::vec (&m)[groups][16],
                   std::index_sequence<g...>) {
    (md5_lane_step_at<V, I>(s[g], m[g]), ...);
}

// All 64 steps on `groups` independent sets of lanes, each step taken in every set before the
// next: a step waits for the one before it in its own set only, so the sets fill each
// other's waits for the previous step's result.
template <class V, size_t groups, size_t... I>
__attribute__((always_inline)) inline void
md5_lane_steps_all(typename V::vec (&s)[groups][4], const typename V::vec (&m)[groups][16],
                   std::index_sequence<I...>) {
    (md5_lane_step_sets<V, I>(s, m, std::make_index_sequence<groups>{}), ...);
}

// The compression function on one block per lane of each of `groups` sets: the 64 steps,
// then each block's starting words added back in.
template <class V, size_t groups>
__attribute__((always_inline)) inline void
md5_lane_compress(typename V::vec (&s)[groups][4], const typename V::vec (&m)[groups][16]) {
    typename V::vec start[groups][4];
    md5_lane_unrolled<groups>(
        [&](size_t g) { md5_lane_unrolled<4>([&](size_t k) { start[g][k] = s[g][k]; }); });
    md5_lane_steps_all<V, groups>(s, m, std::make_index_sequence<64>{});
    md5_lane_unrolled<groups>([&](size_t g) {
        md5_lane_unrolled<4>([&](size_t k) { s[g][k] = V::add(s[g][k], start[g][k]); });
    });
}

// The two steps that start the transposition of `n` rows of 32-bit words into words of
// every row, alike in each 128-bit part of a vector: afterwards u[4g + j] holds, in each
// 128-bit part, word j of that part of rows 4g to 4g+3. `V` supplies the interleaving
// unpacks of 32-bit and of 64-bit elements.
template <class V, size_t n>
__attribute__((always_inline)) inline void md5_lane_interleave(const typename V::vec (&r)[n],
                                                               typename V::vec (&u)[n]) {
    typename V::vec t[n];
    md5_lane_unrolled<n / 2>([&](size_t k) {
        t[2 * k] = V::unpacklo32(r[2 * k], r[2 * k + 1]);
        t[2 * k + 1] = V::unpackhi32(r[2 * k], r[2 * k + 1]);
    });
    md5_lane_unrolled<n / 4>([&](size_t g) {
        u[4 * g + 0] = V::unpacklo64(t[4 * g], t[4 * g + 2]);
        u[4 * g + 1] = V::unpackhi64(t[4 * g], t[4 * g + 2]);
        u[4 * g + 2] = V::unpacklo64(t[4 * g + 1], t[4 * g + 3]);
        u[4 * g + 3] = V::unpackhi64(t[4 * g + 1], t[4 * g + 3]);
    });
}

// Where each of `width` lanes reads its blocks: its own source when active, else the
// source of an active lane, which holds at least as many blocks; what is computed from it is
// never stored.
template <size_t width>
__attribute__((always_inline)) inline void md5_lane_sources(const unsigned char *const *src,
                                                            uint32_t active,
                                                            const unsigned char *(&from)[width]) {
    const unsigned char *some = src[__builtin_ctz(active)];
    md5_lane_unrolled<width>([&](size_t k) { from[k] = active >> k & 1 ? src[k] : some; });
}

} // namespace
