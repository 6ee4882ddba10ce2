// The MD5 digest engine (RFC 1321): an incremental accumulator and the whole-input digests
// of an open stream and of a block of memory. It keeps no state of its own, allocates
// nothing, prints nothing and never ends the program.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>

constexpr size_t md5_digest_size = 16;

// The running state of one digest: reset, any number of feeds, one finish. After finishing
// its contents are spent until it is reset again.
struct md5_accumulator {
    uint32_t word_a; // chaining words A to D of RFC 1321
    uint32_t word_b;
    uint32_t word_c;
    uint32_t word_d;
    uint32_t bytes_low;   // low half of the count of bytes that went through the transform
    uint32_t bytes_high;  // high half, taking the carry when bytes_low wraps
    uint32_t pending_len; // bytes waiting in `pending`, 0 to 64 between feeds
    // Bytes fed but not yet transformed, from the start. Twice a block, so that a feed can
    // top it up past one block before transforming, and finishing can put the pad bytes and
    // the length behind up to 64 waiting bytes in place.
    unsigned char pending[128];
};

// The byte 0x80 followed by 63 zero bytes; finishing appends a prefix of it.
extern const unsigned char md5_pad_bytes[64];

// Starts a new digest: RFC 1321's initial chaining words, nothing counted, nothing pending.
void md5_acc_reset(md5_accumulator *acc);

// Adds `len` bytes at `data` (any alignment; `len` may be 0) to the digest. Whole blocks are
// transformed straight from `data`; only a partial block is copied into `pending`.
void md5_acc_feed(const void *data, size_t len, md5_accumulator *acc);

// Transforms `len` bytes at `data` (any alignment; `len` must be a multiple of 64) and adds
// `len` to the byte count. Does not look at `pending`: callers apply it to other bytes only
// when nothing is pending.
void md5_acc_blocks(const void *data, size_t len, md5_accumulator *acc);

// Appends the pad bytes and the 64-bit bit count, transforms the last block or two and
// writes the digest to `digest` (16 bytes), which it returns. Spends the accumulator.
unsigned char *md5_acc_finish(md5_accumulator *acc, unsigned char *digest);

// Writes the four chaining words as they stand, least significant byte first, to `digest`
// (16 bytes) and returns it. Adds no pad bytes.
unsigned char *md5_acc_output(const md5_accumulator *acc, unsigned char *digest);

// Digests everything that can be read from `stream` up to end of input, reading it in
// 64 KiB chunks into a buffer on the stack, and calls `chunk_read` (when given) with the size
// of each chunk as it goes into the digest. Returns 0 with the digest in `digest` (16
// bytes), or 1 when the stream reported a read error: then `digest` is untouched, the bytes
// read stay consumed and errno is what the failed read left. Neither opens nor closes the
// stream.
int md5_digest_stream(FILE *stream, unsigned char *digest,
                      void (*chunk_read)(size_t bytes) = nullptr);

// Digests the `len` bytes at `data` (any alignment) into `digest` (16 bytes) and returns it;
// it cannot fail.
unsigned char *md5_digest_memory(const void *data, size_t len, unsigned char *digest);
