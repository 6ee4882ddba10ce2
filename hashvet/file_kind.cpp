// The look at a name and its early open, which tell what kind of file it is, and the program's
// own sockets that a name may lead to.
#include "hashvet/file_kind.h"

#include <cerrno>
#include <fcntl.h>
#include <iterator>
#include <linux/openat2.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "hashvet/file_system_facts.h"

namespace {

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

// What a failed early open leaves to the turn: failures that the open at the turn meets the
// same give -1; anything else (no descriptor to be had, a lease that a blocking open would wait
// out, a link of the process's own) is left to that open. So is a file that has gone since it
// was looked at: whether a listed file is missing is for the open at its turn to say, so that a
// failed read, whatever its error, is never taken for one.
int failed_open(const char *name) {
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

// The sockets of the program's own that a name may lead to through /proc/PID/fd.
struct own_socket {
    dev_t device;
    ino_t inode;
};
own_socket own_sockets[2];
unsigned own_socket_count;

} // namespace

input_kind look_at_name(const char *name, off_t *size) {
    struct stat st;
    if (stat(name, &st) != 0 || S_ISDIR(st.st_mode)) return input_kind::at_turn;
    if (!S_ISREG(st.st_mode)) return input_kind::fence;
    const file_system_facts *facts = file_system_facts_of(st.st_dev, name);
    if (!facts || facts->kernel_files) return input_kind::fence;
    *size = st.st_size;
    return input_kind::ahead;
}

int open_name_ahead(const char *name, struct stat *st) {
    int fd = open_without_magic_links(name, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) return failed_open(name);
    // The name may have come to mean something else since it was looked at. A FIFO or a
    // device has already been met by this open: closing it now would break the writer that
    // it released, or close a device that its turn opens again, so it is kept for its turn.
    // Its non-blocking mode stays until a read may wait (read_next): a read that the file
    // system answers from memory ignores it, and most files need no other read.
    if (fstat(fd, st) != 0 || S_ISDIR(st->st_mode)) {
        close(fd);
        return open_at_turn;
    }
    if (S_ISREG(st->st_mode)) {
        // A file of the kernel's that a link has come to lead to answers the thread that reads
        // it: its turn reads it in the caller's.
        const file_system_facts *facts = file_system_facts_of(st->st_dev, nullptr, fd);
        if (!facts || facts->kernel_files) {
            close(fd);
            return open_at_turn;
        }
    }
    return fd;
}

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
