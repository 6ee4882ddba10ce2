// The channel of streams that early opens met: notes with descriptors over a local socket
// pair, kept out of the caller's table until each stream's turn.
#include "hashvet/window_channel.h"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

// Sends `note` with its stream's descriptor, without waiting: 0, or -1 with errno set.
int send_note(int socket, const channel_note &note) {
    iovec data = {const_cast<channel_note *>(&note), sizeof note};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
    msghdr message = {};
    message.msg_iov = &data;
    message.msg_iovlen = 1;
    message.msg_control = control;
    message.msg_controllen = sizeof control;
    cmsghdr *rights = CMSG_FIRSTHDR(&message);
    rights->cmsg_level = SOL_SOCKET;
    rights->cmsg_type = SCM_RIGHTS;
    rights->cmsg_len = CMSG_LEN(sizeof(int));
    memcpy(CMSG_DATA(rights), &note.stream.fd, sizeof(int));
    ssize_t sent;
    do sent = sendmsg(socket, &message, MSG_DONTWAIT | MSG_NOSIGNAL);
    while (sent < 0 && errno == EINTR);
    return sent < 0 ? -1 : 0;
}

// Takes the next note that waits, its descriptor now in the caller's table (-1 where none
// came with it); false when none waits.
bool receive_note(int socket, channel_note *note) {
    iovec data = {note, sizeof *note};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))];
    msghdr message = {};
    message.msg_iov = &data;
    message.msg_iovlen = 1;
    message.msg_control = control;
    message.msg_controllen = sizeof control;
    ssize_t got;
    do got = recvmsg(socket, &message, MSG_DONTWAIT | MSG_CMSG_CLOEXEC);
    while (got < 0 && errno == EINTR);
    if (got < 0) return false;
    int fd = -1;
    for (cmsghdr *c = CMSG_FIRSTHDR(&message); c; c = CMSG_NXTHDR(&message, c))
        if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_RIGHTS)
            memcpy(&fd, CMSG_DATA(c), sizeof fd);
    if (size_t(got) != sizeof *note) {
        if (fd >= 0) close(fd);
        note->sequence = SIZE_MAX;
        fd = -1;
    }
    note->stream.fd = fd;
    return true;
}

} // namespace

bool stream_channel::open(unsigned descriptors) {
    // Its two ends, and at least one descriptor for the workers' files.
    if (descriptors < 3) return false;
    stash_room = descriptors - 2;
    stashed = static_cast<channel_note *>(calloc(stash_room, sizeof *stashed));
    if (!stashed) return false;
    if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, ends) != 0) {
        free(stashed);
        stashed = nullptr;
        ends[0] = ends[1] = -1;
        return false;
    }
    // Out of the way of the numbers that the caller's opens take at each input's turn (a
    // name under /proc/self/fd reads what one input at a time would find there), and still
    // within the table that every process starts with, which each worker copies.
    rlimit limit;
    int top = 64;
    if (getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < rlim_t(top))
        top = int(limit.rlim_cur);
    for (int &end : ends) {
        int moved = fcntl(end, F_DUPFD_CLOEXEC, std::max(top - 2, 3));
        if (moved >= 0) {
            close(end);
            end = moved;
        }
        // A name that leads to it through /proc/self/fd finds nothing, as with one input at a
        // time, where nothing is open at that number.
        note_own_socket(end);
    }
    return true;
}

int stream_channel::send(size_t sequence, const kept_stream &stream) const {
    return send_note(ends[1], {sequence, stream});
}

void stream_channel::stash(const channel_note &note) {
    // Every stream on its way holds one of the workers' descriptors, so the room suffices.
    if (stashed_count < stash_room && note.stream.fd >= 0)
        stashed[stashed_count++] = note;
    else if (note.stream.fd >= 0)
        close(note.stream.fd);
}

void stream_channel::empty() {
    channel_note note;
    while (receive_note(ends[0], &note)) stash(note);
    full = false;
    ++emptied;
}

kept_stream stream_channel::take(size_t sequence) {
    for (size_t k = 0; k < stashed_count; ++k) {
        if (stashed[k].sequence != sequence) continue;
        kept_stream found = stashed[k].stream;
        stashed[k] = stashed[--stashed_count];
        return found;
    }
    // It was handed over before its input was finished, so it waits in the channel, ahead of
    // any that a worker sends from now on. The later inputs' streams before it go back behind
    // it rather than stay in the caller's table, where a name under /proc/self/fd would meet
    // them at another input's turn; once the first of them comes round again, all have been
    // seen.
    size_t first_sent_back = SIZE_MAX;
    channel_note note;
    while (receive_note(ends[0], &note)) {
        if (note.sequence == sequence) return note.stream;
        if (note.stream.fd < 0) continue;
        bool round_done = note.sequence == first_sent_back;
        if (send_note(ends[1], note) == 0) {
            close(note.stream.fd);
            if (first_sent_back == SIZE_MAX) first_sent_back = note.sequence;
        } else {
            stash(note);
        }
        if (round_done) break;
    }
    // Lost on its way (the caller's table was full): the name is opened again at its turn.
    return no_stream;
}

void stream_channel::close_all() {
    if (!is_open()) return;
    empty();
    for (size_t k = 0; k < stashed_count; ++k) close(stashed[k].stream.fd);
    close(ends[0]);
    close(ends[1]);
    forget_own_sockets();
    free(stashed);
}
