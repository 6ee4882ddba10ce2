// The lines of a checksum list as read from its descriptor, handed out one at a time, each
// ending at the delimiter (a newline, or a zero byte with -z). The reader knows what it holds,
// so that it can tell whether a further line is at hand, and so that a name "-" in a list read
// from standard input digests exactly what the list has not yet used.
#pragma once

#include <cstddef>

#include "hashvet/list_buffer.h"

class list_reader {
  public:
    // Reads `fd`, which stays open.
    list_reader(int fd, char delimiter) : buffer_(fd), delimiter_(delimiter) {}

    // The next line and its delimiter (the last line may lack one) at `*line`, `*len` bytes, with
    // a writable byte after them; valid until the next call. False at the end of the list,
    // after a failed read (the bytes read before it still make a last line) or when a line
    // does not fit in memory. Without `end_is_final` (lines handed out still wait for their
    // results) an end that a read meets is not yet the list's: false with paused() set, and
    // a later call reads again.
    bool next(char **line, size_t *len, bool end_is_final = true);
    // The last next() met an end that was not yet final.
    bool paused() const { return paused_; }
    // Whether the next call of next() returns without waiting for the list's writer.
    bool line_at_hand();

    bool ended() const { return at_end_ || failed_ || exhausted_; }
    bool failed() const { return failed_; }
    // A line did not fit in memory: what is left of the list is not its end.
    bool exhausted() const { return exhausted_; }

    // The digest of everything that the list holds after the lines handed out: 0, or 1 after a
    // failed read, with errno set and the list failed. Never runs out of memory.
    int digest_rest(unsigned char *digest);

  private:
    list_buffer buffer_;
    char delimiter_;
    bool at_end_ = false, failed_ = false, exhausted_ = false;
    bool paused_ = false;
    int error_number_ = 0;

    void fill(bool end_is_final = true);
};
