// The check mode: the list reader, the verification of each listed file and the summary.
#include "hashvet/check.h"

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <error.h>

#include "hashvet/digest.h"
#include "hashvet/md5.h"
#include "hashvet/settings.h"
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
void verify_listed_file(const char *name, bool binary, const char *digest_text, list_state &state) {
    unsigned char digest[md5_digest_size];
    ++state.lines_accepted;
    if (digest_named_file(name, binary, digest) != 0) {
        ++state.files_unreadable;
        if (!quiet_check) {
            printf(_("%s: FAILED open or read\n"), name);
            flush_stdout();
        }
        return;
    }
    bool matched = digest_text_matches(digest_text, digest);
    if (!matched) ++state.digests_mismatched;
    if (!quiet_check) {
        printf("%s: %s\n", name, matched ? _("OK") : _("FAILED"));
        flush_stdout();
    }
}

// One line as getdelim read it: `len` bytes, a newline perhaps among them at the end.
void check_line(char *line, size_t len, list_state &state) {
    // Only the very first byte makes a comment.
    if (line[0] == '#') return;
    if (line[len - 1] == '\n') line[--len] = '\0';
    char *digest_text, *name;
    bool binary;
    if (parse_checksum_line(line, len, &digest_text, &binary, &name) != 0 ||
        !is_hex_string(digest_text)) {
        if (warn_malformed)
            error(0, 0, _("%s: %lu: improperly formatted MD5 checksum line"), state.list_label,
                  state.line_number);
        return;
    }
    verify_listed_file(name, binary, digest_text, state);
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

} // namespace

int check_list_file(const char *name) {
    bool is_stdin = strcmp(name, "-") == 0;
    FILE *list = stdin;
    list_state state;
    if (is_stdin) {
        stdin_was_read = true;
        state.list_label = _("standard input");
    } else {
        list = fopen64(name, "r");
        if (!list) {
            error(0, errno, "%s", name);
            return 1;
        }
        state.list_label = name;
    }

    char *line = nullptr;
    size_t line_size = 0;
    for (;;) {
        ssize_t len = getdelim(&line, &line_size, '\n', list);
        ++state.line_number;
        if (len <= 0) break;
        check_line(line, size_t(len), state);
        // A name "-" in a list read from standard input may have read the rest of it.
        if (feof(list) || ferror(list)) break;
    }
    free(line);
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
    if (!quiet_check) print_summary(state);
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
