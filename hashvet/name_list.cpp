// The digest mode's names: the operands as they stand, or a list of zero-ended names read
// from its descriptor in large pieces, whose entries wait in a ring of bytes until their
// results are out.
#include "hashvet/name_list.h"

#include <algorithm>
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

// The first ring: a short list, or one name, takes no more. The bound is this doubled, so
// the rings in use at once, each outgrown one living on until its entries are out, hold less
// than twice the bound together.
constexpr size_t first_ring_size = 48 << 10;
static_assert(ring_size % first_ring_size == 0 &&
              ((ring_size / first_ring_size) & (ring_size / first_ring_size - 1)) == 0);

// The size of the ring after one of `size` bytes, for an entry of `need` bytes at least.
constexpr size_t next_ring_size(size_t size, size_t need) {
    size_t next = size == 0 ? first_ring_size : size * 2;
    while (next < need) next *= 2;
    return std::min(next, ring_size);
}

// How many rings can be in use at once: every size from the first to the bound.
constexpr size_t rings_needed() {
    size_t count = 1;
    for (size_t size = first_ring_size; size < ring_size; size = next_ring_size(size, 0)) ++count;
    return count;
}

// What one read asks of the list; the buffer grows beyond it only for a longer name.
constexpr size_t read_size = 64 << 10;

} // namespace

char *name_list::ring::take(size_t size) {
    if (count == 0) {
        head = tail = 0;
        wrapped = false;
    }
    if (!wrapped && this->size - tail < size) {
        // On to the ring's start, which the oldest entries leave free as they go.
        wrap = tail;
        wrapped = true;
        tail = 0;
    }
    if (wrapped && head - tail < size) return nullptr;
    char *room = bytes + tail;
    tail += size;
    ++count;
    return room;
}

void name_list::ring::drop() {
    --count;
    head += strlen(bytes + head) + 1;
    if (wrapped && head == wrap) {
        head = 0;
        wrapped = false;
    }
}

name_list::store::~store() {
    for (size_t k = 0; k < ring_count; ++k) free(rings[k].bytes);
    free(alone);
}

char *name_list::store::take(size_t size) {
    static_assert(sizeof rings / sizeof *rings >= rings_needed());
    if (alone) return nullptr;
    if (size > ring_size) {
        // Too long for any ring: it waits by itself, once everything before it is out.
        if (count > 0) return nullptr;
        alone = static_cast<char *>(alloc_or_die(size));
        count = 1;
        return alone;
    }
    char *room = ring_count > 0 ? rings[ring_count - 1].take(size) : nullptr;
    if (!room) {
        size_t last = ring_count > 0 ? rings[ring_count - 1].size : 0;
        if (last == ring_size) return nullptr;
        // An empty ring too small for the entry makes way at once.
        if (ring_count > 0 && rings[ring_count - 1].count == 0) free(rings[--ring_count].bytes);
        ring &grown = rings[ring_count++];
        grown = ring{};
        grown.size = next_ring_size(last, size);
        grown.bytes = static_cast<char *>(alloc_or_die(grown.size));
        room = grown.take(size);
    }
    ++count;
    return room;
}

const char *name_list::store::oldest() const {
    return alone ? alone : rings[0].bytes + rings[0].head;
}

void name_list::store::drop() {
    --count;
    if (alone) {
        free(alone);
        alone = nullptr;
        return;
    }
    rings[0].drop();
    if (rings[0].count == 0 && ring_count > 1) {
        // Outgrown and empty; the newest ring stays for the entries to come.
        free(rings[0].bytes);
        std::move(rings + 1, rings + ring_count, rings);
        --ring_count;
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
    struct stat st, in;
    bool known = fstat(fd_, &st) == 0;
    regular_ = known && S_ISREG(st.st_mode);
    // A list that is standard input under another name (/dev/stdin, /proc/self/fd/0, or the
    // same file or pipe) is read by its entries' own "-" as much as by "-" itself.
    names_stdin_ = from_stdin_ || (known && fstat(STDIN_FILENO, &in) == 0 &&
                                   in.st_dev == st.st_dev && in.st_ino == st.st_ino);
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
            if (end_met_ && store_.count > 0) return step::later;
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
        bool refused = length == 0 || (names_stdin_ && strcmp(kept, "-") == 0);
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
    end_met_ = got == 0 && regular_ && store_.count > 0;
    if (got > 0) {
        end_ += size_t(got);
        return;
    }
    if (end_met_) return;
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
