// The digest mode's names: the operands as they stand, or a list of zero-ended names read
// from its descriptor in large pieces, whose entries wait in a ring of bytes until their
// results are out.
#include "hashvet/name_list.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <error.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include "libsupport/alloc.h"
#include "libsupport/i18n.h"

namespace {

// The names waiting for their results at most, in bytes: some 170,000 typical paths, enough
// for a window that holds all the results that come while one large file is read, while
// memory stays flat however long the list.
constexpr size_t ring_size = 12 << 20;

// What one read asks of the list; the buffer grows beyond it only for a longer name.
constexpr size_t read_size = 64 << 10;

} // namespace

name_list::store::~store() {
    free(ring);
    free(alone);
}

char *name_list::store::take(size_t size) {
    if (alone) return nullptr;
    if (count == 0) {
        head = tail = 0;
        wrapped = false;
    }
    if (size > ring_size) {
        // Too long for the ring: it waits by itself, once everything before it is out.
        if (count > 0) return nullptr;
        alone = static_cast<char *>(alloc_or_die(size));
        count = 1;
        return alone;
    }
    if (!ring) ring = static_cast<char *>(alloc_or_die(ring_size));
    if (!wrapped && ring_size - tail < size) {
        // On to the ring's start, which the oldest entries leave free as they go.
        wrap = tail;
        wrapped = true;
        tail = 0;
    }
    if (wrapped && head - tail < size) return nullptr;
    char *room = ring + tail;
    tail += size;
    ++count;
    return room;
}

const char *name_list::store::oldest() const {
    return alone ? alone : ring + head;
}

void name_list::store::drop() {
    --count;
    if (alone) {
        free(alone);
        alone = nullptr;
        return;
    }
    head += strlen(ring + head) + 1;
    if (wrapped && head == wrap) {
        head = 0;
        wrapped = false;
    }
}

name_list::name_list(std::span<char *const> operands) : operands_(operands) {}

name_list::name_list(const char *list, bool *stdin_was_read) : is_list_(true), label_(list) {
    from_stdin_ = strcmp(list, "-") == 0;
    if (from_stdin_) {
        *stdin_was_read = true;
        label_ = _("standard input");
        fd_ = STDIN_FILENO;
    } else {
        fd_ = open(list, O_RDONLY | O_NOCTTY | O_CLOEXEC);
        if (fd_ < 0) {
            error(0, errno, "%s", list);
            failed_open_ = at_end_ = true;
            return;
        }
    }
    struct stat st;
    regular_ = fstat(fd_, &st) == 0 && S_ISREG(st.st_mode);
    buffer_size_ = read_size;
    buffer_ = static_cast<char *>(alloc_or_die(buffer_size_));
}

name_list::~name_list() {
    if (!from_stdin_ && fd_ >= 0) close(fd_);
    free(buffer_);
}

name_list::step name_list::next(const char **name) {
    if (!is_list_) {
        // No operand at all reads standard input.
        static char *const standard_input[] = {const_cast<char *>("-")};
        auto names = operands_.empty() ? std::span<char *const>(standard_input) : operands_;
        if (next_operand_ == names.size()) return step::end;
        *name = names[next_operand_++];
        return step::entry;
    }
    if (failed_open_) return step::end;
    waiting_on_writer_ = false;
    for (;;) {
        const char *from = buffer_ + start_;
        // Only what came since the last look, so that a long name costs one pass.
        const char *zero =
            static_cast<const char *>(memchr(from + searched_, '\0', end_ - start_ - searched_));
        size_t length;
        if (zero) {
            length = size_t(zero - from);
        } else if (!at_end_) {
            searched_ = end_ - start_;
            if (!regular_ && !readable_now()) {
                waiting_on_writer_ = true;
                return step::later;
            }
            fill();
            continue;
        } else if (read_error_ == 0 && start_ < end_) {
            length = end_ - start_;
        } else {
            // A piece of a name that a failed read cut short is no name.
            return step::end;
        }
        char *kept = store_.take(length + 1);
        if (!kept) return step::later;
        memcpy(kept, from, length);
        kept[length] = '\0';
        start_ += zero ? length + 1 : length;
        searched_ = 0;
        bool refused = length == 0 || (from_stdin_ && strcmp(kept, "-") == 0);
        *name = refused ? nullptr : kept;
        return step::entry;
    }
}

void name_list::fill() {
    if (start_ > 0) {
        memmove(buffer_, buffer_ + start_, end_ - start_);
        end_ -= start_;
        start_ = 0;
    }
    if (end_ == buffer_size_) {
        buffer_size_ *= 2;
        buffer_ = static_cast<char *>(realloc_or_die(buffer_, buffer_size_));
    }
    ssize_t got;
    do got = read(fd_, buffer_ + end_, buffer_size_ - end_);
    while (got < 0 && errno == EINTR);
    if (got > 0) {
        end_ += size_t(got);
        return;
    }
    at_end_ = true;
    if (got < 0) read_error_ = errno;
}

bool name_list::readable_now() const {
    pollfd more = {fd_, POLLIN, 0};
    return poll(&more, 1, 0) > 0;
}

void name_list::wait_for_more() const {
    if (!is_list_ || regular_ || at_end_) return;
    pollfd more = {fd_, POLLIN, 0};
    while (poll(&more, 1, -1) < 0 && errno == EINTR) {
    }
}

int name_list::writer_descriptor() const {
    return waiting_on_writer_ ? fd_ : -1;
}

void name_list::report_refused() const {
    unsigned long long position = released_ + 1;
    if (*store_.oldest() == '\0')
        error(0, 0, _("%s: %llu: invalid zero-length file name"), label_, position);
    else
        error(0, 0,
              _("%s: %llu: no file name `-' allowed when reading file names from standard input"),
              label_, position);
}

void name_list::release() {
    if (!is_list_) return;
    store_.drop();
    ++released_;
}

int name_list::finish() {
    if (!is_list_) return 0;
    if (failed_open_) return 1;
    int failed = 0;
    if (read_error_ != 0) {
        error(0, read_error_, "%s", label_);
        failed = 1;
    }
    if (!from_stdin_) {
        int closed = close(fd_);
        fd_ = -1;
        if (closed != 0 && failed == 0) {
            error(0, errno, "%s", label_);
            failed = 1;
        }
    }
    return failed;
}
