// The read step: a read that may not wait first, then, as the file system and the disk's
// judgement decide, one that waits, alone where the disk spins or its time is being taken.
#include "hashvet/read_step.h"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <ctime>
#include <fcntl.h>
#include <mutex>
#include <sys/uio.h>
#include <unistd.h>

#include "hashvet/disk_judgement.h"
#include "hashvet/file_system_facts.h"

namespace {

// Reads that wait on a spinning disk, one at a time, so that they cost no extra seeks.
std::mutex spinning_reads;

uint64_t now_micros() {
    timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return uint64_t(t.tv_sec) * 1000000 + uint64_t(t.tv_nsec) / 1000;
}

read_result outcome_of(early_file &f, ssize_t got) {
    if (got >= 0) {
        f.offset += got;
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

// The read of bytes that are not in memory: the device decides.
read_result read_from_device(early_file &f, std::span<unsigned char> buffer, bool first,
                             before_wait hook, bool may_defer) {
    disk_verdict verdict = disk_verdict_of(f.device);
    if (verdict == disk_verdict::spinning) {
        // A file whose reading waits on the disk from the start is read at its turn; one that
        // does so in its middle still waits on the disk alone.
        if (first) return {read_status::at_turn, 0, 0};
        hook.call(hook.context, wait_kind::device);
        std::lock_guard guard(spinning_reads);
        return waiting_read(f, buffer);
    }
    // The failed read has started the kernel's readahead of these bytes: while they come, the
    // caller starts its other files, so that many reads are in flight. (Undecided devices are
    // not deferred: their first reads are timed.)
    if (first && may_defer && verdict == disk_verdict::solid) return {read_status::deferred, 0, 0};
    hook.call(hook.context, wait_kind::device);
    if (!first || verdict != disk_verdict::undecided) return waiting_read(f, buffer);
    // Timed one at a time, so that the time is the device's and not that of a queue of the
    // other workers' reads.
    std::lock_guard guard(spinning_reads);
    uint64_t start = now_micros();
    read_result r = waiting_read(f, buffer);
    note_cold_read(f.device, uint32_t(std::min<uint64_t>(now_micros() - start, UINT32_MAX)));
    return r;
}

} // namespace

early_file early_file_for(int fd, dev_t device) {
    return {fd, 0, device, true, true, false};
}

read_result read_next(early_file &f, std::span<unsigned char> buffer, bool first, before_wait hook,
                      bool may_defer) {
    if (f.nowait) {
        iovec piece = {buffer.data(), buffer.size()};
        ssize_t got = preadv2(f.fd, &piece, 1, f.offset, RWF_NOWAIT);
        if (got < 0 && errno == EAGAIN) return read_from_device(f, buffer, first, hook, may_defer);
        if (got >= 0 || (errno != EOPNOTSUPP && errno != EINVAL)) return outcome_of(f, got);
        // A file system that cannot tell: memory never waits, anything else may.
        f.nowait = false;
        const file_system_facts *facts = file_system_facts_of(f.device, nullptr, f.fd);
        f.may_wait = !facts || facts->may_wait;
    }
    if (f.may_wait) hook.call(hook.context, wait_kind::unbounded);
    return waiting_read(f, buffer);
}
