// The one read step that the workers share: the next bytes of a file opened ahead of its turn,
// read without waiting where its file system can tell, and otherwise as the judgement of its
// disk allows. It gives back what it read; counting the bytes is its caller's.
#pragma once

#include <cstddef>
#include <span>
#include <sys/types.h>

// What the read step gives back.
enum class read_status : unsigned char {
    data,     // `bytes` were read (0 at the end of the file)
    at_turn,  // the file cannot be read here (positioned reads refused, its blocking mode could
              // not be set, or its first read would wait on a spinning disk): read it at its
              // turn
    failed,   // the read failed with `error_number`
    deferred, // asked with `may_defer`: the first bytes are not in memory yet, the device is
              // judged solid-state and their read has been started; nothing was read, so
              // read again (without `may_defer`) once other files have been started
};

struct read_result {
    read_status status;
    size_t bytes;
    int error_number;
};

// A file opened ahead of its turn, as the read step sees it.
struct early_file {
    int fd;
    off_t offset; // of the next read
    dev_t device;
    bool nowait;   // its file system can tell a read that would wait
    bool may_wait; // reads without that test may wait (not memory, as tmpfs is)
    bool blocking; // its non-blocking mode, if any, is off (it is, before any read that waits)
};

// Fills in the read step's view of `fd`, open on a regular file of device `device`.
early_file early_file_for(int fd, dev_t device);

// How long a read may wait.
enum class wait_kind : unsigned char {
    device,    // for a local disk, which answers in its own time
    unbounded, // on a file system that cannot tell (FUSE, network): for as long as it takes
};

// Called before a read that will wait, so that what is finished goes out first.
struct before_wait {
    void (*call)(void *context, wait_kind kind);
    void *context;
};

// Reads the next bytes of `f` at its offset into `buffer` and advances the offset by what it
// read. `first`: nothing was read from it yet. A read that would wait calls `hook` first; on a
// spinning disk such reads go one at a time, and a first one comes back at_turn. `may_defer`
// (with `first`): a first read that would wait on a solid-state device comes back deferred
// instead of waiting.
read_result read_next(early_file &f, std::span<unsigned char> buffer, bool first, before_wait hook,
                      bool may_defer = false);
