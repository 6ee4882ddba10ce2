// The refill of a list read from its descriptor: move what is left to the front, grow when
// full, read once.
#include "hashvet/list_buffer.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <poll.h>
#include <unistd.h>

namespace {

// What the first read asks of the list; the buffer grows beyond it only for a longer entry.
constexpr size_t first_size = 64 << 10;

} // namespace

list_buffer::~list_buffer() {
    free(bytes_);
}

list_buffer::filled list_buffer::fill() {
    if (start_ > 0) {
        memmove(bytes_, bytes_ + start_, end_ - start_);
        end_ -= start_;
        start_ = 0;
    }
    if (size_ - end_ < 2) {
        size_t bigger = std::max(first_size, size_ * 2);
        void *grown = realloc(bytes_, bigger);
        if (!grown) return filled::no_memory;
        bytes_ = static_cast<char *>(grown);
        size_ = bigger;
    }
    ssize_t got;
    do got = read(fd_, bytes_ + end_, size_ - end_ - 1);
    while (got < 0 && errno == EINTR);
    if (got < 0) return filled::failed;
    if (got == 0) return filled::end;
    end_ += size_t(got);
    return filled::data;
}

char *list_buffer::find(char delimiter) {
    char *from = held() + searched_;
    size_t left = held_size() - searched_;
    if (left == 0) return nullptr;
    auto *found = static_cast<char *>(memchr(from, delimiter, left));
    if (!found) searched_ = held_size();
    return found;
}

void list_buffer::consume(size_t size) {
    start_ += size;
    searched_ = 0;
}

bool list_buffer::readable_now() const {
    pollfd more = {fd_, POLLIN, 0};
    return poll(&more, 1, 0) > 0;
}

void list_buffer::wait_readable() const {
    pollfd more = {fd_, POLLIN, 0};
    while (poll(&more, 1, -1) < 0 && errno == EINTR) {
    }
}
