// The multi-stream MD5 engine's AVX2 path: sixteen lanes in two interleaved sets of eight, one
// lane per 32-bit element of a 256-bit register. Each lane's block is loaded as two halves and
// each set's eight blocks are transposed in registers into sixteen vectors of one data word
// each. A lone busy lane goes to the single-stream engine, and eight or fewer busy lanes of
// both sets are gathered into one set, as a set costs the same however few of its lanes are
// busy. Built with AVX2 enabled for this unit alone; the engine calls it only on a CPU that
// offers it.
#include "hashvet/md5_lanes_kernels.h"

#include <bit>
#include <immintrin.h>

namespace {

struct avx2 {
    using vec = __m256i;
    static vec add(vec x, vec y) { return _mm256_add_epi32(x, y); }
    static vec unpacklo32(vec x, vec y) { return _mm256_unpacklo_epi32(x, y); }
    static vec unpackhi32(vec x, vec y) { return _mm256_unpackhi_epi32(x, y); }
    static vec unpacklo64(vec x, vec y) { return _mm256_unpacklo_epi64(x, y); }
    static vec unpackhi64(vec x, vec y) { return _mm256_unpackhi_epi64(x, y); }
    static void settle(vec &x) { asm("" : "+x"(x)); }
    static vec constant(uint32_t k) { return _mm256_set1_epi32(int(k)); }
    // A rotate by 16 moves whole 16-bit halves: one shuffle instead of two shifts and an or.
    template <int shift>
    static vec rotl(vec x) {
        if constexpr (shift == 16)
            return _mm256_shuffle_epi8(x, _mm256_setr_epi8(2, 3, 0, 1, 6, 7, 4, 5, 10, 11, 8, 9, 14,
                                                           15, 12, 13, 2, 3, 0, 1, 6, 7, 4, 5, 10,
                                                           11, 8, 9, 14, 15, 12, 13));
        return _mm256_or_si256(_mm256_slli_epi32(x, shift), _mm256_srli_epi32(x, 32 - shift));
    }
    template <int round>
    requires(round == 1) static vec early(vec c, vec d) { return _mm256_andnot_si256(d, c); }
    template <int round>
    static vec aux(vec b, vec c, vec d) {
        if constexpr (round == 0) // b ? c : d
            return _mm256_xor_si256(d, _mm256_and_si256(b, _mm256_xor_si256(c, d)));
        else if constexpr (round == 1) // d ? b : c, less the early part
            return _mm256_and_si256(b, d);
        else if constexpr (round == 2)
            return _mm256_xor_si256(b, _mm256_xor_si256(c, d));
        else // c ^ (b | ~d)
            return _mm256_xor_si256(c, _mm256_or_si256(b, _mm256_xor_si256(d, ones())));
    }
    static vec ones() { return _mm256_set1_epi32(-1); }
};

// Rows r[k] hold words 0-7 (or 8-15) of lane k; afterwards m[w] holds word w of every lane.
__attribute__((always_inline)) inline void transpose8(const __m256i (&r)[8], __m256i *m) {
    __m256i u[8];
    md5_lane_interleave<avx2>(r, u);
    md5_lane_unrolled<4>([&](size_t j) {
        m[j] = _mm256_permute2x128_si256(u[j], u[4 + j], 0x20);
        m[j + 4] = _mm256_permute2x128_si256(u[j], u[4 + j], 0x31);
    });
}

// The compression function over `groups` sets of eight lanes from lane `first` on: lanes
// first+8g to first+8g+7 make set g. Everything it calls is built into it, so that the
// vectors stay in registers.
template <size_t groups>
__attribute__((flatten)) void blocks(uint32_t (*words)[md5_lanes_max],
                                     const unsigned char *const *src, size_t count, uint32_t active,
                                     size_t first) {
    src += first;
    active >>= first;
    const unsigned char *from[8 * groups];
    md5_lane_sources(src, active, from);
    __m256i s[groups][4];
    md5_lane_unrolled<groups>([&](size_t g) {
        md5_lane_unrolled<4>([&](size_t k) {
            s[g][k] =
                _mm256_load_si256(reinterpret_cast<const __m256i *>(words[k] + first + 8 * g));
        });
    });
    for (size_t at = 0; at < 64 * count; at += 64) {
        __m256i m[groups][16];
        md5_lane_unrolled<groups>([&](size_t g) {
            md5_lane_unrolled<2>([&](size_t half) {
                __m256i r[8];
                md5_lane_unrolled<8>([&](size_t k) {
                    r[k] = _mm256_loadu_si256(
                        reinterpret_cast<const __m256i *>(from[8 * g + k] + at + 32 * half));
                });
                transpose8(r, m[g] + 8 * half);
            });
        });
        md5_lane_compress<avx2, groups>(s, m);
    }
    int keep[8 * groups];
    md5_lane_unrolled<8 * groups>([&](size_t k) { keep[k] = active >> k & 1 ? -1 : 0; });
    md5_lane_unrolled<groups>([&](size_t g) {
        const __m256i mask = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(keep + 8 * g));
        md5_lane_unrolled<4>([&](size_t k) {
            _mm256_maskstore_epi32(reinterpret_cast<int *>(words[k] + first + 8 * g), mask,
                                   s[g][k]);
        });
    });
}

// Eight busy lanes at most, in both sets: their words and sources gathered into one set,
// which costs what eight lanes do instead of what sixteen do, and the words put back after.
void gathered(uint32_t (*words)[md5_lanes_max], const unsigned char *const *src, size_t count,
              uint32_t active) {
    alignas(32) uint32_t packed[4][md5_lanes_max] = {};
    const unsigned char *from[md5_lanes_max] = {};
    unsigned lane_of[8], busy = 0;
    for (uint32_t rest = active; rest != 0; rest &= rest - 1, ++busy) {
        const unsigned lane = unsigned(std::countr_zero(rest));
        lane_of[busy] = lane;
        from[busy] = src[lane];
        for (int k = 0; k < 4; ++k) packed[k][busy] = words[k][lane];
    }
    blocks<1>(packed, from, count, (1u << busy) - 1, 0);
    for (unsigned j = 0; j < busy; ++j)
        for (int k = 0; k < 4; ++k) words[k][lane_of[j]] = packed[k][j];
}

} // namespace

void md5_lanes_blocks_avx2(uint32_t (*words)[md5_lanes_max], const unsigned char *const *src,
                           size_t count, uint32_t active) {
    // One busy lane: the single-stream engine runs one chain faster than a set of eight does.
    if ((active & (active - 1)) == 0) {
        const unsigned lane = unsigned(std::countr_zero(active));
        return md5_compress(words[0][lane], words[1][lane], words[2][lane], words[3][lane],
                            src[lane], count);
    }
    // All busy lanes in one set: the other set would read and compute for none.
    if ((active & 0xff00) == 0) return blocks<1>(words, src, count, active, 0);
    if ((active & 0x00ff) == 0) return blocks<1>(words, src, count, active, 8);
    if (std::popcount(active) <= 8) return gathered(words, src, count, active);
    blocks<2>(words, src, count, active, 0);
}
