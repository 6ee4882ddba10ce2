// The share of a run's inputs that --shard=K/N takes: a name falls in one shard of N by its
// bytes alone, so that N runs, each given its K, cover every input once between them with no
// word to each other, and a name keeps its shard whatever else is listed or walked.
#pragma once

#include <cstdint>
#include <string_view>

// Shard `index` of `count`, counted from 1; a count of 0 takes every input.
struct shard_choice {
    uint64_t index = 0;
    uint64_t count = 0;
};

// The largest N that --shard accepts.
constexpr uint64_t shard_count_limit = UINT32_MAX;

// Reads "K/N": two decimal numbers of digits alone around one slash, 1 <= K <= N <=
// shard_count_limit. True with the choice in `*shard`; false, leaving it untouched, for
// anything else (empty, a sign, a blank, trailing bytes, a number too large).
bool parse_shard(const char *text, shard_choice *shard);

// Which shard of `count` (at least 1) the name `name` falls in, from 1 to `count`: the first 8
// bytes of the MD5 digest of the name's bytes, read as a big-endian number, modulo `count`,
// plus 1.
uint64_t shard_of(std::string_view name, uint64_t count);

// Whether `shard` takes the input named `name`: always when it takes every input.
inline bool shard_takes(const shard_choice &shard, std::string_view name) {
    return shard.count == 0 || shard_of(name, shard.count) == shard.index;
}
