// Fuzz target: the MD5 accumulator. Random data fed in random splits, from an address of
// random alignment, must give the one-shot memory digest, and so must the stream digest
// reading the same bytes in short reads; between feeds at most one block may wait.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <vector>

#include "hashvet/md5.h"
#include "tests/fuzz/fuzz_support.h"

namespace {

// Piece lengths around the block and buffer edges, where the feeding steps change, and
// some of any length.
size_t piece_length(std::minstd_rand &random, size_t left) {
    static constexpr size_t edges[] = {0, 1, 55, 56, 63, 64, 65, 127, 128, 129, 4096};
    size_t pick = random() % (std::size(edges) + 2);
    size_t length = pick < std::size(edges) ? edges[pick] : random() % (left + 1);
    return length < left ? length : left;
}

struct short_reads {
    const unsigned char *next;
    size_t left;
    std::minstd_rand *random;
};

ssize_t short_read(void *cookie, char *buffer, size_t size) {
    auto *source = static_cast<short_reads *>(cookie);
    size_t length = 1 + (*source->random)() % size;
    if (length > source->left) length = source->left;
    memcpy(buffer, source->next, length);
    source->next += length;
    source->left -= length;
    return ssize_t(length);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    FuzzedDataProvider input(data, size);
    std::minstd_rand random(input.ConsumeIntegral<uint32_t>());
    size_t offset = input.ConsumeIntegralInRange<size_t>(0, 7);
    std::vector<unsigned char> bytes = input.ConsumeRemainingBytes<unsigned char>();

    // The bytes at an address of the chosen alignment, in a block that ends with them.
    auto *copy = static_cast<unsigned char *>(malloc(offset + bytes.size()));
    const unsigned char *message = copy + offset;
    if (!bytes.empty()) memcpy(copy + offset, bytes.data(), bytes.size());

    unsigned char one_shot[md5_digest_size];
    md5_digest_memory(message, bytes.size(), one_shot);

    md5_accumulator acc;
    md5_acc_reset(&acc);
    for (size_t done = 0; done < bytes.size();) {
        size_t length = piece_length(random, bytes.size() - done);
        md5_acc_feed(message + done, length, &acc);
        require(acc.pending_len <= 64, "more than one block waits after a feed");
        done += length;
    }
    unsigned char split[md5_digest_size];
    md5_acc_finish(&acc, split);
    require(memcmp(split, one_shot, md5_digest_size) == 0,
            "a split feed differs from the one-shot digest");

    // The stream hands the bytes over in short reads of random lengths, as a pipe may.
    short_reads source{message, bytes.size(), &random};
    FILE *stream = fopencookie(&source, "r", {short_read, nullptr, nullptr, nullptr});
    require(stream != nullptr, "fopencookie failed");
    unsigned char streamed[md5_digest_size];
    require(md5_digest_stream(stream, streamed) == 0, "the stream digest reports an error");
    require(source.left == 0, "the stream digest stopped before the end");
    require(memcmp(streamed, one_shot, md5_digest_size) == 0,
            "the stream digest differs from the one-shot digest");
    fclose(stream);
    free(copy);
    return 0;
}
