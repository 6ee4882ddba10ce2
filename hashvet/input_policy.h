// Which inputs are read ahead of their turn, and how: the look at a name before anything is
// opened, the early open, the read step that the workers share, the judgement of disks and file
// systems, and the budget of descriptors.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <sys/stat.h>
#include <sys/types.h>

// The guard of descriptors 0 to 2, whose holding the window asks before it opens ahead.
#include "libsupport/standard_descriptors.h"

// Notes `fd`, a socket of the program's own that no name in the file system leads to, only a
// link of /proc/PID/fd: one input at a time has nothing open at its number, so a name that
// leads to it is nothing there (leads_to_own_socket). At most two are noted; false when no
// more can be, or `fd` cannot be looked at. Called before the first worker thread starts.
bool note_own_socket(int fd);
// Forgets the sockets noted, once they are closed.
void forget_own_sockets();
// Whether `name`, whose open failed with ENXIO as on any socket, leads to one of the sockets
// noted, which one input at a time would not have found (ENOENT). Called from the caller's
// thread only.
bool leads_to_own_socket(const char *name);

// Returned by input_access::open_ahead for a name that must wait for its turn; and for one
// that leads through a link of /proc/PID/fd to a stream, which also holds back later inputs
// until it has been read.
constexpr int open_at_turn = -2;
constexpr int stream_at_turn = -3;

// What a look at a name tells of it before it is opened.
enum class input_kind : unsigned char {
    ahead,   // a regular file that may be opened and read ahead of its turn
    at_turn, // read at its turn; later inputs may still be read ahead (a folder, a name that
             // cannot be looked at)
    fence,   // read at its turn, and no later input is opened before it has ended: standard
             // input, FIFOs, sockets, devices, files of the process itself (procfs)
};

// How the inputs are reached. The program uses file_system_access; a test may put stand-ins in
// its place.
struct input_access {
    // Digests `name` at its turn, as digest_named_file (digest.h) does: 0 with the digest, or 1
    // after reporting the failure on standard error. Called from the caller's thread only.
    int (*digest_at_turn)(const char *name, bool binary, unsigned char *digest,
                          bool *stdin_was_read);
    // Opens `name` ahead of its turn, without blocking: returns a descriptor open for reading,
    // with `*st` filled in from it (it may still be in non-blocking mode, which the read step
    // turns off before a read that may wait): on a regular file; or on a FIFO or a device that
    // the name has come to mean since it was looked at, which the open has already met (a
    // FIFO's waiting writer is released by it), so that it must be kept open until its turn
    // (keep_stream) rather than closed. Returns -1 with errno set when the open failed in a way
    // that reading it at its turn would fail the same; stream_at_turn when the name leads
    // through a link of /proc/PID/fd to a FIFO, a socket or a device; or open_at_turn when
    // the name is a folder or a file of the kernel's own file systems, cannot be told apart
    // without opening it, leads to no file (ENOENT: missing or not is the turn's to tell), or
    // no descriptor is to be had. Called from worker threads at once.
    int (*open_ahead)(const char *name, struct stat *st);
    // Looks at `name` without opening it; for `ahead`, `*size` is its size. Null: every name is
    // `ahead` with a size of 0. Called from worker threads at once.
    input_kind (*look)(const char *name, off_t *size);
    // As digest_at_turn, except that a name whose open finds no file (ENOENT) is reported
    // nowhere and gives input_missing (digest.h), as digest_file_if_present does. Null: no name
    // is taken for missing, and digest_at_turn reports each failure. Called from the caller's
    // thread only.
    int (*digest_at_turn_if_present)(const char *name, bool binary, unsigned char *digest,
                                     bool *stdin_was_read) = nullptr;
};

// digest_named_file, and the look, the open and the read of files in the file system.
extern const input_access file_system_access;

// Digests `name` at its turn through `access`: with `pass_missing`, through
// digest_at_turn_if_present where `access` has it (input_missing for a name whose open finds
// no file), otherwise through digest_at_turn.
int digest_by_name(const input_access &access, const char *name, bool binary, unsigned char *digest,
                   bool *stdin_was_read, bool pass_missing);

// A FIFO or a device that an open ahead of its turn met where a regular file had been looked
// at: the descriptor of that open, held until the input's turn, when the caller reads it.
struct kept_stream {
    int fd;    // -1: none
    bool fifo; // a FIFO; otherwise a device, read from this descriptor at its turn
    // The FIFO's identity, by which its turn tells whether its name still leads to it.
    dev_t device;
    ino_t inode;
};

// The kept stream of `fd`, which an open ahead of its turn found to be no regular file (`st`
// from it).
kept_stream keep_stream(int fd, const struct stat &st);

// Digests a kept stream at its turn, as reading `name` at that moment would, and closes it: a
// device, or a FIFO that a writer has had open since the early open (its bytes wait, or it
// has come and gone: the FIFO's own descriptor tells), is read from the kept descriptor, since
// that writer was let in by the early open and reading anew would lose it; a FIFO that no
// writer has shown itself to yet is waited on until one has, as the open at the turn would
// wait, unless the name now leads elsewhere, which `access` then reads (digest_by_name, with
// `pass_missing`). 0 with the digest in `digest`, or 1 after reporting the failure with `name`
// on standard error, or input_missing for a name that now leads nowhere, with `pass_missing`.
int digest_kept_stream(kept_stream &stream, const char *name, bool binary,
                       const input_access &access, unsigned char *digest, bool *stdin_was_read,
                       bool pass_missing = false);

// The worker threads for a run that may use `cap` of them (0: no cap): the CPUs in the
// process's affinity mask, at most `cap`. At least 1.
unsigned worker_count(unsigned long cap);

// Files that `workers` threads may hold open at once besides what the process has open now:
// what the open-file limit leaves, less a reserve for the opens at each input's turn, at most
// 16 a worker. 0 when nothing is left over: then the inputs are read one at a time.
unsigned descriptor_budget(unsigned workers);

// What the read step gives back.
enum class read_status : unsigned char {
    data,     // `bytes` were read (0 at the end of the file)
    at_turn,  // the file cannot be read here (positioned reads refused, its blocking mode could
              // not be set, or its first read would wait on a spinning disk): read it at its
              // turn
    failed,   // the read failed with `error_number`
    deferred, // asked with `may_defer`: the first bytes are not in memory yet, the device is
              // judged solid-state and their read has been started; nothing was read, so
              // read_step again (without `may_defer`) once other files have been started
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

// Reads the next bytes of `f` at its offset into `buffer` and advances the offset. `first`:
// nothing was read from it yet. A read that would wait calls `hook` first; on a spinning disk
// such reads go one at a time, and a first one comes back at_turn. `may_defer` (with `first`):
// a first read that would wait on a solid-state device comes back deferred instead of waiting.
read_result read_step(early_file &f, std::span<unsigned char> buffer, bool first, before_wait hook,
                      bool may_defer = false);

// What the timings of a device's cold first reads say about it.
enum class disk_verdict : unsigned char {
    undecided, // too few timings: read in parallel meanwhile
    solid,     // reads come back fast: read in parallel
    spinning,  // reads take a seek's time: read one at a time, cold files at their turn
};

// Cold first reads timed before a device is judged.
constexpr size_t disk_samples = 5;

// The judgement of a device whose flag says rotational, from the microseconds that its cold
// first reads took: undecided below disk_samples timings; spinning when their median takes a
// seek's time (2 ms or more); solid otherwise.
disk_verdict judge_disk(std::span<const uint32_t> cold_read_micros);
