// The shard of a name and the reading of --shard's K/N.
#include "hashvet/shard.h"

#include "hashvet/md5.h"

namespace {

// A decimal number of digits alone from `*p` up to the byte `stop`, at most
// shard_count_limit; `*p` is left at `stop`. False for none, another byte or a larger number.
bool read_number(const char **p, char stop, uint64_t *value) {
    const char *at = *p;
    uint64_t n = 0;
    for (; *at >= '0' && *at <= '9'; ++at) {
        n = n * 10 + uint64_t(*at - '0');
        if (n > shard_count_limit) return false;
    }
    if (at == *p || *at != stop) return false;
    *p = at;
    *value = n;
    return true;
}

} // namespace

bool parse_shard(const char *text, shard_choice *shard) {
    uint64_t index, count;
    const char *p = text;
    if (!read_number(&p, '/', &index)) return false;
    ++p;
    if (!read_number(&p, '\0', &count)) return false;
    if (index == 0 || index > count) return false;
    *shard = {index, count};
    return true;
}

uint64_t shard_of(std::string_view name, uint64_t count) {
    unsigned char digest[md5_digest_size];
    md5_digest_memory(name.data(), name.size(), digest);
    uint64_t x = 0;
    for (int k = 0; k < 8; ++k) x = x << 8 | digest[k];
    return x % count + 1;
}
