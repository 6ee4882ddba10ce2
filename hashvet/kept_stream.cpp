// The kept stream's turn: from the kept descriptor where the early open let its writer in, by
// name where the name has come to lead elsewhere.
#include "hashvet/kept_stream.h"

#include <cerrno>
#include <error.h>
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include "hashvet/md5.h"

namespace {

// Whether `name` still leads to the FIFO of `k`.
bool leads_to(const char *name, const kept_stream &k) {
    struct stat st;
    return stat(name, &st) == 0 && st.st_dev == k.device && st.st_ino == k.inode;
}

// Digests what `fd` gives, in blocking mode, to its end: 0, or 1 with errno set.
int digest_descriptor(int fd, unsigned char *digest, void (*chunk_read)(size_t bytes)) {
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
        if (chunk_read) chunk_read(size_t(got));
    }
    md5_acc_finish(&acc, digest);
    return 0;
}

} // namespace

kept_stream keep_stream(int fd, const struct stat &st) {
    return {fd, S_ISFIFO(st.st_mode), st.st_dev, st.st_ino};
}

int read_kept_stream(kept_stream &k, const char *name, bool binary, const input_access &access,
                     unsigned char *digest, bool *stdin_was_read, bool pass_missing,
                     void (*chunk_read)(size_t bytes)) {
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
    int failed = digest_descriptor(fd, digest, chunk_read);
    int error_number = errno;
    if (close(fd) != 0 && failed == 0) {
        failed = 1;
        error_number = errno;
    }
    if (failed) error(0, error_number, "%s", name);
    return failed;
}
