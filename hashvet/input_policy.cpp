// The input-file policy: the look and the open of a name ahead of its turn, the read step with
// its judgement of file systems and disks, and the count of descriptors that the workers may
// hold.
#include "hashvet/input_policy.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <ctime>
#include <dirent.h>
#include <error.h>
#include <fcntl.h>
#include <linux/magic.h>
#include <linux/openat2.h>
#include <mutex>
#include <poll.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <sys/uio.h>
#include <sys/vfs.h>
#include <unistd.h>

#include "hashvet/digest.h"
#include "hashvet/md5.h"
#include "hashvet/progress.h"

namespace {

// Descriptors kept free for the caller's own opens (the input at its turn, a message
// catalogue), where the workers share its table.
constexpr unsigned reserved_descriptors = 8;

// What one thread has learnt of a device: whether its files are the kernel's own, and whether
// reads that cannot be tested beforehand may wait.
struct device_facts {
    dev_t device;
    bool kernel_files;
    bool may_wait;
};

// Each thread learns on its own, so that a look takes no lock.
thread_local device_facts known_devices[8];
thread_local unsigned known_count;

// File systems whose files the kernel makes up as they are read, for the reader that reads
// them (procfs answers each thread with itself): read at their turn, in the caller's thread.
// (Magic numbers are 32 bits wide, whatever the width of the field that holds them.)
bool is_kernel_file_system(uint32_t type) {
    switch (type) {
    case PROC_SUPER_MAGIC:
    case SYSFS_MAGIC:
    case DEBUGFS_MAGIC:
    case TRACEFS_MAGIC:
    case SECURITYFS_MAGIC:
    case CGROUP_SUPER_MAGIC:
    case CGROUP2_SUPER_MAGIC:
        return true;
    default:
        return false;
    }
}

// File systems in memory, whose reads never wait for a device although they cannot say so.
bool is_memory_file_system(uint32_t type) {
    return type == TMPFS_MAGIC || type == RAMFS_MAGIC || is_kernel_file_system(type);
}

// The facts of `device`, learnt from `fs` the first time; null when they cannot be had.
const device_facts *facts_of(dev_t device, const struct statfs *fs) {
    for (unsigned k = 0; k < known_count; ++k)
        if (known_devices[k].device == device) return &known_devices[k];
    if (!fs) return nullptr;
    static thread_local device_facts spare;
    device_facts &slot =
        known_count < std::size(known_devices) ? known_devices[known_count++] : spare;
    slot = {device, is_kernel_file_system(uint32_t(fs->f_type)),
            !is_memory_file_system(uint32_t(fs->f_type))};
    return &slot;
}

input_kind look_in_file_system(const char *name, off_t *size) {
    struct stat st;
    if (stat(name, &st) != 0 || S_ISDIR(st.st_mode)) return input_kind::at_turn;
    if (!S_ISREG(st.st_mode)) return input_kind::fence;
    const device_facts *facts = facts_of(st.st_dev, nullptr);
    struct statfs fs;
    if (!facts && statfs(name, &fs) == 0) facts = facts_of(st.st_dev, &fs);
    if (!facts || facts->kernel_files) return input_kind::fence;
    *size = st.st_size;
    return input_kind::ahead;
}

// An open that follows no link of the kind that /proc/PID/fd holds, which would name what the
// opening thread has open rather than what the name says.
int open_without_magic_links(const char *name, int flags) {
    open_how how = {};
    how.flags = unsigned(flags);
    how.resolve = RESOLVE_NO_MAGICLINKS;
    int fd = int(syscall(SYS_openat2, AT_FDCWD, name, &how, sizeof how));
    if (fd < 0 && errno == ENOSYS) fd = open(name, flags);
    return fd;
}

// Whether `name`, which may lead through a link of /proc/PID/fd, leads to a stream: the link
// of /proc/self/fd is followed in the process's own table (its main thread's), which is the one
// that the open at the turn follows.
bool leads_to_stream(const char *name) {
    struct stat st;
    return stat(name, &st) == 0 && (S_ISFIFO(st.st_mode) || S_ISSOCK(st.st_mode) ||
                                    S_ISCHR(st.st_mode) || S_ISBLK(st.st_mode));
}

int open_regular_ahead(const char *name, struct stat *st) {
    int fd = open_without_magic_links(name, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) {
        // Failures that the open at the turn meets the same; anything else (no descriptor to
        // be had, a lease that a blocking open would wait out, a link of the process's own)
        // is left to that open. So is a file that has gone since it was looked at: whether a
        // listed file is missing is for the open at its turn to say, so that a failed read,
        // whatever its error, is never taken for one.
        switch (errno) {
        case EACCES:
        case ENOTDIR:
        case ENAMETOOLONG:
            return -1;
        case ELOOP:
            return leads_to_stream(name) ? stream_at_turn : open_at_turn;
        default:
            return open_at_turn;
        }
    }
    // The name may have come to mean something else since it was looked at. A FIFO or a
    // device has already been met by this open: closing it now would break the writer that
    // it released, or close a device that its turn opens again, so it is kept for its turn.
    // Its non-blocking mode stays until a read may wait (read_step): a read that the file
    // system answers from memory ignores it, and most files need no other read.
    if (fstat(fd, st) != 0 || S_ISDIR(st->st_mode)) {
        close(fd);
        return open_at_turn;
    }
    if (S_ISREG(st->st_mode)) {
        // A file of the kernel's that a link has come to lead to answers the thread that reads
        // it: its turn reads it in the caller's.
        const device_facts *facts = facts_of(st->st_dev, nullptr);
        struct statfs fs;
        if (!facts && fstatfs(fd, &fs) == 0) facts = facts_of(st->st_dev, &fs);
        if (!facts || facts->kernel_files) {
            close(fd);
            return open_at_turn;
        }
    }
    return fd;
}

// Whether the block device `dev` says it spins; a partition is its disk. File systems without
// a block device of their own (tmpfs, network, virtual) have no such entry.
bool device_is_rotational(dev_t dev) {
    for (const char *level : {"", "/.."}) {
        char path[96];
        snprintf(path, sizeof path, "/sys/dev/block/%u:%u%s/queue/rotational", major(dev),
                 minor(dev), level);
        int fd = open(path, O_RDONLY | O_CLOEXEC);
        if (fd < 0) continue;
        char flag = 0;
        bool rotational = read(fd, &flag, 1) == 1 && flag == '1';
        close(fd);
        return rotational;
    }
    return false;
}

// What the process knows of each disk that its cold reads met, shared by the workers.
struct disk_note {
    dev_t device;
    bool rotational;
    disk_verdict verdict;
    unsigned sample_count;
    uint32_t samples[disk_samples];
};

std::mutex disks_lock;
disk_note disks[16];
unsigned disk_count;
// Reads that wait on a spinning disk, one at a time, so that they cost no extra seeks.
std::mutex spinning_reads;

// The verdict on `device` so far; a device that cannot be noted is taken at its flag.
disk_verdict verdict_of(dev_t device) {
    std::lock_guard guard(disks_lock);
    for (unsigned k = 0; k < disk_count; ++k)
        if (disks[k].device == device) return disks[k].verdict;
    bool rotational = device_is_rotational(device);
    disk_verdict verdict = rotational ? disk_verdict::undecided : disk_verdict::solid;
    if (disk_count < std::size(disks))
        disks[disk_count++] = {device, rotational, verdict, 0, {}};
    else if (rotational)
        verdict = disk_verdict::spinning;
    return verdict;
}

void note_cold_read(dev_t device, uint32_t micros) {
    std::lock_guard guard(disks_lock);
    for (unsigned k = 0; k < disk_count; ++k) {
        disk_note &d = disks[k];
        if (d.device != device || d.verdict != disk_verdict::undecided) continue;
        if (d.sample_count < disk_samples) d.samples[d.sample_count++] = micros;
        d.verdict = judge_disk({d.samples, d.sample_count});
        return;
    }
}

uint64_t now_micros() {
    timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return uint64_t(t.tv_sec) * 1000000 + uint64_t(t.tv_nsec) / 1000;
}

read_result outcome_of(early_file &f, ssize_t got) {
    if (got >= 0) {
        f.offset += got;
        progress_add_bytes(size_t(got));
        return {read_status::data, size_t(got), 0};
    }
    // A file that refuses positioned reads (one opened as a stream) is read from its start.
    if (errno == ESPIPE || errno == EINVAL) return {read_status::at_turn, 0, 0};
    return {read_status::failed, 0, errno};
}

read_result waiting_read(early_file &f, std::span<unsigned char> buffer) {
    // A file system that sees the open's flags with each read (FUSE) would otherwise refuse
    // to wait; a descriptor whose mode cannot be set is read at its turn, opened anew.
    if (!f.blocking) {
        if (fcntl(f.fd, F_SETFL, 0) != 0) return {read_status::at_turn, 0, 0};
        f.blocking = true;
    }
    return outcome_of(f, pread(f.fd, buffer.data(), buffer.size(), f.offset));
}

} // namespace

namespace {

// The sockets of the program's own that a name may lead to through /proc/PID/fd.
struct own_socket {
    dev_t device;
    ino_t inode;
};
own_socket own_sockets[2];
unsigned own_socket_count;

} // namespace

bool note_own_socket(int fd) {
    struct stat st;
    if (own_socket_count == std::size(own_sockets) || fstat(fd, &st) != 0) return false;
    own_sockets[own_socket_count++] = {st.st_dev, st.st_ino};
    return true;
}

void forget_own_sockets() {
    own_socket_count = 0;
}

bool leads_to_own_socket(const char *name) {
    struct stat st;
    if (own_socket_count == 0 || stat(name, &st) != 0 || !S_ISSOCK(st.st_mode)) return false;
    for (unsigned k = 0; k < own_socket_count; ++k)
        if (own_sockets[k].device == st.st_dev && own_sockets[k].inode == st.st_ino) return true;
    return false;
}

const input_access file_system_access = {digest_named_file, open_regular_ahead, look_in_file_system,
                                         digest_file_if_present};

unsigned worker_count(unsigned long cap) {
    unsigned cpus = 1;
    for (size_t n = 1024; n <= 1u << 20; n *= 2) {
        cpu_set_t *set = CPU_ALLOC(n);
        if (!set) break;
        size_t size = CPU_ALLOC_SIZE(n);
        int status = sched_getaffinity(0, size, set);
        int error_number = errno;
        if (status == 0) cpus = unsigned(CPU_COUNT_S(size, set));
        CPU_FREE(set);
        if (status == 0 || error_number != EINVAL) break;
    }
    if (cap != 0 && cap < cpus) cpus = unsigned(cap);
    return std::max(cpus, 1u);
}

namespace {

// Descriptors below `limit` that the process has open; where /proc is missing, those that a
// probe of the numbers finds (the probe is bounded, and what lies past it counts as free).
rlim_t open_descriptors(rlim_t limit) {
    if (DIR *fds = opendir("/proc/self/fd")) {
        rlim_t count = 0;
        while (const dirent *e = readdir(fds)) {
            char *end;
            unsigned long fd = strtoul(e->d_name, &end, 10);
            if (e->d_name[0] != '.' && *end == '\0' && fd < limit) ++count;
        }
        closedir(fds);
        // The folder's own descriptor was among them.
        return count > 0 ? count - 1 : 0;
    }
    pollfd probe[256];
    rlim_t count = 0;
    for (rlim_t from = 0; from < std::min<rlim_t>(limit, 1 << 16); from += std::size(probe)) {
        nfds_t n = nfds_t(std::min<rlim_t>(std::size(probe), limit - from));
        for (nfds_t k = 0; k < n; ++k) probe[k] = {int(from + k), 0, 0};
        if (poll(probe, n, 0) < 0) break;
        for (nfds_t k = 0; k < n; ++k) count += (probe[k].revents & POLLNVAL) == 0;
    }
    return count;
}

} // namespace

unsigned descriptor_budget(unsigned workers) {
    rlimit limit;
    rlim_t room = 1 << 20;
    if (getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY)
        room = limit.rlim_cur;
    rlim_t open_now = open_descriptors(room);
    rlim_t free = room > open_now ? room - open_now : 0;
    if (free <= reserved_descriptors) return 0;
    return unsigned(std::min<rlim_t>(free - reserved_descriptors, rlim_t(workers) * 16));
}

early_file early_file_for(int fd, dev_t device) {
    return {fd, 0, device, true, true, false};
}

read_result read_step(early_file &f, std::span<unsigned char> buffer, bool first, before_wait hook,
                      bool may_defer) {
    if (f.nowait) {
        iovec piece = {buffer.data(), buffer.size()};
        ssize_t got = preadv2(f.fd, &piece, 1, f.offset, RWF_NOWAIT);
        if (got >= 0 || errno != EAGAIN) {
            if (got >= 0 || (errno != EOPNOTSUPP && errno != EINVAL)) return outcome_of(f, got);
            // A file system that cannot tell: memory never waits, anything else may.
            f.nowait = false;
            const device_facts *facts = facts_of(f.device, nullptr);
            struct statfs fs;
            if (!facts && fstatfs(f.fd, &fs) == 0) facts = facts_of(f.device, &fs);
            f.may_wait = !facts || facts->may_wait;
        } else {
            // The bytes are not in memory: the device decides.
            disk_verdict verdict = verdict_of(f.device);
            if (verdict == disk_verdict::spinning) {
                // A file whose reading waits on the disk from the start is read at its turn;
                // one that does so in its middle still waits on the disk alone.
                if (first) return {read_status::at_turn, 0, 0};
                hook.call(hook.context, wait_kind::device);
                std::lock_guard guard(spinning_reads);
                return waiting_read(f, buffer);
            }
            // The failed read has started the kernel's readahead of these bytes: while they
            // come, the caller starts its other files, so that many reads are in flight.
            // (Undecided devices are not deferred: their first reads are timed.)
            if (first && may_defer && verdict == disk_verdict::solid)
                return {read_status::deferred, 0, 0};
            hook.call(hook.context, wait_kind::device);
            if (!first || verdict != disk_verdict::undecided) return waiting_read(f, buffer);
            // Timed one at a time, so that the time is the device's and not that of a queue
            // of the other workers' reads.
            std::lock_guard guard(spinning_reads);
            uint64_t start = now_micros();
            read_result r = waiting_read(f, buffer);
            note_cold_read(f.device,
                           uint32_t(std::min<uint64_t>(now_micros() - start, UINT32_MAX)));
            return r;
        }
    }
    if (f.may_wait) hook.call(hook.context, wait_kind::unbounded);
    return waiting_read(f, buffer);
}

kept_stream keep_stream(int fd, const struct stat &st) {
    return {fd, S_ISFIFO(st.st_mode), st.st_dev, st.st_ino};
}

namespace {

// Whether `name` still leads to the FIFO of `k`.
bool leads_to(const char *name, const kept_stream &k) {
    struct stat st;
    return stat(name, &st) == 0 && st.st_dev == k.device && st.st_ino == k.inode;
}

// Digests what `fd` gives, in blocking mode, to its end: 0, or 1 with errno set.
int digest_descriptor(int fd, unsigned char *digest) {
    int flags = fcntl(fd, F_GETFL);
    if (flags < 0 || fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) return 1;
    md5_accumulator acc;
    md5_acc_reset(&acc);
    unsigned char chunk[64 * 1024];
    for (;;) {
        ssize_t got = read(fd, chunk, sizeof chunk);
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) return 1;
        if (got == 0) break;
        md5_acc_feed(chunk, size_t(got), &acc);
        progress_add_bytes(size_t(got));
    }
    md5_acc_finish(&acc, digest);
    return 0;
}

} // namespace

int digest_by_name(const input_access &access, const char *name, bool binary, unsigned char *digest,
                   bool *stdin_was_read, bool pass_missing) {
    if (pass_missing && access.digest_at_turn_if_present)
        return access.digest_at_turn_if_present(name, binary, digest, stdin_was_read);
    return access.digest_at_turn(name, binary, digest, stdin_was_read);
}

int digest_kept_stream(kept_stream &k, const char *name, bool binary, const input_access &access,
                       unsigned char *digest, bool *stdin_was_read, bool pass_missing) {
    int fd = k.fd;
    k.fd = -1;
    if (k.fifo) {
        // A FIFO's reader is told of a hang-up only once a writer has been there, at its open
        // or since, and has left: with bytes waiting or a hang-up, a writer has shown itself.
        pollfd writer = {fd, POLLIN, 0};
        bool shown = poll(&writer, 1, 0) > 0;
        if (!shown && !leads_to(name, k)) {
            // Read at its turn, the name would no longer meet this FIFO.
            close(fd);
            return digest_by_name(access, name, binary, digest, stdin_was_read, pass_missing);
        }
        // Otherwise the open at the turn would wait for a writer, and so does this: one that
        // comes meets this reader and does not wait, and the wait ends once it has written or
        // left. One that holds it open already without a word is waited on the same.
        while (!shown && poll(&writer, 1, -1) < 0 && errno == EINTR) {
        }
    }
    int failed = digest_descriptor(fd, digest);
    int error_number = errno;
    if (close(fd) != 0 && failed == 0) {
        failed = 1;
        error_number = errno;
    }
    if (failed) error(0, error_number, "%s", name);
    return failed;
}

disk_verdict judge_disk(std::span<const uint32_t> cold_read_micros) {
    // A seek and half a turn of a disk take milliseconds; a solid-state device, or a virtual
    // disk backed by one or by memory, answers in a fraction of one, even under load.
    constexpr uint32_t seek_micros = 2000;
    if (cold_read_micros.size() < disk_samples) return disk_verdict::undecided;
    uint32_t sorted[disk_samples];
    std::copy_n(cold_read_micros.begin(), disk_samples, sorted);
    std::sort(std::begin(sorted), std::end(sorted));
    return sorted[disk_samples / 2] >= seek_micros ? disk_verdict::spinning : disk_verdict::solid;
}
