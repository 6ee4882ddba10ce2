// The MD5 digest engine: the accumulator's feeding and finishing, the compression function
// of RFC 1321, and the stream and memory digests built on them.
#include "hashvet/md5.h"

#include <algorithm>
#include <bit>
#include <cstring>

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

// The steps of the four rounds: a = b + ((a + aux(b, c, d) + word + constant) <<< shift).
// The critical path runs through b, the word that the previous step produced: what does not
// depend on it (a, the data word, the constant) is summed first, and each auxiliary function
// is written so that as few operations as possible wait for b.
inline void round1(uint32_t &a, uint32_t b, uint32_t c, uint32_t d, const unsigned char *block,
                   int word, int shift, uint32_t constant) {
    uint32_t sum = a + load_le32(block + 4 * word) + constant;
    a = b + std::rotl(sum + (d ^ (b & (c ^ d))), shift); // b ? c : d, bit by bit
}

inline void round2(uint32_t &a, uint32_t b, uint32_t c, uint32_t d, const unsigned char *block,
                   int word, int shift, uint32_t constant) {
    // d ? b : c; its two terms have no bit in common, so the one without b is added early.
    uint32_t sum = a + load_le32(block + 4 * word) + constant + (c & ~d);
    a = b + std::rotl(sum + (b & d), shift);
}

inline void round3(uint32_t &a, uint32_t b, uint32_t c, uint32_t d, const unsigned char *block,
                   int word, int shift, uint32_t constant) {
    uint32_t sum = a + load_le32(block + 4 * word) + constant;
    a = b + std::rotl(sum + (b ^ (c ^ d)), shift);
}

inline void round4(uint32_t &a, uint32_t b, uint32_t c, uint32_t d, const unsigned char *block,
                   int word, int shift, uint32_t constant) {
    uint32_t sum = a + load_le32(block + 4 * word) + constant;
    a = b + std::rotl(sum + (c ^ (b | ~d)), shift);
}

// Runs the compression function over `count` blocks at `data`, chaining through the
// accumulator's words. Each step names its data word, shift and constant (the integer parts
// of 2^32 * |sin(i)| for i = 1 to 64), which the compiler turns into immediates; the data
// words are loaded straight from the block, wherever it sits.
void compress(md5_accumulator *acc, const unsigned char *data, size_t count) {
    uint32_t a = acc->word_a, b = acc->word_b, c = acc->word_c, d = acc->word_d;
    for (const unsigned char *block = data; count > 0; --count, block += 64) {
        const uint32_t start_a = a, start_b = b, start_c = c, start_d = d;
        // Round 1.
        round1(a, b, c, d, block, 0, 7, 0xd76aa478);
        round1(d, a, b, c, block, 1, 12, 0xe8c7b756);
        round1(c, d, a, b, block, 2, 17, 0x242070db);
        round1(b, c, d, a, block, 3, 22, 0xc1bdceee);
        round1(a, b, c, d, block, 4, 7, 0xf57c0faf);
        round1(d, a, b, c, block, 5, 12, 0x4787c62a);
        round1(c, d, a, b, block, 6, 17, 0xa8304613);
        round1(b, c, d, a, block, 7, 22, 0xfd469501);
        round1(a, b, c, d, block, 8, 7, 0x698098d8);
        round1(d, a, b, c, block, 9, 12, 0x8b44f7af);
        round1(c, d, a, b, block, 10, 17, 0xffff5bb1);
        round1(b, c, d, a, block, 11, 22, 0x895cd7be);
        round1(a, b, c, d, block, 12, 7, 0x6b901122);
        round1(d, a, b, c, block, 13, 12, 0xfd987193);
        round1(c, d, a, b, block, 14, 17, 0xa679438e);
        round1(b, c, d, a, block, 15, 22, 0x49b40821);
        // Round 2.
        round2(a, b, c, d, block, 1, 5, 0xf61e2562);
        round2(d, a, b, c, block, 6, 9, 0xc040b340);
        round2(c, d, a, b, block, 11, 14, 0x265e5a51);
        round2(b, c, d, a, block, 0, 20, 0xe9b6c7aa);
        round2(a, b, c, d, block, 5, 5, 0xd62f105d);
        round2(d, a, b, c, block, 10, 9, 0x02441453);
        round2(c, d, a, b, block, 15, 14, 0xd8a1e681);
        round2(b, c, d, a, block, 4, 20, 0xe7d3fbc8);
        round2(a, b, c, d, block, 9, 5, 0x21e1cde6);
        round2(d, a, b, c, block, 14, 9, 0xc33707d6);
        round2(c, d, a, b, block, 3, 14, 0xf4d50d87);
        round2(b, c, d, a, block, 8, 20, 0x455a14ed);
        round2(a, b, c, d, block, 13, 5, 0xa9e3e905);
        round2(d, a, b, c, block, 2, 9, 0xfcefa3f8);
        round2(c, d, a, b, block, 7, 14, 0x676f02d9);
        round2(b, c, d, a, block, 12, 20, 0x8d2a4c8a);
        // Round 3.
        round3(a, b, c, d, block, 5, 4, 0xfffa3942);
        round3(d, a, b, c, block, 8, 11, 0x8771f681);
        round3(c, d, a, b, block, 11, 16, 0x6d9d6122);
        round3(b, c, d, a, block, 14, 23, 0xfde5380c);
        round3(a, b, c, d, block, 1, 4, 0xa4beea44);
        round3(d, a, b, c, block, 4, 11, 0x4bdecfa9);
        round3(c, d, a, b, block, 7, 16, 0xf6bb4b60);
        round3(b, c, d, a, block, 10, 23, 0xbebfbc70);
        round3(a, b, c, d, block, 13, 4, 0x289b7ec6);
        round3(d, a, b, c, block, 0, 11, 0xeaa127fa);
        round3(c, d, a, b, block, 3, 16, 0xd4ef3085);
        round3(b, c, d, a, block, 6, 23, 0x04881d05);
        round3(a, b, c, d, block, 9, 4, 0xd9d4d039);
        round3(d, a, b, c, block, 12, 11, 0xe6db99e5);
        round3(c, d, a, b, block, 15, 16, 0x1fa27cf8);
        round3(b, c, d, a, block, 2, 23, 0xc4ac5665);
        // Round 4.
        round4(a, b, c, d, block, 0, 6, 0xf4292244);
        round4(d, a, b, c, block, 7, 10, 0x432aff97);
        round4(c, d, a, b, block, 14, 15, 0xab9423a7);
        round4(b, c, d, a, block, 5, 21, 0xfc93a039);
        round4(a, b, c, d, block, 12, 6, 0x655b59c3);
        round4(d, a, b, c, block, 3, 10, 0x8f0ccc92);
        round4(c, d, a, b, block, 10, 15, 0xffeff47d);
        round4(b, c, d, a, block, 1, 21, 0x85845dd1);
        round4(a, b, c, d, block, 8, 6, 0x6fa87e4f);
        round4(d, a, b, c, block, 15, 10, 0xfe2ce6e0);
        round4(c, d, a, b, block, 6, 15, 0xa3014314);
        round4(b, c, d, a, block, 13, 21, 0x4e0811a1);
        round4(a, b, c, d, block, 4, 6, 0xf7537e82);
        round4(d, a, b, c, block, 11, 10, 0xbd3af235);
        round4(c, d, a, b, block, 2, 15, 0x2ad7d2bb);
        round4(b, c, d, a, block, 9, 21, 0xeb86d391);

        a += start_a;
        b += start_b;
        c += start_c;
        d += start_d;
    }
    acc->word_a = a;
    acc->word_b = b;
    acc->word_c = c;
    acc->word_d = d;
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

int md5_digest_stream(FILE *stream, unsigned char *digest, void (*chunk_read)(size_t bytes)) {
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
        if (chunk_read) chunk_read(sizeof chunk);
    }
    // End of input and a read error both end the loop; only the error indicator tells.
    if (ferror(stream)) return 1;
    if (filled > 0) md5_acc_feed(chunk, filled, &acc);
    if (chunk_read && filled > 0) chunk_read(filled);
    md5_acc_finish(&acc, digest);
    return 0;
}

unsigned char *md5_digest_memory(const void *data, size_t len, unsigned char *digest) {
    md5_accumulator acc;
    md5_acc_reset(&acc);
    md5_acc_feed(data, len, &acc);
    return md5_acc_finish(&acc, digest);
}
