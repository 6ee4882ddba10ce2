// What RFC 1321 fixes about MD5, kept in one place for the single-stream engine, the lanes'
// bookkeeping and the lane kernels: the initial chaining words, the 64 steps, the byte order
// of words, the padding with its 64-bit bit count, and the compression function on a bare set
// of chaining words. The vector units compile this header for their own instruction sets, so
// whatever has a body here has internal linkage.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>

// The chaining words A to D that every digest starts from.
constexpr uint32_t md5_initial_words[4] = {0x67452301, 0xefcdab89, 0x98badcfe, 0x10325476};

// One of the 64 steps: the data word it adds, its left rotation and its constant (the
// integer part of 2^32 * |sin(i)| for step i, counted from 1). Steps 16r to 16r+15 make
// round r, which fixes the auxiliary function; the step's target cycles through A, D, C, B.
struct md5_step {
    uint8_t word;
    uint8_t shift;
    uint32_t constant;
};

constexpr md5_step md5_steps[64] = {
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

// The chaining word that step `step` computes (0 to 3 for A to D) and the three it reads
// after it, in the order of the auxiliary functions' arguments.
struct md5_roles {
    size_t a, b, c, d;
};

constexpr md5_roles md5_roles_of(size_t step) {
    const size_t a = (4 - step % 4) % 4;
    return {a, (a + 1) % 4, (a + 2) % 4, (a + 3) % 4};
}

namespace {

// Data and digest words are least significant byte first at any address, so they are
// copied rather than read through a cast.
inline uint32_t md5_load_le32(const unsigned char *p) {
    uint32_t word;
    memcpy(&word, p, sizeof word);
    if constexpr (std::endian::native == std::endian::big) word = __builtin_bswap32(word);
    return word;
}

inline void md5_store_le32(unsigned char *p, uint32_t word) {
    if constexpr (std::endian::native == std::endian::big) word = __builtin_bswap32(word);
    memcpy(p, &word, sizeof word);
}

} // namespace

// Writes the pad bytes and the bit count of a message of `bytes` bytes (modulo 2^64, low word
// first) behind the last `held` bytes of that message (0 to 64) at `tail`, which has room for
// 128 bytes. Returns how many bytes of `tail` now make its last blocks: 64 when fewer than 56
// were held, 128 otherwise.
size_t md5_pad(unsigned char *tail, size_t held, uint64_t bytes);

// Runs the compression function over `count` blocks at `blocks` (any alignment), chaining
// through `a` to `d`; the lane engine's portable path calls it on each lane's words where
// they lie.
void md5_compress(uint32_t &a, uint32_t &b, uint32_t &c, uint32_t &d, const unsigned char *blocks,
                  size_t count);
