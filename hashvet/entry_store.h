// The store of what waits in the window for its turn, in both modes: the names of a list of
// names, or the lines of a checksum list, oldest first. Its bytes are bounded, so that long
// names make the window hold fewer entries rather than more memory, however long the list.
#pragma once

#include <cstddef>

class entry_store {
  public:
    entry_store() = default;
    ~entry_store();
    entry_store(const entry_store &) = delete;
    entry_store &operator=(const entry_store &) = delete;

    // Room for an entry of `size` bytes (at least 1) after the newest, or nullptr when there is
    // none yet (the entries held then are within a few blocks of the bound, 12 MiB): older
    // entries must be dropped first. An entry starts where a block from malloc
    // starts or where the entry before it ends, so entries whose sizes are all multiples of one
    // alignment (at most malloc's) keep it. An empty store always makes room, or ends the
    // program through out_of_memory; one that holds entries and cannot have more memory is full.
    void *take(size_t size);
    // The oldest entry; there must be one.
    void *oldest() const;
    // Drops the oldest entry, which was taken with `size` bytes.
    void drop(size_t size);
    // The entries taken and not yet dropped.
    size_t count() const { return count_; }

  private:
    // Entries in a ring of bytes, oldest at `head`; a full ring gives way to one twice its
    // size up to a block, then to another block, while all of them stay within the bound, and
    // goes once its own entries are out. An entry too long for the bound is held alone.
    struct ring {
        char *bytes = nullptr;
        size_t size = 0;
        size_t head = 0; // where the oldest entry starts
        size_t tail = 0; // where the newest entry ends
        size_t wrap = 0; // while `wrapped`: where the entries before the ring's start end
        bool wrapped = false;
        size_t count = 0;

        char *take(size_t size);
        void drop(size_t size);
    };

    // Oldest first; new entries go into the last. Sizes double from the first up to a block.
    ring rings_[24];
    size_t ring_count_ = 0;
    size_t ring_bytes_ = 0; // the sizes of the rings in use, together
    size_t count_ = 0;
    char *alone_ = nullptr;

    void *take_alone(size_t size);
    char *grow(size_t size);
    void free_ring(size_t k);
};
