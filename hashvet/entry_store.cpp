// The bounded store of entries that wait for their turn: rings of bytes that grow from a small
// first one, so that a short list takes little memory and a long one no more than the bound.
#include "hashvet/entry_store.h"

#include <algorithm>
#include <cstdlib>

#include "libsupport/alloc.h"

namespace {

// The entries waiting for their results at most, in bytes: some 170,000 typical paths, enough
// for a window that holds all the results that come while one large file is read, while
// memory stays flat however long the list. It bounds every ring in use together.
constexpr size_t ring_size = 12 << 20;

// The first ring: a short list, or one entry, takes no more. Rings double from it up to a
// block, and go on a block at a time: an outgrown ring lives on until its entries are out, so
// rings that kept doubling to the bound would hold half as much again beside it.
constexpr size_t first_ring_size = 48 << 10;
constexpr size_t block_size = 1536 << 10;
static_assert(block_size % first_ring_size == 0 &&
              ((block_size / first_ring_size) & (block_size / first_ring_size - 1)) == 0 &&
              ring_size % block_size == 0);

// The size of the ring after one of `size` bytes, for an entry of `need` bytes at least.
constexpr size_t next_ring_size(size_t size, size_t need) {
    size_t next = size == 0 ? first_ring_size : std::min(size * 2, block_size);
    while (next < need) next *= 2;
    return std::min(next, ring_size);
}

// How many rings can be in use at once: the small ones up to a block, then blocks to the
// bound.
constexpr size_t rings_needed() {
    size_t count = ring_size / block_size;
    for (size_t size = first_ring_size; size < block_size; size *= 2) ++count;
    return count;
}

} // namespace

char *entry_store::ring::take(size_t size) {
    if (count == 0) {
        head = tail = 0;
        wrapped = false;
    }
    if (!wrapped && this->size - tail < size) {
        // On to the ring's start, which the oldest entries leave free as they go.
        wrap = tail;
        wrapped = true;
        tail = 0;
    }
    if (wrapped && head - tail < size) return nullptr;
    char *room = bytes + tail;
    tail += size;
    ++count;
    return room;
}

void entry_store::ring::drop(size_t size) {
    --count;
    head += size;
    if (wrapped && head == wrap) {
        head = 0;
        wrapped = false;
    }
}

entry_store::~entry_store() {
    for (size_t k = 0; k < ring_count_; ++k) free(rings_[k].bytes);
    free(alone_);
}

void *entry_store::take(size_t size) {
    static_assert(sizeof rings_ / sizeof *rings_ >= rings_needed());
    if (alone_) return nullptr;
    if (size > ring_size) return take_alone(size);
    char *room = ring_count_ > 0 ? rings_[ring_count_ - 1].take(size) : nullptr;
    if (!room) room = grow(size);
    if (room) ++count_;
    return room;
}

// Too long for any ring: it waits by itself, once everything before it is out.
void *entry_store::take_alone(size_t size) {
    if (count_ > 0) return nullptr;
    alone_ = static_cast<char *>(alloc_or_die(size));
    count_ = 1;
    return alone_;
}

// A new ring after the newest, with the entry in it; nullptr when the rings in use would pass
// the bound, or when memory for it cannot be had while other entries wait.
char *entry_store::grow(size_t size) {
    size_t last = ring_count_ > 0 ? rings_[ring_count_ - 1].size : 0;
    size_t grown_size = next_ring_size(last, size);
    // An empty ring too small for the entry makes way for it.
    size_t kept = ring_bytes_ - (ring_count_ > 0 && rings_[ring_count_ - 1].count == 0 ? last : 0);
    if (count_ > 0 && kept + grown_size > ring_size) return nullptr;
    void *bytes = count_ > 0 ? malloc(grown_size) : alloc_or_die(grown_size);
    if (!bytes) return nullptr;
    if (ring_count_ > 0 && rings_[ring_count_ - 1].count == 0) free_ring(--ring_count_);
    ring_bytes_ += grown_size;
    ring &grown = rings_[ring_count_++];
    grown = ring{};
    grown.size = grown_size;
    grown.bytes = static_cast<char *>(bytes);
    return grown.take(size);
}

void *entry_store::oldest() const {
    return alone_ ? alone_ : rings_[0].bytes + rings_[0].head;
}

void entry_store::drop(size_t size) {
    --count_;
    if (alone_) {
        free(alone_);
        alone_ = nullptr;
        return;
    }
    rings_[0].drop(size);
    if (rings_[0].count == 0 && ring_count_ > 1) {
        // Outgrown and empty; the newest ring stays for the entries to come.
        free_ring(0);
        std::move(rings_ + 1, rings_ + ring_count_, rings_);
        --ring_count_;
    }
}

void entry_store::free_ring(size_t k) {
    free(rings_[k].bytes);
    ring_bytes_ -= rings_[k].size;
}
