// The check mode as the pump's source: the list's lines go into the window as they are read,
// each listed file is verified at its turn, and the summary closes the run.
#include "hashvet/check.h"

#include <cctype>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <error.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "hashvet/digest.h"
#include "hashvet/entry_store.h"
#include "hashvet/input_pump.h"
#include "hashvet/list_reader.h"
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
    return settings.style.zero ? '\0' : '\n';
}

// The list's name in messages, and what its lines came to.
struct list_state {
    const char *list_label;
    unsigned long line_number = 0; // comment lines included; the first line is 1
    int lines_accepted = 0;
    int lines_elsewhere = 0; // properly formatted lines that another shard verifies
    int files_missing = 0;   // with --ignore-missing: accepted lines whose file does not exist
    int files_unreadable = 0;
    int digests_mismatched = 0;
    int lines_malformed = 0;
};

// A list line waiting in the window for its turn: an accepted line's digest text, and its name
// behind it, copied out of the reader; or the number of a malformed line to warn about.
struct listed_line {
    size_t bytes; // the line's whole room in the store
    unsigned long line_number;
    int64_t list_end;     // where in the list the line ends
    char digest_text[32]; // as listed, unterminated
    bool malformed;

    char *name() { return reinterpret_cast<char *>(this + 1); }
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

// What a list that was read to its end came to: 0, or 1 after the report that tells why.
int list_verdict(const list_state &state, const run_settings &settings) {
    if (state.lines_accepted == 0 && state.lines_elsewhere == 0) {
        error(0, 0, _("%s: no properly formatted MD5 checksum lines found"), state.list_label);
        return 1;
    }
    // Nothing was there to verify in a shard that the list gave no line of its own.
    if (state.lines_accepted > 0 && state.files_missing == state.lines_accepted) {
        error(0, 0, _("%s: no file was verified"), state.list_label);
        return 1;
    }
    if (!settings.quiet_check) print_summary(state);
    if (settings.strict && state.lines_malformed > 0) return 1;
    return state.files_unreadable == 0 && state.digests_mismatched == 0 ? 0 : 1;
}

// A list line as parsed, before it has its room in the store: its digest text and name
// point into the reader's bytes.
struct parsed_line {
    const char *digest_text = nullptr;
    const char *name = nullptr;
    bool malformed = false;
};

// One run over a list, as the pump's source: its lines go into the window as they are read,
// and their results come back in list order. A list that is not a regular file is read ahead
// only as far as its lines are at hand: whoever feeds a pipe may wait for the results of the
// lines it wrote before it writes the next. Ends at the end of the list or its first failed
// read.
class list_run {
  public:
    list_run(run_context &run, int fd, bool is_stdin)
        : reader(fd, line_end(run.settings)), run_(run), settings_(run.settings), fd_(fd),
          list_is_stdin_(is_stdin) {
        struct stat st;
        regular_ = fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
        if (regular_) progress_set_list_size(st.st_size);
    }

    pump_step feed(input_window &window);
    bool end_met() const { return paused_; }
    int writer_descriptor() const { return waiting_on_writer_ ? fd_ : -1; }
    // Never called: the list is read, and waited on, only with nothing in the window.
    void wait_for_more() {}
    void take(const input_result &result);

    list_state state;
    list_reader reader;

  private:
    run_context &run_;
    const run_settings &settings_;
    int fd_;
    bool list_is_stdin_;
    bool regular_ = false;
    bool more_ = true;
    bool after_stdin_ = false; // a line naming "-" waits in the window
    // A regular list met its end while lines wait in the window: one list line at a time
    // would meet it only once they were all reported, so it is read again then.
    bool paused_ = false;
    bool waiting_on_writer_ = false; // the last feed() found no line at hand
    bool has_pending_ = false;       // `pending_` waits for room in the store
    parsed_line pending_;
    int64_t list_read_ = 0; // bytes of the list handed over so far
    entry_store lines_;

    parsed_line parse(char *line, size_t len);
    pump_step place(const parsed_line &line, input_window &window);
    int digest_listed(listed_line &line, const input_result &r, unsigned char *digest);
    void verify_listed_file(listed_line &line, const input_result &r);
};

pump_step list_run::feed(input_window &window) {
    waiting_on_writer_ = false;
    if (has_pending_) return place(pending_, window);
    if (!more_) return pump_step::end;
    if (after_stdin_) return pump_step::later;
    bool waiting = window.outstanding() > 0;
    if (paused_ && waiting) return pump_step::later;
    if (!regular_ && waiting && !reader.line_at_hand()) {
        waiting_on_writer_ = true;
        return pump_step::later;
    }
    char *line;
    size_t len;
    if (!reader.next(&line, &len, !regular_ || !waiting)) {
        paused_ = reader.paused();
        if (paused_) return pump_step::later;
        more_ = false;
        return pump_step::end;
    }
    paused_ = false;
    ++state.line_number;
    list_read_ += int64_t(len);
    // Only the very first byte makes a comment.
    if (line[0] != '#') {
        parsed_line parsed = parse(line, len);
        // Another shard's file is verified there; a malformed line has no name to tell its
        // shard by, so every shard treats it as a whole run would.
        if (!parsed.malformed && !shard_takes(settings_.shard, parsed.name))
            ++state.lines_elsewhere;
        else if (!parsed.malformed || settings_.warn_malformed)
            return place(parsed, window);
    }
    // A name "-" in a list read from standard input may read the rest of it; the list's state
    // counts once that name has been read.
    if (reader.ended()) more_ = false;
    return more_ ? pump_step::fed : pump_step::end;
}

// One line as the reader handed it over: `len` bytes, a newline perhaps among them at the end.
parsed_line list_run::parse(char *line, size_t len) {
    if (line[len - 1] == line_end(settings_)) line[--len] = '\0';
    char *digest_text, *name;
    bool marked; // the mark of the reading mode: both modes read the same bytes
    parsed_line parsed;
    if (parse_checksum_line(line, len, &digest_text, &marked, &name) != 0 ||
        !is_hex_string(digest_text)) {
        ++state.lines_malformed;
        parsed.malformed = true;
        return parsed;
    }
    parsed.digest_text = digest_text;
    parsed.name = name;
    return parsed;
}

// An accepted line, or a malformed one to warn about, joins the window, once the store has
// room for it; until then it waits as `pending_`, and no further line is read.
pump_step list_run::place(const parsed_line &line, input_window &window) {
    size_t size = line.malformed ? 0 : strlen(line.name) + 1;
    size_t need = (sizeof(listed_line) + size + alignof(listed_line) - 1) / alignof(listed_line) *
                  alignof(listed_line);
    auto *l = static_cast<listed_line *>(lines_.take(need));
    has_pending_ = !l;
    if (!l) {
        pending_ = line;
        return pump_step::later;
    }
    l->bytes = need;
    l->malformed = line.malformed;
    l->line_number = state.line_number;
    l->list_end = list_read_;
    if (line.malformed) {
        window.push(nullptr);
    } else {
        memcpy(l->name(), line.name, size);
        // All 32 bytes, a zero byte among them too, so that the comparison meets it.
        memcpy(l->digest_text, line.digest_text, 32);
        window.push(l->name());
        // Its reading of standard input must come before any further line.
        after_stdin_ = strcmp(l->name(), "-") == 0;
    }
    if (!after_stdin_ && reader.ended()) more_ = false;
    return more_ ? pump_step::fed : pump_step::end;
}

// The digest of a listed file at its turn: 0, 1 after a report, or with --ignore-missing
// input_missing for a file that its open found not to exist. Standard input named in a list
// that is standard input is the rest of the list, read from what the reader holds on.
int list_run::digest_listed(listed_line &line, const input_result &r, unsigned char *digest) {
    if (!list_is_stdin_ || strcmp(line.name(), "-") != 0 || r.outcome != input_outcome::at_turn)
        return digest_popped(r, run_, digest);
    if (reader.digest_rest(digest) == 0) return 0;
    error(0, errno, "%s", line.name());
    return 1;
}

// Each result line is flushed at once, so that it appears in order with the diagnostics
// of unreadable files on standard error.
void list_run::verify_listed_file(listed_line &line, const input_result &r) {
    unsigned char digest[md5_digest_size];
    char end = line_end(settings_);
    ++state.lines_accepted;
    int status = digest_listed(line, r, digest);
    if (status == input_missing) {
        ++state.files_missing;
        return;
    }
    if (status != 0) {
        ++state.files_unreadable;
        if (!settings_.quiet_check) {
            progress_output_hold hold;
            printf(_("%s: FAILED open or read"), line.name());
            putchar(end);
            flush_stdout();
        }
        return;
    }
    bool matched = digest_text_matches(line.digest_text, digest);
    if (!matched) ++state.digests_mismatched;
    if (!settings_.quiet_check && !(matched && settings_.quiet_ok)) {
        progress_output_hold hold;
        printf("%s: %s%c", line.name(), matched ? _("OK") : _("FAILED"), end);
        flush_stdout();
    }
}

// Reports the oldest line in the window at its turn.
void list_run::take(const input_result &result) {
    auto &l = *static_cast<listed_line *>(lines_.oldest());
    if (l.malformed) {
        error(0, 0, _("%s: %lu: improperly formatted MD5 checksum line"), state.list_label,
              l.line_number);
        progress_input_done(l.list_end, 0);
    } else {
        verify_listed_file(l, result);
        progress_input_done(l.list_end);
        if (strcmp(l.name(), "-") == 0) {
            after_stdin_ = false;
            if (reader.ended()) more_ = false;
        }
    }
    lines_.drop(l.bytes);
}

} // namespace

int check_list_file(const char *name, run_context &run) {
    bool is_stdin = strcmp(name, "-") == 0;
    int fd = STDIN_FILENO;
    const char *list_label = name;
    if (is_stdin) {
        run.stdin_was_read = true;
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
        list_run source(run, fd, is_stdin);
        source.state.list_label = list_label;
        input_window window(run.settings.workers, run.access);
        pump_inputs(source, window);
        state = source.state;
        failed = source.reader.failed();
        exhausted = source.reader.exhausted();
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
    return list_verdict(state, run.settings);
}
