// hashvet on an input larger than 4 GiB: a sparse file whose few written bytes sit at its
// start, across the 4 GiB mark and at its end, digested by the built program and, in the
// test, by the engine fed the same bytes. The byte count must carry past 32 bits, and the
// file must be read whole through large-file support. A long test: its label `long` keeps it
// to one leg of CI.
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <string>
#include <string_view>
#include <unistd.h>
#include <vector>

#include "harness/digest_hex.h"
#include "hashvet/md5.h"
#include "run_hashvet.h"

namespace {

struct patch {
    uint64_t offset;
    std::string_view bytes;
};

constexpr uint64_t four_gib = uint64_t(1) << 32;
constexpr uint64_t file_size = four_gib + 4096 + 3;
// The written bytes, in order; everything else reads as zero bytes.
constexpr patch patches[] = {
    {0, "start of a large file"},
    {four_gib - 5, "across 4 GiB"},
    {file_size - 4, "end."},
};

// The digest of the file's bytes, fed to the engine a mebibyte at a time, each piece zero
// bytes with the patches that fall in it laid over them.
std::string engine_digest() {
    std::vector<unsigned char> piece(1 << 20);
    md5_accumulator acc;
    md5_acc_reset(&acc);
    for (uint64_t at = 0; at < file_size; at += piece.size()) {
        size_t length = size_t(std::min<uint64_t>(piece.size(), file_size - at));
        std::fill(piece.begin(), piece.end(), 0);
        for (const patch &p : patches)
            for (size_t k = 0; k < p.bytes.size(); ++k)
                if (p.offset + k >= at && p.offset + k < at + length)
                    piece[size_t(p.offset + k - at)] = static_cast<unsigned char>(p.bytes[k]);
        md5_acc_feed(piece.data(), length, &acc);
    }
    unsigned char digest[md5_digest_size];
    return digest_hex(md5_acc_finish(&acc, digest));
}

TEST(LargeInput, MoreThanFourGibibytesDigestLikeTheEngine) {
    harness::TempDir dir;
    std::string path = dir / "big";
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ASSERT_GE(fd, 0) << strerror(errno);
    for (const patch &p : patches)
        ASSERT_EQ(pwrite(fd, p.bytes.data(), p.bytes.size(), off_t(p.offset)),
                  ssize_t(p.bytes.size()))
            << strerror(errno);
    ASSERT_EQ(close(fd), 0);

    std::string want = engine_digest() + "  big\n";
    auto r = run_hashvet({"big"}, {}, harness::Stdout::capture, dir.path());
    EXPECT_EQ(r.out, want);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.status, 0);
}

} // namespace
