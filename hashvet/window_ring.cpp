// The window's ring of slots: its memory at creation, and its growth in place while every
// sequence number that may still be looked up keeps its slot.
#include "hashvet/window_ring.h"

#include <algorithm>
#include <cstdlib>

#include "libsupport/alloc.h"

bool window_ring::create(bool ahead) {
    capacity = ahead ? first_capacity : 1;
    most = ahead ? most_capacity : 1;
    slots = static_cast<slot *>(calloc(capacity, sizeof(slot)));
    return slots != nullptr;
}

void window_ring::create_single() {
    capacity = most = 1;
    if (!slots) slots = static_cast<slot *>(calloc_or_die(1, sizeof(slot)));
}

void window_ring::destroy() {
    free(slots);
    slots = nullptr;
}

bool window_ring::make_room() {
    if (outstanding() < capacity) return true;
    if (capacity >= most) return false;
    size_t bigger = capacity * 2;
    // Grown in place where the allocator can (large blocks are remapped, not copied), so that
    // the old slots and the new are not both in memory at once.
    auto *grown = static_cast<slot *>(realloc(slots, bigger * sizeof(slot)));
    if (!grown) {
        most = capacity;
        return false;
    }
    // Every slot that a sequence number may still reach keeps its number: those whose number
    // has the old capacity's bit set move to the new half.
    for (size_t index = tail - std::min(tail, capacity); index < tail; ++index)
        if (index & capacity) grown[index & (bigger - 1)] = grown[index & (capacity - 1)];
    slots = grown;
    capacity = bigger;
    return true;
}
