// The multi-stream MD5 engine's AVX-512 path: sixteen lanes, one per 32-bit element of a
// 512-bit register. Each auxiliary function is one ternary-logic instruction and each
// rotate one instruction; each lane's block is loaded whole and the sixteen blocks are
// transposed in registers into sixteen vectors of one data word each. Built with AVX512F
// enabled for this unit alone; the engine calls it only on a CPU that offers it.
#include "hashvet/md5_lanes_kernels.h"

// GCC 12's AVX-512 intrinsics start from a deliberately undefined vector, which its
// uninitialised-use check takes for a fault once they are inlined.
#pragma GCC diagnostic push
#ifndef __clang__
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
#include <immintrin.h>
#pragma GCC diagnostic pop

namespace {

struct avx512 {
    using vec = __m512i;
    static vec add(vec x, vec y) { return _mm512_add_epi32(x, y); }
    static vec unpacklo32(vec x, vec y) { return _mm512_unpacklo_epi32(x, y); }
    static vec unpackhi32(vec x, vec y) { return _mm512_unpackhi_epi32(x, y); }
    static vec unpacklo64(vec x, vec y) { return _mm512_unpacklo_epi64(x, y); }
    static vec unpackhi64(vec x, vec y) { return _mm512_unpackhi_epi64(x, y); }
    static void settle(vec &x) { asm("" : "+v"(x)); }
    static vec constant(uint32_t k) { return _mm512_set1_epi32(int(k)); }
    template <int shift>
    static vec rotl(vec x) {
        return _mm512_rol_epi32(x, shift);
    }
    template <int round>
    static vec aux(vec b, vec c, vec d) {
        // A constant expression by name, so that unoptimised builds pass an immediate too.
        constexpr int table = truth_table<round>();
        return _mm512_ternarylogic_epi32(b, c, d, table);
    }
    // The auxiliary function of `round` as a ternary-logic table indexed by the bits of b,
    // c and d, in that order.
    template <int round>
    static constexpr int truth_table() {
        int table = 0;
        for (int index = 0; index < 8; ++index) {
            const bool b = index & 4, c = index & 2, d = index & 1;
            const bool bit = round == 0   ? (b ? c : d)
                             : round == 1 ? (d ? b : c)
                             : round == 2 ? b ^ c ^ d
                                          : c ^ (b || !d);
            table |= bit << index;
        }
        return table;
    }
};

// Rows r[k] hold lane k's sixteen words; afterwards m[w] holds word w of every lane.
__attribute__((always_inline)) inline void transpose(const __m512i (&r)[16], __m512i (&m)[16]) {
    __m512i u[16];
    md5_lane_interleave<avx512>(r, u);
    md5_lane_unrolled<4>([&](size_t j) {
        __m512i v0 = _mm512_shuffle_i32x4(u[j], u[4 + j], 0x44);
        __m512i v1 = _mm512_shuffle_i32x4(u[j], u[4 + j], 0xee);
        __m512i v2 = _mm512_shuffle_i32x4(u[8 + j], u[12 + j], 0x44);
        __m512i v3 = _mm512_shuffle_i32x4(u[8 + j], u[12 + j], 0xee);
        m[j] = _mm512_shuffle_i32x4(v0, v2, 0x88);
        m[j + 4] = _mm512_shuffle_i32x4(v0, v2, 0xdd);
        m[j + 8] = _mm512_shuffle_i32x4(v1, v3, 0x88);
        m[j + 12] = _mm512_shuffle_i32x4(v1, v3, 0xdd);
    });
}

} // namespace

// Everything it calls is built into it, so that the vectors stay in registers.
__attribute__((flatten)) void md5_lanes_blocks_avx512(uint32_t (*words)[md5_lanes_max],
                                                      const unsigned char *const *src, size_t count,
                                                      uint32_t active) {
    const unsigned char *from[16];
    md5_lane_sources(src, active, from);
    // One set of sixteen lanes: two interleaved sets of eight in 256-bit registers, with the
    // same instructions, were no faster, since each 512-bit operation already does the work
    // of two 256-bit ones in the same step of the chain.
    __m512i s[1][4];
    md5_lane_unrolled<4>([&](size_t k) { s[0][k] = _mm512_load_si512(words[k]); });
    for (size_t at = 0; at < 64 * count; at += 64) {
        __m512i r[16], m[1][16];
        md5_lane_unrolled<16>([&](size_t k) { r[k] = _mm512_loadu_si512(from[k] + at); });
        transpose(r, m[0]);
        md5_lane_compress<avx512, 1>(s, m);
    }
    md5_lane_unrolled<4>(
        [&](size_t k) { _mm512_mask_store_epi32(words[k], __mmask16(active), s[0][k]); });
}
