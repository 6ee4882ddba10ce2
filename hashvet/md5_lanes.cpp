// The multi-stream MD5 engine: choosing an implementation, the lanes' bookkeeping that all
// implementations share (partial blocks, padding and the bit count, which lanes need the
// caller), and the portable path, which runs the single-stream engine's compression
// function lane after lane.
#include "hashvet/md5_lanes.h"

#include <algorithm>
#include <bit>
#include <cstring>

#include "hashvet/md5_core.h"
#include "hashvet/md5_lanes_kernels.h"

namespace {

// The portable path gains nothing from more lanes, since it runs them one after another;
// a few let it share the bookkeeping's every case with the vector paths.
constexpr unsigned portable_width = 4;

struct impl_info {
    const char *name;
    unsigned width;
};

constexpr impl_info impls[] = {
    {"portable", portable_width},
    {"avx2", 16},
    {"avx512", 16},
};

void portable_blocks(uint32_t (*words)[md5_lanes_max], const unsigned char *const *src,
                     size_t count, uint32_t active) {
    for (uint32_t rest = active; rest != 0; rest &= rest - 1) {
        int lane = std::countr_zero(rest);
        md5_compress(words[0][lane], words[1][lane], words[2][lane], words[3][lane], src[lane],
                     count);
    }
}

void run_blocks(md5_lanes *lanes, const unsigned char *const *src, size_t count) {
    switch (lanes->impl) {
#if defined(__x86_64__) || defined(__i386__)
    case md5_lane_impl::avx2:
        return md5_lanes_blocks_avx2(lanes->words, src, count, lanes->fed);
    case md5_lane_impl::avx512:
        return md5_lanes_blocks_avx512(lanes->words, src, count, lanes->fed);
#endif
    default:
        return portable_blocks(lanes->words, src, count, lanes->fed);
    }
}

// Where the lane's next blocks come from and how many there are in one place; 0 when it
// needs the caller first. A partial block is topped up from the input, and input that
// cannot make a whole block is kept in the tail, since the caller may reuse its buffer once
// the lane is reported.
size_t next_blocks(md5_lanes *lanes, unsigned lane, const unsigned char **src) {
    const uint32_t bit = 1u << lane;
    unsigned &held = lanes->tail_len[lane];
    if (!(lanes->padded & bit)) {
        size_t &left = lanes->left[lane];
        const unsigned char *&next = lanes->next[lane];
        if (held == 0 && left >= 64) {
            *src = next;
            return left / 64;
        }
        size_t taken = std::min<size_t>(64 - held, left);
        if (taken > 0) memcpy(lanes->tail[lane] + held, next, taken);
        held += unsigned(taken);
        next += taken;
        left -= taken;
        if (held < 64) {
            if (!(lanes->last & bit)) return 0;
            held = unsigned(md5_pad(lanes->tail[lane], held, lanes->bytes[lane]));
            lanes->padded |= bit;
        }
    }
    *src = lanes->tail[lane];
    return held / 64;
}

// Takes `count` blocks off the lane's source; reports whether its digest is now ready.
bool consume_blocks(md5_lanes *lanes, unsigned lane, const unsigned char *src, size_t count) {
    const size_t used = 64 * count;
    unsigned char *tail = lanes->tail[lane];
    if (src != tail) {
        lanes->next[lane] += used;
        lanes->left[lane] -= used;
        return false;
    }
    unsigned &held = lanes->tail_len[lane];
    held -= unsigned(used);
    if (held > 0) memmove(tail, tail + used, held);
    return held == 0 && (lanes->padded & 1u << lane);
}

} // namespace

bool md5_lane_impl_available(md5_lane_impl impl) {
    switch (impl) {
    case md5_lane_impl::portable:
        return true;
#if defined(__x86_64__) || defined(__i386__)
    case md5_lane_impl::avx2:
        return __builtin_cpu_supports("avx2");
    case md5_lane_impl::avx512:
        return __builtin_cpu_supports("avx512f");
#endif
    default:
        return false;
    }
}

md5_lane_impl md5_lane_impl_best() {
    for (auto impl : {md5_lane_impl::avx512, md5_lane_impl::avx2})
        if (md5_lane_impl_available(impl)) return impl;
    return md5_lane_impl::portable;
}

const char *md5_lane_impl_name(md5_lane_impl impl) {
    return impls[static_cast<unsigned>(impl)].name;
}

unsigned md5_lane_impl_width(md5_lane_impl impl) {
    return impls[static_cast<unsigned>(impl)].width;
}

void md5_lanes_init(md5_lanes *lanes, md5_lane_impl impl) {
    memset(lanes, 0, sizeof *lanes);
    lanes->impl = impl;
}

void md5_lanes_begin(md5_lanes *lanes, unsigned lane) {
    for (int k = 0; k < 4; ++k) lanes->words[k][lane] = md5_initial_words[k];
    lanes->bytes[lane] = 0;
    lanes->tail_len[lane] = 0;
    lanes->next[lane] = nullptr;
    lanes->left[lane] = 0;
}

void md5_lanes_feed(md5_lanes *lanes, unsigned lane, const void *data, size_t len, bool last) {
    const uint32_t bit = 1u << lane;
    lanes->next[lane] = static_cast<const unsigned char *>(data);
    lanes->left[lane] = len;
    lanes->bytes[lane] += len;
    lanes->fed |= bit;
    if (last) lanes->last |= bit;
}

md5_lanes_report md5_lanes_run(md5_lanes *lanes) {
    uint32_t done = 0;
    for (;;) {
        const unsigned char *src[md5_lanes_max];
        size_t count = SIZE_MAX;
        uint32_t wanting = 0;
        for (uint32_t rest = lanes->fed; rest != 0; rest &= rest - 1) {
            unsigned lane = unsigned(std::countr_zero(rest));
            size_t blocks = next_blocks(lanes, lane, &src[lane]);
            if (blocks == 0) wanting |= 1u << lane;
            count = std::min(count, blocks);
        }
        // A lane that waits for input holds the others back only until the caller is back;
        // so does a finished one, whose lane the caller may give a new stream.
        if ((wanting | done) != 0 || lanes->fed == 0) {
            lanes->fed &= ~wanting;
            return {wanting, done};
        }
        run_blocks(lanes, src, count);
        for (uint32_t rest = lanes->fed; rest != 0; rest &= rest - 1) {
            unsigned lane = unsigned(std::countr_zero(rest));
            if (consume_blocks(lanes, lane, src[lane], count)) done |= 1u << lane;
        }
        lanes->fed &= ~done;
        lanes->last &= ~done;
        lanes->padded &= ~done;
    }
}

void md5_lanes_digest(md5_lanes *lanes, unsigned lane, unsigned char *digest) {
    for (int k = 0; k < 4; ++k) md5_store_le32(digest + 4 * k, lanes->words[k][lane]);
}
