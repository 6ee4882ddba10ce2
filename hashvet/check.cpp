// The check mode: the list reader, the verification of each listed file and the summary.
#include "hashvet/check.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <error.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include "hashvet/digest.h"
#include "hashvet/md5.h"
#include "hashvet/progress.h"
#include "hashvet/window.h"
#include "libsupport/alloc.h"
#include "libsupport/closeout.h"
#include "libsupport/i18n.h"

namespace {

constexpr char hex_digit_chars[] = "0123456789abcdef";

// The byte that ends the list's lines and the result lines.
char line_end(const run_settings &settings) {
    return settings.zero_terminated ? '\0' : '\n';
}

// The list's name in messages, and what its lines came to.
struct list_state {
    const char *list_label;
    unsigned long line_number = 0; // comment lines included; the first line is 1
    int lines_accepted = 0;
    int files_missing = 0; // with --ignore-missing: accepted lines whose file does not exist
    int files_unreadable = 0;
    int digests_mismatched = 0;
    int lines_malformed = 0;
};

// The list's bytes as read from its descriptor, handed out line by line, each ending at the
// delimiter (a newline, or a zero byte with -z). It knows what it holds, so that it can tell
// whether a further line is at hand, and so that a name "-" in a list read from standard input
// digests exactly what the list has not yet used.
class list_reader {
  public:
    list_reader(int fd, char delimiter) : fd_(fd), delimiter_(delimiter) {}
    ~list_reader() { free(bytes_); }
    list_reader(const list_reader &) = delete;
    list_reader &operator=(const list_reader &) = delete;

    // The next line and its delimiter (the last line may lack one) at `*line`, `*len` bytes, with
    // a writable byte after them; valid until the next call. False at the end of the list,
    // after a failed read (the bytes read before it still make a last line) or when a line
    // does not fit in memory. Without `end_is_final` (lines handed out still wait for their
    // results) an end that a read meets is not yet the list's: false with paused() set, and
    // a later call reads again.
    bool next(char **line, size_t *len, bool end_is_final = true) {
        paused_ = false;
        for (;;) {
            char *from = bytes_ + start_;
            if (char *newline = held_newline()) {
                *line = from;
                *len = size_t(newline + 1 - from);
                start_ += *len;
                return true;
            }
            if (exhausted_) return false;
            if (ended()) {
                if (start_ == end_) return false;
                *line = from;
                *len = end_ - start_;
                from[*len] = '\0';
                start_ = end_;
                return true;
            }
            if (paused_) return false;
            fill(end_is_final);
        }
    }

    // The last next() met an end that was not yet final.
    bool paused() const { return paused_; }

    // Whether the next call of next() returns without waiting for the list's writer.
    bool line_at_hand() const {
        if (ended() || held_newline()) return true;
        pollfd more = {fd_, POLLIN, 0};
        return poll(&more, 1, 0) > 0;
    }

    bool ended() const { return at_end_ || failed_ || exhausted_; }
    bool failed() const { return failed_; }
    // A line did not fit in memory: what is left of the list is not its end.
    bool exhausted() const { return exhausted_; }

    // The digest of everything that the list holds after the lines handed out: 0, or 1 after a
    // failed read, with errno set and the list failed. Never runs out of memory.
    int digest_rest(unsigned char *digest) {
        md5_accumulator acc;
        md5_acc_reset(&acc);
        while (!ended()) {
            if (start_ < end_) md5_acc_feed(bytes_ + start_, end_ - start_, &acc);
            start_ = end_ = 0;
            fill();
        }
        if (failed_) {
            errno = error_number_;
            return 1;
        }
        if (start_ < end_) md5_acc_feed(bytes_ + start_, end_ - start_, &acc);
        start_ = end_;
        md5_acc_finish(&acc, digest);
        return 0;
    }

  private:
    int fd_;
    char delimiter_;
    char *bytes_ = nullptr;
    size_t size_ = 0, start_ = 0, end_ = 0; // what is held lies in [start_, end_)
    bool at_end_ = false, failed_ = false, exhausted_ = false;
    bool paused_ = false;
    int error_number_ = 0;

    char *held_newline() const {
        if (start_ == end_) return nullptr;
        return static_cast<char *>(memchr(bytes_ + start_, delimiter_, end_ - start_));
    }

    // Reads what the descriptor has, making room first; one byte is always kept spare. An end
    // that is not `end_is_final` only pauses the reading.
    void fill(bool end_is_final = true) {
        if (start_ > 0) {
            memmove(bytes_, bytes_ + start_, end_ - start_);
            end_ -= start_;
            start_ = 0;
        }
        if (size_ - end_ < 2) {
            size_t bigger = std::max<size_t>(64 * 1024, size_ * 2);
            void *grown = realloc(bytes_, bigger);
            if (!grown) {
                exhausted_ = true;
                return;
            }
            bytes_ = static_cast<char *>(grown);
            size_ = bigger;
        }
        ssize_t got;
        do got = read(fd_, bytes_ + end_, size_ - end_ - 1);
        while (got < 0 && errno == EINTR);
        if (got > 0) {
            end_ += size_t(got);
        } else if (got == 0) {
            at_end_ = end_is_final;
            paused_ = !end_is_final;
        } else {
            failed_ = true;
            error_number_ = errno;
        }
    }
};

// A list line waiting in the window for its turn: an accepted line's digest text and mark, and
// its name behind it, copied out of the reader; or the number of a malformed line to warn
// about.
struct listed_line {
    size_t bytes; // the line's whole room in the store
    unsigned long line_number;
    int64_t list_end;     // where in the list the line ends
    char digest_text[32]; // as listed, unterminated
    bool binary;
    bool malformed;

    char *name() { return reinterpret_cast<char *>(this + 1); }
};

// The lines in the window, oldest first, in blocks that are used front to back and given back
// once every line in them has been reported. Its bytes are bounded, so that long names make the
// window hold fewer lines rather than more memory; a line longer than a block gets a block of
// its own.
class line_store {
  public:
    line_store() = default;
    ~line_store() {
        for (unsigned k = 0; k < count_; ++k) free(at(k).bytes);
    }
    line_store(const line_store &) = delete;
    line_store &operator=(const line_store &) = delete;

    // Room for a line with a name of `name_size` bytes (its terminator included), or null when
    // the store is full: the oldest line must be reported first. An empty store always makes
    // room, or ends the program through out_of_memory.
    listed_line *add(size_t name_size) {
        size_t need = (sizeof(listed_line) + name_size + alignof(listed_line) - 1) /
                      alignof(listed_line) * alignof(listed_line);
        if (count_ > 0 && at(count_ - 1).size - at(count_ - 1).end >= need)
            return place(at(count_ - 1), need);
        size_t size = std::max(block_size, need);
        if (count_ > 0 && (count_ == std::size(blocks_) || held_ + size > most_bytes))
            return nullptr;
        void *bytes = count_ > 0 ? malloc(size) : alloc_or_die(size);
        if (!bytes) return nullptr;
        block &b = at(count_++);
        b = {static_cast<char *>(bytes), size, 0, 0};
        held_ += size;
        return place(b, need);
    }

    listed_line &oldest() { return *reinterpret_cast<listed_line *>(at(0).bytes + at(0).begin); }

    void drop_oldest() {
        block &b = at(0);
        b.begin += oldest().bytes;
        if (b.begin < b.end) return;
        if (count_ == 1) {
            b.begin = b.end = 0;
            return;
        }
        held_ -= b.size;
        free(b.bytes);
        first_ = (first_ + 1) % std::size(blocks_);
        --count_;
    }

  private:
    static constexpr size_t block_size = 256 * 1024;
    static constexpr size_t most_bytes = size_t(12) << 20;

    struct block {
        char *bytes;
        size_t size, begin, end; // lines lie in [begin, end)
    };
    block blocks_[most_bytes / block_size];
    unsigned first_ = 0, count_ = 0;
    size_t held_ = 0;

    block &at(unsigned k) { return blocks_[(first_ + k) % std::size(blocks_)]; }

    static listed_line *place(block &b, size_t need) {
        auto *line = reinterpret_cast<listed_line *>(b.bytes + b.end);
        b.end += need;
        line->bytes = need;
        return line;
    }
};

// Everything that one run over a list uses.
struct list_run {
    const run_settings &settings;
    const input_access &access;
    bool *stdin_was_read;
    list_reader &reader;
    bool list_is_stdin;
    list_state state;
    input_window window;
    line_store lines;
    int64_t list_read = 0; // bytes of the list handed over so far

    list_run(const run_settings &s, const input_access &a, bool *read, list_reader &r,
             bool is_stdin)
        : settings(s), access(a), stdin_was_read(read), reader(r), list_is_stdin(is_stdin),
          window(s.workers, a) {}
};

// Whether the 32 characters at `text`, of either case, spell `digest`. A zero byte among
// them (which the hexadecimal test let through) differs from every digit.
bool digest_text_matches(const char *text, const unsigned char *digest) {
    for (size_t k = 0; k < md5_digest_size; ++k) {
        if (tolower(static_cast<unsigned char>(text[2 * k])) != hex_digit_chars[digest[k] >> 4])
            return false;
        if (tolower(static_cast<unsigned char>(text[2 * k + 1])) != hex_digit_chars[digest[k] & 15])
            return false;
    }
    return true;
}

// The digest of a listed file at its turn: 0, 1 after a report, or with --ignore-missing
// input_missing for a file that its open found not to exist. Standard input named in a list
// that is standard input is the rest of the list, read from what the reader holds on.
int digest_listed(listed_line &line, const input_result &r, list_run &run, unsigned char *digest) {
    if (!run.list_is_stdin || strcmp(line.name(), "-") != 0 || r.outcome != input_outcome::at_turn)
        return digest_result(r, line.binary, run.access, digest, run.stdin_was_read,
                             run.settings.ignore_missing);
    if (run.reader.digest_rest(digest) == 0) return 0;
    error(0, errno, "%s", line.name());
    return 1;
}

// Each result line is flushed at once, so that it appears in order with the diagnostics
// of unreadable files on standard error.
void verify_listed_file(listed_line &line, const input_result &r, list_run &run) {
    unsigned char digest[md5_digest_size];
    list_state &state = run.state;
    const run_settings &settings = run.settings;
    char end = line_end(settings);
    ++state.lines_accepted;
    int status = digest_listed(line, r, run, digest);
    if (status == input_missing) {
        ++state.files_missing;
        return;
    }
    if (status != 0) {
        ++state.files_unreadable;
        if (!settings.quiet_check) {
            progress_output_hold hold;
            printf(_("%s: FAILED open or read"), line.name());
            putchar(end);
            flush_stdout();
        }
        return;
    }
    bool matched = digest_text_matches(line.digest_text, digest);
    if (!matched) ++state.digests_mismatched;
    if (!settings.quiet_check && !(matched && settings.quiet_ok)) {
        progress_output_hold hold;
        printf("%s: %s%c", line.name(), matched ? _("OK") : _("FAILED"), end);
        flush_stdout();
    }
}

// Reports the oldest line in the window at its turn; returns true when it named "-".
bool report_oldest(list_run &run) {
    input_result r = run.window.pop();
    listed_line &l = run.lines.oldest();
    bool named_stdin = false;
    if (l.malformed) {
        error(0, 0, _("%s: %lu: improperly formatted MD5 checksum line"), run.state.list_label,
              l.line_number);
        progress_input_done(l.list_end, 0);
    } else {
        verify_listed_file(l, r, run);
        progress_input_done(l.list_end);
        named_stdin = strcmp(l.name(), "-") == 0;
    }
    run.lines.drop_oldest();
    return named_stdin;
}

// Room in the store for a line with a name of `name_size` bytes: older lines are reported
// first when it is full. None of them names "-": no line is read after such a line until it
// has been reported.
listed_line &room_for(size_t name_size, list_run &run) {
    listed_line *l;
    while (!(l = run.lines.add(name_size))) report_oldest(run);
    return *l;
}

// One line as the reader handed it over: `len` bytes, a newline perhaps among them at the end.
// An accepted line, or a malformed one to warn about, joins the window. Returns true for a
// listed name "-", whose reading of standard input must come before any further line.
bool queue_line(char *line, size_t len, list_run &run) {
    // Only the very first byte makes a comment.
    if (line[0] == '#') return false;
    if (line[len - 1] == line_end(run.settings)) line[--len] = '\0';
    char *digest_text, *name;
    bool binary;
    if (parse_checksum_line(line, len, &digest_text, &binary, &name) != 0 ||
        !is_hex_string(digest_text)) {
        ++run.state.lines_malformed;
        if (!run.settings.warn_malformed) return false;
        listed_line &l = room_for(0, run);
        l.malformed = true;
        l.line_number = run.state.line_number;
        l.list_end = run.list_read;
        run.window.push(nullptr);
        return false;
    }
    size_t size = strlen(name) + 1;
    listed_line &l = room_for(size, run);
    memcpy(l.name(), name, size);
    // All 32 bytes, a zero byte among them too, so that the comparison meets it.
    memcpy(l.digest_text, digest_text, 32);
    l.binary = binary;
    l.malformed = false;
    l.list_end = run.list_read;
    run.window.push(l.name());
    return strcmp(l.name(), "-") == 0;
}

void print_summary(const list_state &state) {
    // Files passed over as missing were never looked for.
    int listed = state.lines_accepted - state.files_missing;
    if (state.files_unreadable > 0)
        error(0, 0, _("WARNING: %d of %d listed %s could not be read\n"), state.files_unreadable,
              listed, listed == 1 ? _("file") : _("files"));
    if (state.digests_mismatched > 0) {
        int computed = listed - state.files_unreadable;
        error(0, 0, _("WARNING: %d of %d computed %s did NOT match"), state.digests_mismatched,
              computed, computed == 1 ? _("checksum") : _("checksums"));
    }
}

// Reads the list's lines and reports them in order; the lines read ahead wait in the window
// while their files are read. A list that is not a regular file is read ahead only as far as
// its lines are at hand: whoever feeds a pipe may wait for the results of the lines it wrote
// before it writes the next. Ends at the end of the list or its first failed read.
void read_list(int fd, list_run &run) {
    struct stat st;
    bool regular = fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
    if (regular) progress_set_list_size(st.st_size);
    list_reader &reader = run.reader;
    bool more = true;
    bool after_stdin = false; // a line naming "-" waits in the window
    // A regular list met its end while lines wait in the window: one list line at a time
    // would meet it only once they were all reported, so it is read again then.
    bool paused = false;
    while (more || run.window.outstanding() > 0) {
        while (more && !after_stdin && run.window.has_room() &&
               (!paused || run.window.outstanding() == 0) &&
               (regular || run.window.outstanding() == 0 || reader.line_at_hand())) {
            char *line;
            size_t len;
            ++run.state.line_number;
            bool waiting = run.window.outstanding() > 0;
            if (!reader.next(&line, &len, !regular || !waiting)) {
                --run.state.line_number;
                paused = reader.paused();
                if (paused)
                    run.window.expect_end();
                else
                    more = false;
                break;
            }
            paused = false;
            run.list_read += int64_t(len);
            after_stdin = queue_line(line, len, run);
            // A name "-" in a list read from standard input may read the rest of it; the
            // list's state counts once that name has been read.
            if (!after_stdin && reader.ended()) more = false;
        }
        if (!more) run.window.close_input();
        if (run.window.outstanding() == 0) continue;
        // Lines that come while the oldest result is awaited go into the window meanwhile.
        bool watch = !regular && more && !after_stdin && run.window.has_room();
        if (watch && !run.window.wait_oldest(fd)) continue;
        if (report_oldest(run)) {
            after_stdin = false;
            if (reader.ended()) more = false;
        }
    }
}

} // namespace

int check_list_file(const char *name, const run_settings &settings, bool *stdin_was_read,
                    const input_access &access) {
    bool is_stdin = strcmp(name, "-") == 0;
    int fd = STDIN_FILENO;
    const char *list_label = name;
    if (is_stdin) {
        *stdin_was_read = true;
        list_label = _("standard input");
    } else {
        fd = open(name, O_RDONLY);
        if (fd < 0) {
            error(0, errno, "%s", name);
            return 1;
        }
    }

    list_state state;
    bool failed, exhausted;
    {
        list_reader reader(fd, line_end(settings));
        list_run run(settings, access, stdin_was_read, reader, is_stdin);
        run.state.list_label = list_label;
        read_list(fd, run);
        state = run.state;
        failed = reader.failed();
        exhausted = reader.exhausted();
    }
    if (exhausted) out_of_memory();

    if (failed) {
        error(0, 0, _("%s: read error"), state.list_label);
        if (!is_stdin) close(fd);
        return 1;
    }
    if (!is_stdin && close(fd) != 0) {
        error(0, errno, "%s", state.list_label);
        return 1;
    }
    if (state.lines_accepted == 0) {
        error(0, 0, _("%s: no properly formatted MD5 checksum lines found"), state.list_label);
        return 1;
    }
    if (state.files_missing == state.lines_accepted) {
        error(0, 0, _("%s: no file was verified"), state.list_label);
        return 1;
    }
    if (!settings.quiet_check) print_summary(state);
    if (settings.strict && state.lines_malformed > 0) return 1;
    return state.files_unreadable == 0 && state.digests_mismatched == 0 ? 0 : 1;
}

namespace {

// Unescapes the name in [from, end) onto itself and terminates it: backslash and n stand for a
// newline, two backslashes for one. 1 for a backslash before any other byte or at the end.
int unescape_name(char *from, const char *end) {
    char *out = from;
    while (from < end) {
        char byte = *from++;
        if (byte != '\\') {
            *out++ = byte;
            continue;
        }
        if (from == end) return 1;
        byte = *from++;
        if (byte == 'n')
            *out++ = '\n';
        else if (byte == '\\')
            *out++ = '\\';
        else
            return 1;
    }
    *out = '\0';
    return 0;
}

constexpr char tag_head[] = "MD5 (";
constexpr size_t tag_head_size = sizeof tag_head - 1;
constexpr char tag_tail[] = ") = ";
constexpr size_t tag_tail_size = sizeof tag_tail - 1;

// The tagged form from position `i`, where "MD5 (" begins: the name runs to the last ") = ", and
// the 32 bytes after it end the line. The digest text is terminated by the line's own zero byte.
int parse_tagged_line(char *line, size_t len, size_t i, bool escaped, char **digest_text,
                      char **name) {
    // A list with two-byte line ends, as published for other systems: here the name has
    // ended before the digits, so a carriage return after them is the line's end, not a byte
    // of the name.
    if (line[len - 1] == '\r') line[--len] = '\0';
    // At least one byte of name.
    if (len - i < tag_head_size + 1 + tag_tail_size + 32) return 1;
    char *text = line + len - 32;
    char *tail = text - tag_tail_size;
    // A later ") = " would lie among the 32 bytes, which then cannot be hexadecimal digits.
    if (memcmp(tail, tag_tail, tag_tail_size) != 0) return 1;
    char *start = line + i + tag_head_size;
    if (escaped) {
        if (unescape_name(start, tail) != 0) return 1;
    } else {
        *tail = '\0';
    }
    *digest_text = text;
    *name = start;
    return 0;
}

} // namespace

int parse_checksum_line(char *line, size_t len, char **digest_text, bool *binary, char **name) {
    // A zero byte would end the digest text or the name early: the file checked would not be
    // the one that the line names.
    if (memchr(line, '\0', len)) return 1;
    size_t i = 0;
    while (i < len && (line[i] == ' ' || line[i] == '\t')) ++i;
    bool escaped = i < len && line[i] == '\\';
    if (escaped) ++i;
    if (len - i >= tag_head_size && memcmp(line + i, tag_head, tag_head_size) == 0) {
        if (parse_tagged_line(line, len, i, escaped, digest_text, name) != 0) return 1;
        // The tagged form has no mark.
        *binary = false;
        return 0;
    }
    // 32 digits, the separator, the mark and at least one byte of name.
    if (len - i < 35) return 1;
    char *text = line + i;
    i += 32;
    if (line[i] != ' ' && line[i] != '\t') return 1;
    line[i++] = '\0';
    if (line[i] != '*' && line[i] != ' ') return 1;
    bool binary_mark = line[i++] == '*';
    char *start = line + i;
    if (escaped && unescape_name(start, line + len) != 0) return 1;
    *digest_text = text;
    *binary = binary_mark;
    *name = start;
    return 0;
}

int is_hex_string(const char *text) {
    for (; *text; ++text)
        if (!isxdigit(static_cast<unsigned char>(*text))) return 0;
    return 1;
}
