// The digest mode's names: the operands as they stand, or a list of zero-ended names read
// from its descriptor in large pieces, whose entries wait in the bounded store until their
// results are out.
#include "hashvet/name_list.h"

#include <cerrno>
#include <cstring>
#include <error.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "libsupport/alloc.h"
#include "libsupport/i18n.h"

name_list::name_list(std::span<char *const> operands) : operands_(operands) {}

namespace {

// The list's descriptor: standard input for "-", else the file opened; -1 after reporting a
// failed open.
int open_list(const char *list) {
    if (strcmp(list, "-") == 0) return STDIN_FILENO;
    int fd = open(list, O_RDONLY | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) error(0, errno, "%s", list);
    return fd;
}

} // namespace

name_list::name_list(const char *list, run_context &run)
    : is_list_(true), label_(list), fd_(open_list(list)), buffer_(fd_) {
    from_stdin_ = strcmp(list, "-") == 0;
    if (from_stdin_) {
        run.stdin_was_read = true;
        label_ = _("standard input");
    }
    if (fd_ < 0) {
        failed_open_ = at_end_ = true;
        return;
    }
    struct stat st, in;
    bool known = fstat(fd_, &st) == 0;
    regular_ = known && S_ISREG(st.st_mode);
    // A list that is standard input under another name (/dev/stdin, /proc/self/fd/0, or the
    // same file or pipe) is read by its entries' own "-" as much as by "-" itself.
    names_stdin_ = from_stdin_ || (known && fstat(STDIN_FILENO, &in) == 0 &&
                                   in.st_dev == st.st_dev && in.st_ino == st.st_ino);
}

name_list::~name_list() {
    if (!from_stdin_ && fd_ >= 0) close(fd_);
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
        const char *zero = buffer_.find('\0');
        size_t length;
        if (zero) {
            length = size_t(zero - buffer_.held());
        } else if (!at_end_) {
            if (end_met_ && store_.count() > 0) return step::later;
            if (!regular_ && !buffer_.readable_now()) {
                waiting_on_writer_ = true;
                return step::later;
            }
            fill();
            continue;
        } else if (read_error_ == 0 && buffer_.held_size() > 0) {
            length = buffer_.held_size();
        } else {
            // A piece of a name that a failed read cut short is no name.
            return step::end;
        }
        char *kept = static_cast<char *>(store_.take(length + 1));
        if (!kept) return step::later;
        memcpy(kept, buffer_.held(), length);
        kept[length] = '\0';
        buffer_.consume(zero ? length + 1 : length);
        bool refused = length == 0 || (names_stdin_ && strcmp(kept, "-") == 0);
        *name = refused ? nullptr : kept;
        return step::entry;
    }
}

void name_list::fill() {
    list_buffer::filled got = buffer_.fill();
    if (got == list_buffer::filled::no_memory) out_of_memory();
    end_met_ = got == list_buffer::filled::end && regular_ && store_.count() > 0;
    if (got == list_buffer::filled::data || end_met_) return;
    at_end_ = true;
    if (got == list_buffer::filled::failed) read_error_ = errno;
}

void name_list::wait_for_more() const {
    if (!is_list_ || regular_ || at_end_) return;
    buffer_.wait_readable();
}

int name_list::writer_descriptor() const {
    return waiting_on_writer_ ? fd_ : -1;
}

void name_list::report_refused() const {
    unsigned long long position = released_ + 1;
    if (*static_cast<const char *>(store_.oldest()) == '\0')
        error(0, 0, _("%s: %llu: invalid zero-length file name"), label_, position);
    else
        error(0, 0,
              _("%s: %llu: no file name `-' allowed when reading file names from standard input"),
              label_, position);
}

void name_list::release() {
    if (!is_list_) return;
    store_.drop(strlen(static_cast<const char *>(store_.oldest())) + 1);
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
