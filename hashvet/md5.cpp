// The MD5 digest engine: the accumulator's feeding and finishing, the compression function
// of RFC 1321, and the stream and memory digests built on them.
#include "hashvet/md5.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <utility>

const unsigned char md5_pad_bytes[64] = {0x80};

namespace {

// Blocks are sixteen words, each least significant byte first; the data may sit at any
// address, so words are copied out rather than read through a cast.
inline uint32_t load_le32(const unsigned char *p) {
    uint32_t word;
    memcpy(&word, p, sizeof word);
    if constexpr (std::endian::native == std::endian::big) word = __builtin_bswap32(word);
    return word;
}

inline void store_le32(unsigned char *p, uint32_t word) {
    if constexpr (std::endian::native == std::endian::big) word = __builtin_bswap32(word);
    memcpy(p, &word, sizeof word);
}

// The byte count is a 64-bit number kept in two 32-bit halves.
inline void count_bytes(md5_accumulator *acc, size_t len) {
    uint64_t count = (uint64_t(acc->bytes_high) << 32 | acc->bytes_low) + len;
    acc->bytes_low = uint32_t(count);
    acc->bytes_high = uint32_t(count >> 32);
}

// One step: which data word it adds, the rotation and the additive constant.
struct step_data {
    uint8_t word;
    uint8_t shift;
    uint32_t constant;
};

// The 64 steps in order; steps 16k to 16k+15 form round k+1. The constants are the integer
// parts of 2^32 * |sin(i)| for i = 1 to 64.
constexpr step_data steps[64] = {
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

// Step `i` of the compression function on the chaining words `v`, whose roles turn by one
// word per step. The critical path runs through b, the word that the previous step
// produced: whatever does not depend on it is summed first, and each auxiliary function is
// written so that as few operations as possible wait for it. Each step is its own instance,
// so its word offset, shift and constant are immediates in the code: no table is read.
template <size_t i>
inline void step(uint32_t (&v)[4], const unsigned char *block) {
    constexpr step_data s = steps[i];
    constexpr int round = i / 16;
    uint32_t &a = v[(64 - i) % 4];
    const uint32_t b = v[(65 - i) % 4], c = v[(66 - i) % 4], d = v[(67 - i) % 4];
    uint32_t sum = a + load_le32(block + 4 * s.word) + s.constant;
    uint32_t late;
    if constexpr (round == 0) late = d ^ (b & (c ^ d)); // b ? c : d, bit by bit
    if constexpr (round == 1) {
        // d ? b : c; the two terms have no bit in common, so they may be added apart.
        sum += c & ~d;
        late = b & d;
    }
    if constexpr (round == 2) late = b ^ (c ^ d);
    if constexpr (round == 3) late = c ^ (b | ~d);
    a = b + std::rotl(sum + late, s.shift);
}

template <size_t... i>
inline void all_steps(uint32_t (&v)[4], const unsigned char *block, std::index_sequence<i...>) {
    (step<i>(v, block), ...);
}

// Runs the compression function over `count` blocks at `data`, chaining through the
// accumulator's words.
void compress(md5_accumulator *acc, const unsigned char *data, size_t count) {
    uint32_t v[4] = {acc->word_a, acc->word_b, acc->word_c, acc->word_d};
    for (const unsigned char *block = data; count > 0; --count, block += 64) {
        const uint32_t a = v[0], b = v[1], c = v[2], d = v[3];
        all_steps(v, block, std::make_index_sequence<64>{});
        v[0] += a;
        v[1] += b;
        v[2] += c;
        v[3] += d;
    }
    acc->word_a = v[0];
    acc->word_b = v[1];
    acc->word_c = v[2];
    acc->word_d = v[3];
}

} // namespace

void md5_acc_reset(md5_accumulator *acc) {
    acc->word_a = 0x67452301;
    acc->word_b = 0xefcdab89;
    acc->word_c = 0x98badcfe;
    acc->word_d = 0x10325476;
    acc->bytes_low = 0;
    acc->bytes_high = 0;
    acc->pending_len = 0;
}

void md5_acc_blocks(const void *data, size_t len, md5_accumulator *acc) {
    count_bytes(acc, len);
    compress(acc, static_cast<const unsigned char *>(data), len / 64);
}

void md5_acc_feed(const void *data, size_t len, md5_accumulator *acc) {
    if (len == 0) return;
    const auto *in = static_cast<const unsigned char *>(data);
    if (acc->pending_len != 0) {
        size_t held = acc->pending_len;
        size_t taken = std::min(len, sizeof acc->pending - held);
        memcpy(acc->pending + held, in, taken);
        held += taken;
        if (held > 64) {
            size_t whole = held - held % 64;
            md5_acc_blocks(acc->pending, whole, acc);
            held %= 64;
            memmove(acc->pending, acc->pending + whole, held);
        }
        acc->pending_len = uint32_t(held);
        in += taken;
        len -= taken;
    }
    // Exactly one block stays pending: a later feed or the finish may still need it.
    if (len > 64) {
        size_t whole = len - len % 64;
        md5_acc_blocks(in, whole, acc);
        in += whole;
        len %= 64;
    }
    if (len > 0) {
        memcpy(acc->pending, in, len);
        acc->pending_len = uint32_t(len);
    }
}

unsigned char *md5_acc_finish(md5_accumulator *acc, unsigned char *digest) {
    size_t held = acc->pending_len;
    count_bytes(acc, held);
    size_t pad = held < 56 ? 56 - held : 120 - held;
    memcpy(acc->pending + held, md5_pad_bytes, pad);
    // The length in bits, modulo 2^64, low word first.
    store_le32(acc->pending + held + pad, acc->bytes_low << 3);
    store_le32(acc->pending + held + pad + 4, acc->bytes_high << 3 | acc->bytes_low >> 29);
    md5_acc_blocks(acc->pending, held + pad + 8, acc);
    return md5_acc_output(acc, digest);
}

unsigned char *md5_acc_output(const md5_accumulator *acc, unsigned char *digest) {
    store_le32(digest, acc->word_a);
    store_le32(digest + 4, acc->word_b);
    store_le32(digest + 8, acc->word_c);
    store_le32(digest + 12, acc->word_d);
    return digest;
}

int md5_digest_stream(FILE *stream, unsigned char *digest) {
    md5_accumulator acc;
    md5_acc_reset(&acc);
    // The C library reads a chunk at least as large as the stream's own buffer straight
    // into it, one system call per chunk from a file. At 64 KiB, a pipe's capacity, those
    // calls cost little beside the transform, and the memory used stays fixed and small.
    unsigned char chunk[64 * 1024];
    size_t filled;
    for (;;) {
        // Short reads from pipes and terminals do not end a chunk; only a read that
        // returns nothing does.
        size_t got;
        filled = 0;
        do {
            got = fread(chunk + filled, 1, sizeof chunk - filled, stream);
            filled += got;
        } while (got > 0 && filled < sizeof chunk);
        if (got == 0) break;
        md5_acc_blocks(chunk, sizeof chunk, &acc);
    }
    // End of input and a read error both end the loop; only the error indicator tells.
    if (ferror(stream)) return 1;
    if (filled > 0) md5_acc_feed(chunk, filled, &acc);
    md5_acc_finish(&acc, digest);
    return 0;
}

unsigned char *md5_digest_memory(const void *data, size_t len, unsigned char *digest) {
    md5_accumulator acc;
    md5_acc_reset(&acc);
    md5_acc_feed(data, len, &acc);
    return md5_acc_finish(&acc, digest);
}
