// Inside the multi-stream MD5 engine: the compression function that each vector
// implementation runs over its lanes, written once over a small set of vector operations,
// and the entry points of the implementations. Each vector unit compiles this header for
// its own instruction set, so everything here that has a body has internal linkage: no copy
// built for one instruction set can stand in for another unit's.
//
// Every step waits for the one before it: b, the word that the previous step produced, goes
// into the auxiliary function, and the sum, the rotation and one more addition follow it.
// Three things keep that chain short, in every kernel (and the sum's order in md5.cpp):
// - The early term. What does not wait for b (the target word, the data word, the
//   constant) is summed first, and each auxiliary function is written with as few operations
//   after b as it can; round 2's d ? b : c is the sum of two terms with no bit in common,
//   c & ~d and b & d, so the one without b, `early<R>`, joins the early sum.
// - The barrier. Left to itself, the compiler reassociates the sum and adds the auxiliary
//   function before the constant: one more operation on the chain of every step. `settle`,
//   an empty asm statement that claims to change its operand, makes it finish the early sum
//   first.
// - Two interleaved sets. Even so, one set of lanes spends most of a step waiting. Two
//   independent sets, each step taken in every set before the next, fill each other's
//   waits; the AVX2 path runs its sixteen lanes so, as two sets of eight.
#pragma once

#include <cstddef>
#include <cstdint>
#include <type_traits>
#include <utility>

#include "hashvet/md5_core.h"
#include "hashvet/md5_lanes.h"

// Runs the compression function `count` times in every lane whose bit is in `active`: lane
// k takes its blocks (64 bytes each, any alignment) from src[k] onwards and chains through
// words[0..3][k]. The words of other lanes stay as they are and their src entries are not
// read; `active` is never empty. Only called when the CPU offers the implementation's
// instructions.
void md5_lanes_blocks_avx2(uint32_t (*words)[md5_lanes_max], const unsigned char *const *src,
                           size_t count, uint32_t active);
void md5_lanes_blocks_avx512(uint32_t (*words)[md5_lanes_max], const unsigned char *const *src,
                             size_t count, uint32_t active);

namespace {

// Calls `f(k)` for k from 0 to n-1, written out in full, so that every vector stays in a
// register; k comes as a std::integral_constant, usable as a template argument.
template <size_t n, class F>
__attribute__((always_inline)) inline void md5_lane_unrolled(F &&f) {
    [&]<size_t... k>(std::index_sequence<k...>) {
        (f(std::integral_constant<size_t, k>{}), ...);
    }
    (std::make_index_sequence<n>{});
}

// Step `I` on the chaining words `s` (A to D) and the block's data words `m`, each a vector
// of one word per lane. `V` supplies the vector type `vec` and its operations: add, a
// broadcast constant, the auxiliary function of round R as aux<R>(b, c, d) (less early<R>(c,
// d) where V has it), rotl<S>, and settle.
template <class V, size_t I>
__attribute__((always_inline)) inline void md5_lane_step(typename V::vec (&s)[4],
                                                         const typename V::vec (&m)[16]) {
    constexpr md5_step step = md5_steps[I];
    constexpr md5_roles r = md5_roles_of(I);
    constexpr int round = I / 16;
    auto sum = V::add(V::add(s[r.a], m[step.word]), V::constant(step.constant));
    if constexpr (requires { V::template early<round>(s[r.c], s[r.d]); })
        sum = V::add(sum, V::template early<round>(s[r.c], s[r.d]));
    V::settle(sum);
    sum = V::add(sum, V::template aux<round>(s[r.b], s[r.c], s[r.d]));
    s[r.a] = V::add(s[r.b], V::template rotl<step.shift>(sum));
}

// The compression function on one block per lane of each of `groups` sets: the 64 steps,
// each taken in every set before the next, then each block's starting words added back in.
template <class V, size_t groups>
__attribute__((always_inline)) inline void
md5_lane_compress(typename V::vec (&s)[groups][4], const typename V::vec (&m)[groups][16]) {
    typename V::vec start[groups][4];
    md5_lane_unrolled<groups>(
        [&](size_t g) { md5_lane_unrolled<4>([&](size_t k) { start[g][k] = s[g][k]; }); });
    md5_lane_unrolled<64>([&](auto i) {
        md5_lane_unrolled<groups>([&](size_t g) { md5_lane_step<V, i>(s[g], m[g]); });
    });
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
