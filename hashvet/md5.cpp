// The MD5 digest engine: the accumulator's feeding and finishing, the compression function
// of RFC 1321, the padding, and the stream and memory digests built on them.
#include "hashvet/md5.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <utility>

#include "hashvet/md5_core.h"

const unsigned char md5_pad_bytes[64] = {0x80};

namespace {

// The byte count is a 64-bit number kept in two 32-bit halves.
inline uint64_t byte_count(const md5_accumulator *acc) {
    return uint64_t(acc->bytes_high) << 32 | acc->bytes_low;
}

inline void count_bytes(md5_accumulator *acc, size_t len) {
    uint64_t count = byte_count(acc) + len;
    acc->bytes_low = uint32_t(count);
    acc->bytes_high = uint32_t(count >> 32);
}

// Step `I` on the chaining words A to D, its data word loaded straight from the block. The
// sum is ordered as in the lane kernels (md5_lanes_kernels.h says why): what does not wait
// for b, the previous step's result, comes first, and each auxiliary function is written so
// that as few operations as possible wait for b.
template <size_t I>
__attribute__((always_inline)) inline void compress_step(uint32_t *const (&s)[4],
                                                         const unsigned char *block) {
    constexpr md5_step step = md5_steps[I];
    constexpr md5_roles r = md5_roles_of(I);
    const uint32_t b = *s[r.b], c = *s[r.c], d = *s[r.d];
    uint32_t sum = *s[r.a] + md5_load_le32(block + 4 * step.word) + step.constant;
    if constexpr (I < 16) {
        sum += d ^ (b & (c ^ d)); // b ? c : d, bit by bit
    } else if constexpr (I < 32) {
        sum += c & ~d; // d ? b : c, as two terms with no bit in common
        sum += b & d;
    } else if constexpr (I < 48) {
        sum += b ^ c ^ d;
    } else {
        sum += c ^ (b | ~d);
    }
    *s[r.a] = b + std::rotl(sum, step.shift);
}

template <size_t... I>
__attribute__((always_inline)) inline void
all_steps(uint32_t *const (&s)[4], const unsigned char *block, std::index_sequence<I...>) {
    (compress_step<I>(s, block), ...);
}

} // namespace

// Written out step by step, so that every constant, shift and data word's offset is an
// immediate; the data words are loaded straight from the block, wherever it sits.
void md5_compress(uint32_t &a, uint32_t &b, uint32_t &c, uint32_t &d, const unsigned char *blocks,
                  size_t count) {
    // Four separate words, reached through pointers by the steps: as an array of four, the
    // chain was packed into a vector register between blocks, at a cost on every block.
    uint32_t wa = a, wb = b, wc = c, wd = d;
    uint32_t *const words[4] = {&wa, &wb, &wc, &wd};
    for (const unsigned char *block = blocks; count > 0; --count, block += 64) {
        const uint32_t start_a = wa, start_b = wb, start_c = wc, start_d = wd;
        all_steps(words, block, std::make_index_sequence<64>{});
        wa += start_a;
        wb += start_b;
        wc += start_c;
        wd += start_d;
    }
    a = wa;
    b = wb;
    c = wc;
    d = wd;
}

size_t md5_pad(unsigned char *tail, size_t held, uint64_t bytes) {
    const size_t pad = held < 56 ? 56 - held : 120 - held;
    memcpy(tail + held, md5_pad_bytes, pad);
    const uint64_t bits = bytes << 3;
    md5_store_le32(tail + held + pad, uint32_t(bits));
    md5_store_le32(tail + held + pad + 4, uint32_t(bits >> 32));
    return held + pad + 8;
}

void md5_acc_reset(md5_accumulator *acc) {
    acc->word_a = md5_initial_words[0];
    acc->word_b = md5_initial_words[1];
    acc->word_c = md5_initial_words[2];
    acc->word_d = md5_initial_words[3];
    acc->bytes_low = 0;
    acc->bytes_high = 0;
    acc->pending_len = 0;
}

void md5_acc_blocks(const void *data, size_t len, md5_accumulator *acc) {
    count_bytes(acc, len);
    md5_compress(acc->word_a, acc->word_b, acc->word_c, acc->word_d,
                 static_cast<const unsigned char *>(data), len / 64);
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
    const size_t held = acc->pending_len;
    count_bytes(acc, held);
    md5_acc_blocks(acc->pending, md5_pad(acc->pending, held, byte_count(acc)), acc);
    return md5_acc_output(acc, digest);
}

unsigned char *md5_acc_output(const md5_accumulator *acc, unsigned char *digest) {
    md5_store_le32(digest, acc->word_a);
    md5_store_le32(digest + 4, acc->word_b);
    md5_store_le32(digest + 8, acc->word_c);
    md5_store_le32(digest + 12, acc->word_d);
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
