// The check mode: the list reader, the verification of each listed file and the summary.
#include "hashvet/check.h"

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <error.h>
#include <poll.h>
#include <sys/stat.h>

#include "hashvet/digest.h"
#include "hashvet/md5.h"
#include "hashvet/progress.h"
#include "libsupport/alloc.h"
#include "libsupport/closeout.h"
#include "libsupport/i18n.h"

namespace {

constexpr char hex_digit_chars[] = "0123456789abcdef";

// The list's name in messages, and what its lines came to.
struct list_state {
    const char *list_label;
    unsigned long line_number = 0; // comment lines included; the first line is 1
    int lines_accepted = 0;
    int files_unreadable = 0;
    int digests_mismatched = 0;
};

// A list line waiting in the window for its turn: an accepted line's name, digest text and
// mark, copied out of the line buffer that the next line reuses, or the number of a
// malformed line to warn about.
struct listed_line {
    char *name;
    size_t name_room;
    char digest_text[33];
    bool binary;
    bool malformed;
    unsigned long line_number;
    int64_t list_end; // where in the list the line ends
};

// Everything that one run over a list uses.
struct list_run {
    const run_settings &settings;
    const input_access &access;
    bool *stdin_was_read;
    list_state state;
    input_window window;
    listed_line *lines; // a ring as large as the window, in the window's order
    size_t first = 0;   // the ring position of the oldest line in the window
    size_t count = 0;
    int64_t list_read = 0; // bytes of the list read so far

    list_run(const run_settings &s, const input_access &a, bool *read)
        : settings(s), access(a), stdin_was_read(read), window(s.workers, a) {
        lines = static_cast<listed_line *>(calloc_or_die(window.capacity(), sizeof *lines));
    }
    ~list_run() {
        for (size_t k = 0; k < window.capacity(); ++k) free(lines[k].name);
        free(lines);
    }
    list_run(const list_run &) = delete;
    list_run &operator=(const list_run &) = delete;

    listed_line &push() {
        listed_line &l = lines[(first + count++) % window.capacity()];
        l.list_end = list_read;
        return l;
    }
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

// Each result line is flushed at once, so that it appears in order with the diagnostics
// of unreadable files on standard error.
void verify_listed_file(const listed_line &line, const input_result &r, list_run &run) {
    unsigned char digest[md5_digest_size];
    list_state &state = run.state;
    bool quiet = run.settings.quiet_check;
    ++state.lines_accepted;
    if (digest_result(r, line.binary, run.access, digest, run.stdin_was_read) != 0) {
        ++state.files_unreadable;
        if (!quiet) {
            progress_output_hold hold;
            printf(_("%s: FAILED open or read\n"), line.name);
            flush_stdout();
        }
        return;
    }
    bool matched = digest_text_matches(line.digest_text, digest);
    if (!matched) ++state.digests_mismatched;
    if (!quiet) {
        progress_output_hold hold;
        printf("%s: %s\n", line.name, matched ? _("OK") : _("FAILED"));
        flush_stdout();
    }
}

// One line as getdelim read it: `len` bytes, a newline perhaps among them at the end. An
// accepted line, or a malformed one to warn about, joins the window; returns true for a
// listed name "-", whose reading of standard input must come before any further line.
bool queue_line(char *line, size_t len, list_run &run) {
    // Only the very first byte makes a comment.
    if (line[0] == '#') return false;
    if (line[len - 1] == '\n') line[--len] = '\0';
    char *digest_text, *name;
    bool binary;
    if (parse_checksum_line(line, len, &digest_text, &binary, &name) != 0 ||
        !is_hex_string(digest_text)) {
        if (!run.settings.warn_malformed) return false;
        listed_line &l = run.push();
        l.malformed = true;
        l.line_number = run.state.line_number;
        run.window.push(nullptr);
        return false;
    }
    listed_line &l = run.push();
    size_t size = strlen(name) + 1;
    if (l.name_room < size) {
        l.name = static_cast<char *>(realloc_or_die(l.name, size));
        l.name_room = size;
    }
    memcpy(l.name, name, size);
    // All 32 bytes, a zero byte among them too, so that the comparison meets it.
    memcpy(l.digest_text, digest_text, 32);
    l.digest_text[32] = '\0';
    l.binary = binary;
    l.malformed = false;
    run.window.push(l.name);
    return strcmp(l.name, "-") == 0;
}

// Reports the oldest line in the window at its turn; returns true when it named "-".
bool report_oldest(list_run &run) {
    input_result r = run.window.pop();
    const listed_line &l = run.lines[run.first];
    run.first = (run.first + 1) % run.window.capacity();
    --run.count;
    if (l.malformed) {
        error(0, 0, _("%s: %lu: improperly formatted MD5 checksum line"), run.state.list_label,
              l.line_number);
        progress_input_done(l.list_end, 0);
        return false;
    }
    verify_listed_file(l, r, run);
    progress_input_done(l.list_end);
    return strcmp(l.name, "-") == 0;
}

void print_summary(const list_state &state) {
    if (state.files_unreadable > 0)
        error(0, 0, _("WARNING: %d of %d listed %s could not be read\n"), state.files_unreadable,
              state.lines_accepted, state.lines_accepted == 1 ? _("file") : _("files"));
    if (state.digests_mismatched > 0) {
        int computed = state.lines_accepted - state.files_unreadable;
        error(0, 0, _("WARNING: %d of %d computed %s did NOT match"), state.digests_mismatched,
              computed, computed == 1 ? _("checksum") : _("checksums"));
    }
}

// Whether the next line of a list that is not a regular file can be read without waiting: its
// buffer holds a whole line, or its descriptor has more. Whoever feeds a pipe may wait for the
// results of the lines it wrote before it writes the next. The C library (glibc) offers no
// call that tells what its stream holds, so its stream's own read pointers are read.
bool line_at_hand(FILE *list) {
    const char *held = list->_IO_read_ptr;
    if (held < list->_IO_read_end && memchr(held, '\n', size_t(list->_IO_read_end - held)))
        return true;
    pollfd more = {fileno(list), POLLIN, 0};
    return poll(&more, 1, 0) > 0;
}

// Reads the list's lines and reports them in order; the lines read ahead wait in the window
// while their files are read. Ends at the end of the list or its first failed read.
void read_list(FILE *list, list_run &run) {
    struct stat st;
    bool regular = fstat(fileno(list), &st) == 0 && S_ISREG(st.st_mode);
    if (regular) progress_set_list_size(st.st_size);
    char *line = nullptr;
    size_t line_size = 0;
    bool more = true;
    bool after_stdin = false; // a line naming "-" waits in the window
    while (more || run.window.outstanding() > 0) {
        while (more && !after_stdin && run.window.has_room() &&
               (regular || run.window.outstanding() == 0 || line_at_hand(list))) {
            ssize_t len = getdelim(&line, &line_size, '\n', list);
            ++run.state.line_number;
            if (len <= 0) {
                more = false;
                break;
            }
            run.list_read += len;
            after_stdin = queue_line(line, size_t(len), run);
            // A name "-" in a list read from standard input may read the rest of it; the
            // list's state counts once that name has been read.
            if (!after_stdin && (feof(list) || ferror(list))) more = false;
        }
        if (run.window.outstanding() == 0) continue;
        if (report_oldest(run)) {
            after_stdin = false;
            if (feof(list) || ferror(list)) more = false;
        }
    }
    free(line);
}

} // namespace

int check_list_file(const char *name, const run_settings &settings, bool *stdin_was_read,
                    const input_access &access) {
    bool is_stdin = strcmp(name, "-") == 0;
    FILE *list = stdin;
    const char *list_label = name;
    if (is_stdin) {
        *stdin_was_read = true;
        list_label = _("standard input");
    } else {
        list = fopen64(name, "r");
        if (!list) {
            error(0, errno, "%s", name);
            return 1;
        }
    }

    list_state state;
    {
        list_run run(settings, access, stdin_was_read);
        run.state.list_label = list_label;
        read_list(list, run);
        state = run.state;
    }
    // getdelim fails without setting either indicator only when the line buffer cannot
    // grow; what is left of the list would otherwise pass for its end.
    if (!feof(list) && !ferror(list)) out_of_memory();

    if (ferror(list)) {
        error(0, 0, _("%s: read error"), state.list_label);
        if (!is_stdin) fclose(list);
        return 1;
    }
    if (!is_stdin && fclose(list) != 0) {
        error(0, errno, "%s", state.list_label);
        return 1;
    }
    if (state.lines_accepted == 0) {
        error(0, 0, _("%s: no properly formatted MD5 checksum lines found"), state.list_label);
        return 1;
    }
    if (!settings.quiet_check) print_summary(state);
    return state.files_unreadable == 0 && state.digests_mismatched == 0 ? 0 : 1;
}

int parse_checksum_line(char *line, size_t len, char **digest_text, bool *binary, char **name) {
    // A zero byte would end the digest text or the name early: the file checked would not be
    // the one that the line names.
    if (memchr(line, '\0', len)) return 1;
    size_t i = 0;
    while (i < len && (line[i] == ' ' || line[i] == '\t')) ++i;
    // 32 digits, the separator, the mark and at least one byte of name; one more for the
    // escape mark.
    bool escaped = i < len && line[i] == '\\';
    if (len - i < (escaped ? 36u : 35u)) return 1;
    if (escaped) ++i;
    char *text = line + i;
    i += 32;
    if (line[i] != ' ' && line[i] != '\t') return 1;
    line[i++] = '\0';
    if (line[i] != '*' && line[i] != ' ') return 1;
    bool binary_mark = line[i++] == '*';
    char *start = line + i;
    if (escaped) {
        char *out = start;
        while (i < len) {
            char byte = line[i++];
            if (byte != '\\') {
                *out++ = byte;
                continue;
            }
            if (i == len) return 1;
            byte = line[i++];
            if (byte == 'n')
                *out++ = '\n';
            else if (byte == '\\')
                *out++ = '\\';
            else
                return 1;
        }
        *out = '\0';
    }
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
