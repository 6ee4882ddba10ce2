// Handing out a checksum list's lines from the list buffer, and the rest of a list that
// standard input names.
#include "hashvet/list_reader.h"

#include <cerrno>

#include "hashvet/md5.h"

bool list_reader::next(char **line, size_t *len, bool end_is_final) {
    paused_ = false;
    // The line's start is taken anew on each turn, because fill() may move the held bytes.
    for (;;) {
        *line = buffer_.held();
        if (char *newline = buffer_.find(delimiter_)) {
            *len = size_t(newline + 1 - *line);
            buffer_.consume(*len);
            return true;
        }
        // Tested before ended(), which is also true once exhausted: otherwise the part of a line
        // that did fit would be handed out as the last line.
        if (exhausted_) return false;
        if (ended()) {
            *len = buffer_.held_size();
            if (*len == 0) return false;
            (*line)[*len] = '\0';
            buffer_.consume(*len);
            return true;
        }
        // Set by fill() on the previous turn; an unfinished line stays held for a later call,
        // which clears the flag and reads on.
        if (paused_) return false;
        fill(end_is_final);
    }
}

bool list_reader::line_at_hand() {
    return ended() || buffer_.find(delimiter_) || buffer_.readable_now();
}

int list_reader::digest_rest(unsigned char *digest) {
    md5_accumulator acc;
    md5_acc_reset(&acc);
    for (;;) {
        // Bytes read beyond the last line handed out come first, before any further read.
        if (buffer_.held_size() > 0) md5_acc_feed(buffer_.held(), buffer_.held_size(), &acc);
        buffer_.consume(buffer_.held_size());
        if (ended()) break;
        fill();
    }
    if (failed_) {
        // The failure may date from an earlier next(), so errno is restored from the copy fill()
        // kept.
        errno = error_number_;
        return 1;
    }
    md5_acc_finish(&acc, digest);
    return 0;
}

// One read; an end that is not `end_is_final` only pauses the reading.
void list_reader::fill(bool end_is_final) {
    switch (buffer_.fill()) {
    case list_buffer::filled::data:
        break;
    case list_buffer::filled::end:
        at_end_ = end_is_final;
        paused_ = !end_is_final;
        break;
    case list_buffer::filled::failed:
        failed_ = true;
        error_number_ = errno;
        break;
    case list_buffer::filled::no_memory:
        exhausted_ = true;
        break;
    }
}
