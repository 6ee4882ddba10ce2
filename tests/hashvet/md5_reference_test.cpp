// The engine against an independent reference: a plain MD5 written from RFC 1321's
// description, with its constants computed from the sine function and its steps driven by
// tables, checked first on the RFC's vectors. Random inputs then go through every way into
// the engine: one block of memory at any address, feeds of random sizes, and streams read
// in pieces across the reader's chunks; and the program reads standard input the same way
// when it is a file larger than a chunk.
#include <cmath>
#include <cstdio>
#include <cstring>
#include <gtest/gtest.h>
#include <random>
#include <string>
#include <vector>

#include "harness/run.h"
#include "harness/digest_hex.h"
#include "hashvet/md5.h"
#include "rfc_vectors.h"
#include "run_hashvet.h"

namespace {

// The reference: the message padded in a copy, every block's sixteen words assembled byte
// by byte, each step looked up in tables and applied in RFC 1321's own terms.
std::string reference_md5(std::string_view message) {
    static const int shifts[4][4] = {
        {7, 12, 17, 22}, {5, 9, 14, 20}, {4, 11, 16, 23}, {6, 10, 15, 21}};
    uint32_t sines[64];
    for (int i = 0; i < 64; ++i)
        sines[i] = uint32_t(std::floor(std::fabs(std::sin(i + 1.0)) * 4294967296.0));

    std::vector<unsigned char> padded(message.begin(), message.end());
    padded.push_back(0x80);
    while (padded.size() % 64 != 56) padded.push_back(0);
    uint64_t bits = uint64_t(message.size()) * 8;
    for (int k = 0; k < 8; ++k) padded.push_back((unsigned char)(bits >> (8 * k)));

    uint32_t state[4] = {0x67452301, 0xefcdab89, 0x98badcfe, 0x10325476};
    for (size_t at = 0; at < padded.size(); at += 64) {
        uint32_t x[16];
        for (int k = 0; k < 16; ++k) {
            const unsigned char *p = &padded[at + 4 * k];
            x[k] =
                uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
        }
        uint32_t a = state[0], b = state[1], c = state[2], d = state[3];
        for (int i = 0; i < 64; ++i) {
            int round = i / 16;
            uint32_t f;
            int word;
            if (round == 0) {
                f = (b & c) | (~b & d);
                word = i;
            } else if (round == 1) {
                f = (b & d) | (c & ~d);
                word = (5 * i + 1) % 16;
            } else if (round == 2) {
                f = b ^ c ^ d;
                word = (3 * i + 5) % 16;
            } else {
                f = c ^ (b | ~d);
                word = (7 * i) % 16;
            }
            uint32_t sum = a + f + x[word] + sines[i];
            int s = shifts[round][i % 4];
            uint32_t rotated = sum << s | sum >> (32 - s);
            a = d;
            d = c;
            c = b;
            b = b + rotated;
        }
        state[0] += a;
        state[1] += b;
        state[2] += c;
        state[3] += d;
    }
    unsigned char digest[md5_digest_size];
    for (int k = 0; k < 16; ++k) digest[k] = (unsigned char)(state[k / 4] >> (8 * (k % 4)));
    return digest_hex(digest);
}

// A stream over `bytes` whose reads deliver at most 1 to `largest` bytes each, at random.
struct PieceSource {
    std::string_view bytes;
    std::mt19937 &random;
    size_t largest;
    size_t at = 0;
};

ssize_t piece_read(void *cookie, char *buf, size_t size) {
    auto *src = static_cast<PieceSource *>(cookie);
    size_t n = std::uniform_int_distribution<size_t>(1, src->largest)(src->random);
    n = std::min({n, size, src->bytes.size() - src->at});
    memcpy(buf, src->bytes.data() + src->at, n);
    src->at += n;
    return ssize_t(n);
}

TEST(Md5Reference, AgreesWithTheRfcVectors) {
    for (const auto &v : rfc_vectors)
        EXPECT_EQ(reference_md5(v.input), v.digest) << harness::show(v.input);
}

TEST(Md5Reference, RandomInputsAndSplitsAgree) {
    std::mt19937 random(20240611);
    // Lengths around the block and chunk sizes, then random ones up to three chunks.
    std::vector<size_t> lengths = {0,     1,     55,    56,     63,     64,    65,
                                   127,   128,   129,   4095,   4096,   4097,  65535,
                                   65536, 65537, 65600, 131072, 131073, 200000};
    for (int k = 0; k < 60; ++k)
        lengths.push_back(std::uniform_int_distribution<size_t>(0, k < 40 ? 1000 : 200000)(random));

    for (size_t len : lengths) {
        std::string data(len, '\0');
        for (auto &byte : data) byte = char(random());
        const std::string wanted = reference_md5(data);
        unsigned char digest[md5_digest_size];

        // One block of memory, at an address with any alignment.
        size_t offset = random() % 8;
        std::vector<unsigned char> placed(len + offset + 1);
        memcpy(placed.data() + offset, data.data(), len);
        EXPECT_EQ(digest_hex(md5_digest_memory(placed.data() + offset, len, digest)), wanted)
            << len << " bytes at offset " << offset;

        // Feeds of random sizes, small ones mostly, now and then a large one.
        md5_accumulator acc;
        md5_acc_reset(&acc);
        std::string splits;
        for (size_t at = 0; at < len;) {
            size_t n = random() % 4 == 0 ? random() % 5000 : random() % 130;
            n = std::min(n, len - at);
            md5_acc_feed(data.data() + at, n, &acc);
            ASSERT_LE(acc.pending_len, 64u) << len << " bytes fed as " << splits;
            splits += std::to_string(n) + " ";
            at += n;
        }
        EXPECT_EQ(digest_hex(md5_acc_finish(&acc, digest)), wanted)
            << len << " bytes fed as " << splits;

        // A stream that delivers the bytes in short reads of random sizes.
        for (size_t largest : {size_t(97), size_t(70000)}) {
            PieceSource src{data, random, largest};
            cookie_io_functions_t io{};
            io.read = piece_read;
            FILE *stream = fopencookie(&src, "r", io);
            ASSERT_NE(stream, nullptr);
            EXPECT_EQ(md5_digest_stream(stream, digest), 0) << len << " bytes";
            EXPECT_EQ(digest_hex(digest), wanted) << len << " bytes, reads of 1 to " << largest;
            fclose(stream);
        }
    }
}

// Standard input larger than a chunk: the first "-" digests all of it, the second finds
// nothing left, whether it is a file or a pipe; and a list on standard input that names "-"
// hands the rest of itself to that digest.
TEST(Md5Reference, StandardInputIsReadToItsEndOnce) {
    std::mt19937 random(7);
    std::string data(150000, '\0');
    for (auto &byte : data) byte = char('a' + random() % 26);
    const std::string wanted = reference_md5(data) + "  -\n" + reference_md5("") + "  -\n";
    harness::TempDir dir;

    harness::Run from_file;
    from_file.program = harness::bin("hashvet");
    from_file.argv0 = "hashvet";
    from_file.args = {"-", "-"};
    from_file.stdin_path = dir.write("input", data);
    auto r = harness::run(from_file);
    EXPECT_EQ(r.out, wanted) << "standard input from a file";
    EXPECT_EQ(r.status, 0);

    r = run_hashvet({"-", "-"}, data);
    EXPECT_EQ(r.out, wanted) << "standard input from a pipe";
    EXPECT_EQ(r.status, 0);

    r = run_hashvet({"-c", "-"}, reference_md5(data) + "  -\n" + data);
    EXPECT_EQ(r.out, "-: OK\n") << "list on standard input naming -";
    EXPECT_EQ(r.status, 0);
}

} // namespace
