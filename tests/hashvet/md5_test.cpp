// The MD5 engine in-process: RFC 1321's vectors, feeding in any split and at any address,
// the block boundaries of finishing, stream reading with short reads and read errors, and
// the 64-bit byte count across the wrap of its low half.
#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <gtest/gtest.h>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

#include "harness/run.h"
#include "harness/digest_hex.h"
#include "hashvet/md5.h"
#include "rfc_vectors.h"

namespace {

std::string memory_digest(std::string_view bytes) {
    unsigned char digest[md5_digest_size];
    return digest_hex(md5_digest_memory(bytes.data(), bytes.size(), digest));
}

// Bytes that differ from block to block, so a misplaced block changes the digest.
std::string pattern(size_t len) {
    std::string s(len, '\0');
    for (size_t k = 0; k < len; ++k) s[k] = char((k * 131 + k / 64) & 0xff);
    return s;
}

// A read-only stream over `bytes` whose read fails with EIO once `fail_after` bytes have
// been delivered (never, when it is beyond the end).
struct FaultySource {
    std::string bytes;
    size_t fail_after;
    size_t at = 0;
    size_t largest_read = 0; // at most this many bytes per read, 0 for no limit
};

ssize_t faulty_read(void *cookie, char *buf, size_t size) {
    auto *src = static_cast<FaultySource *>(cookie);
    if (src->at >= src->fail_after) {
        errno = EIO;
        return -1;
    }
    size_t n = std::min({size, src->bytes.size() - src->at, src->fail_after - src->at});
    if (src->largest_read) n = std::min(n, src->largest_read);
    memcpy(buf, src->bytes.data() + src->at, n);
    src->at += n;
    return ssize_t(n);
}

FILE *open_source(FaultySource &src) {
    cookie_io_functions_t io{};
    io.read = faulty_read;
    return fopencookie(&src, "r", io);
}

TEST(Md5, RfcVectorsFromMemoryAndStream) {
    for (const auto &v : rfc_vectors) {
        EXPECT_EQ(memory_digest(v.input), v.digest) << "memory " << harness::show(v.input);

        FaultySource src{v.input, SIZE_MAX};
        FILE *stream = open_source(src);
        ASSERT_NE(stream, nullptr);
        unsigned char digest[md5_digest_size];
        EXPECT_EQ(md5_digest_stream(stream, digest), 0) << harness::show(v.input);
        EXPECT_EQ(digest_hex(digest), v.digest) << "stream " << harness::show(v.input);
        fclose(stream);
    }
}

TEST(Md5, AnySplitGivesTheSameDigest) {
    const std::string data = pattern(1000);
    const std::string whole = memory_digest(data);
    const std::vector<std::vector<size_t>> splits = {
        {1000},           {63, 1, 64, 65}, {64, 64, 64}, {1, 127, 128, 129},
        {0, 5, 0, 59, 1}, {127, 1, 63, 2}, {64, 1, 63},  {200, 56, 8, 300},
    };
    auto feed_in_pieces = [&](const std::vector<size_t> &sizes, size_t repeat_last) {
        md5_accumulator acc;
        md5_acc_reset(&acc);
        size_t at = 0, k = 0;
        while (at < data.size()) {
            size_t n = k < sizes.size() ? sizes[k++] : repeat_last;
            n = std::min(n, data.size() - at);
            md5_acc_feed(data.data() + at, n, &acc);
            EXPECT_LE(acc.pending_len, 64u);
            at += n;
        }
        unsigned char digest[md5_digest_size];
        return digest_hex(md5_acc_finish(&acc, digest));
    };
    for (size_t k = 0; k < splits.size(); ++k) {
        // After the listed pieces, the rest goes in pieces as large as the last one (at least 1).
        size_t rest = std::max<size_t>(splits[k].back(), 1);
        EXPECT_EQ(feed_in_pieces(splits[k], rest), whole) << "split #" << k;
    }
    EXPECT_EQ(feed_in_pieces({}, 1), whole) << "one byte at a time";
}

TEST(Md5, OddAddressGivesTheSameDigest) {
    for (size_t len : {3u, 64u, 65u, 200u, 4096u}) {
        const std::string data = pattern(len);
        std::vector<unsigned char> buffer(len + 8);
        for (size_t offset = 1; offset < 8; offset += 2) {
            memcpy(buffer.data() + offset, data.data(), len);
            unsigned char digest[md5_digest_size];
            EXPECT_EQ(digest_hex(md5_digest_memory(buffer.data() + offset, len, digest)),
                      memory_digest(data))
                << len << " bytes at offset " << offset;
        }
    }
}

TEST(Md5, FinishingAddsOneOrTwoBlocks) {
    struct Case {
        size_t len;
        const char *digest;
        uint32_t final_count; // the bytes fed plus the final block or two
    } cases[] = {
        {55, "04364420e25c512fd958a70738aa8f72", 55 + 64},
        {56, "668a72d5ba17f08e62dabcafad6db14b", 56 + 128},
        {64, "c1bb4f81d892b2d57947682aeb252456", 64 + 128},
    };
    for (const auto &c : cases) {
        const std::string data(c.len, 'x');
        md5_accumulator acc;
        md5_acc_reset(&acc);
        md5_acc_feed(data.data(), data.size(), &acc);
        unsigned char digest[md5_digest_size];
        EXPECT_EQ(digest_hex(md5_acc_finish(&acc, digest)), c.digest) << c.len << " bytes";
        EXPECT_EQ(acc.bytes_low, c.final_count) << c.len << " bytes";
    }
}

TEST(Md5, WholeBlockStaysPendingUntilMoreComes) {
    const std::string data = pattern(65);
    md5_accumulator acc;
    md5_acc_reset(&acc);
    unsigned char initial[md5_digest_size];
    md5_acc_output(&acc, initial);
    EXPECT_EQ(digest_hex(initial), "0123456789abcdeffedcba9876543210");

    md5_acc_feed(data.data(), 64, &acc);
    EXPECT_EQ(acc.pending_len, 64u);
    EXPECT_EQ(acc.bytes_low, 0u);
    unsigned char words[md5_digest_size];
    EXPECT_EQ(digest_hex(md5_acc_output(&acc, words)), digest_hex(initial));

    md5_acc_feed(data.data() + 64, 1, &acc);
    EXPECT_EQ(acc.pending_len, 1u);
    EXPECT_EQ(acc.bytes_low, 64u);
    EXPECT_NE(digest_hex(md5_acc_output(&acc, words)), digest_hex(initial));
    unsigned char digest[md5_digest_size];
    EXPECT_EQ(digest_hex(md5_acc_finish(&acc, digest)), memory_digest(data));
}

TEST(Md5, StreamAroundChunkSizes) {
    for (size_t len :
         {4095u, 4096u, 4097u, 8192u, 8193u, 10000u, 65535u, 65536u, 65537u, 131073u}) {
        const std::string data = pattern(len);
        for (size_t largest_read : {0u, 1000u, 7u}) {
            FaultySource src{data, SIZE_MAX, 0, largest_read};
            FILE *stream = open_source(src);
            ASSERT_NE(stream, nullptr);
            unsigned char digest[md5_digest_size];
            EXPECT_EQ(md5_digest_stream(stream, digest), 0) << len;
            EXPECT_EQ(digest_hex(digest), memory_digest(data))
                << len << " bytes, reads of at most " << largest_read;
            fclose(stream);
        }
    }
}

// What md5_digest_stream told its chunk callback during one run.
size_t chunk_calls = 0, chunk_bytes = 0, largest_chunk = 0;

void count_chunk(size_t bytes) {
    ++chunk_calls;
    chunk_bytes += bytes;
    largest_chunk = std::max(largest_chunk, bytes);
}

TEST(Md5, StreamTellsEveryChunkOnce) {
    constexpr size_t chunk = 64 * 1024;
    for (size_t len : {0u, 1u, 65535u, 65536u, 65537u, 200000u}) {
        const std::string data = pattern(len);
        FaultySource src{data, SIZE_MAX, 0, 1000};
        FILE *stream = open_source(src);
        ASSERT_NE(stream, nullptr);
        chunk_calls = chunk_bytes = largest_chunk = 0;
        unsigned char digest[md5_digest_size];
        EXPECT_EQ(md5_digest_stream(stream, digest, count_chunk), 0) << len;
        fclose(stream);
        EXPECT_EQ(digest_hex(digest), memory_digest(data)) << len;
        EXPECT_EQ(chunk_bytes, len) << len << " bytes";
        EXPECT_EQ(chunk_calls, (len + chunk - 1) / chunk) << len << " bytes";
        EXPECT_LE(largest_chunk, chunk) << len << " bytes";
    }
}

TEST(Md5, SlowPipeGivesTheSameDigest) {
    const std::string data = pattern(9000);
    int fd[2];
    ASSERT_EQ(pipe(fd), 0);
    std::thread writer([&] {
        // Pieces of 1 to 13 bytes with pauses, so the reader meets many short reads.
        for (size_t at = 0, k = 0; at < data.size(); ++k) {
            size_t n = std::min(k % 13 + 1, data.size() - at);
            if (write(fd[1], data.data() + at, n) != ssize_t(n)) break;
            at += n;
            if (k % 64 == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        close(fd[1]);
    });
    FILE *stream = fdopen(fd[0], "r");
    ASSERT_NE(stream, nullptr);
    unsigned char digest[md5_digest_size];
    EXPECT_EQ(md5_digest_stream(stream, digest), 0);
    writer.join();
    fclose(stream);
    EXPECT_EQ(digest_hex(digest), memory_digest(data));
}

TEST(Md5, ReadErrorLeavesTheOutputUntouched) {
    for (size_t fail_after : {0u, 100u, 4096u, 5000u, 9000u}) {
        FaultySource src{pattern(10000), fail_after};
        FILE *stream = open_source(src);
        ASSERT_NE(stream, nullptr);
        unsigned char digest[md5_digest_size];
        memset(digest, 0xa5, sizeof digest);
        errno = 0;
        EXPECT_EQ(md5_digest_stream(stream, digest), 1) << "failing after " << fail_after;
        EXPECT_EQ(errno, EIO) << "failing after " << fail_after;
        EXPECT_EQ(digest_hex(digest), "a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5")
            << "failing after " << fail_after;
        fclose(stream);
    }
}

// The two little-endian words that finishing wrote behind the pad bytes.
std::pair<uint32_t, uint32_t> length_words(const md5_accumulator &acc, size_t at) {
    auto word = [&](size_t p) {
        return uint32_t(acc.pending[p]) | uint32_t(acc.pending[p + 1]) << 8 |
               uint32_t(acc.pending[p + 2]) << 16 | uint32_t(acc.pending[p + 3]) << 24;
    };
    return {word(at), word(at + 4)};
}

// The expectations hold for both word sizes: the count is two 32-bit halves on every build, and
// the feeds here are far below what one call may take on either (size_t).
TEST(Md5, ByteCountCarriesAndBitCountIsSixtyFourBits) {
    // The count fields are set near their wrap instead of hashing gigabytes.
    struct Case {
        uint32_t high, low; // the count before feeding
        size_t fed;
        uint32_t high_fed, low_fed; // the count after feeding (pending bytes not counted)
        uint32_t bits_low, bits_high;
    } cases[] = {
        {0, 0xffffffc0, 100, 1, 0, 288, 8},        // 2^32 + 36 bytes
        {0, 0xfffffff0, 20, 0, 0xfffffff0, 32, 8}, // carry only at finishing: 2^32 + 4
        {0, 0x20000000, 0, 0, 0x20000000, 0, 1},   // low half's top bits move up: 2^32 bits
        {0x20000001, 0, 0, 0x20000001, 0, 0, 8},   // bits beyond 2^64 drop out
        {0xffffffff, 0xffffffc0, 65, 0, 0, 8, 0},  // the count itself wraps to 1 byte
        {7, 0xffffff80, 200, 8, 64, 576, 64},      // 8 * 2^32 + 72 bytes
    };
    const std::string data = pattern(256);
    for (const auto &c : cases) {
        md5_accumulator acc;
        md5_acc_reset(&acc);
        acc.bytes_high = c.high;
        acc.bytes_low = c.low;
        md5_acc_feed(data.data(), c.fed, &acc);
        EXPECT_EQ(acc.bytes_high, c.high_fed) << "from " << c.high << ":" << c.low;
        EXPECT_EQ(acc.bytes_low, c.low_fed) << "from " << c.high << ":" << c.low;

        size_t held = acc.pending_len;
        size_t pad = held < 56 ? 56 - held : 120 - held;
        unsigned char digest[md5_digest_size];
        md5_acc_finish(&acc, digest);
        EXPECT_EQ(memcmp(acc.pending + held, md5_pad_bytes, pad), 0)
            << "pad bytes, from " << c.high << ":" << c.low;
        auto [bits_low, bits_high] = length_words(acc, held + pad);
        EXPECT_EQ(bits_low, c.bits_low) << "from " << c.high << ":" << c.low;
        EXPECT_EQ(bits_high, c.bits_high) << "from " << c.high << ":" << c.low;
    }
}

} // namespace
