// Digesting one named input, at its turn or as the window's result, and writing the digest
// and string lines.
#include "hashvet/digest.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <error.h>

#include "hashvet/input_policy.h"
#include "hashvet/md5.h"
#include "hashvet/progress.h"
#include "hashvet/window.h"
#include "libsupport/alloc.h"

namespace {

int digest_file(const char *name, unsigned char *digest, bool *stdin_was_read, bool pass_missing) {
    bool is_stdin = strcmp(name, "-") == 0;
    FILE *stream = stdin;
    if (is_stdin) {
        *stdin_was_read = true;
    } else {
        stream = fopen64(name, "r");
        if (!stream) {
            // The stream's own record could not be had: the file may be fine, the run is not.
            if (errno == ENOMEM) out_of_memory();
            // The window's own sockets are no file that one input at a time would find.
            if (errno == ENXIO && leads_to_own_socket(name)) errno = ENOENT;
            if (pass_missing && errno == ENOENT) return input_missing;
            error(0, errno, "%s", name);
            return 1;
        }
    }
    if (md5_digest_stream(stream, digest, progress_add_bytes) != 0) {
        error(0, errno, "%s", name);
        if (!is_stdin) fclose(stream);
        return 1;
    }
    if (!is_stdin && fclose(stream) != 0) {
        error(0, errno, "%s", name);
        return 1;
    }
    return 0;
}

} // namespace

int digest_popped(const input_result &r, run_context &run, unsigned char *digest) {
    return digest_result(r, run.settings.binary, run.access, digest, &run.stdin_was_read,
                         run.settings.ignore_missing);
}

int digest_named_file(const char *name, bool, unsigned char *digest, bool *stdin_was_read) {
    return digest_file(name, digest, stdin_was_read, false);
}

int digest_file_if_present(const char *name, bool, unsigned char *digest, bool *stdin_was_read) {
    return digest_file(name, digest, stdin_was_read, true);
}

namespace {

// Two lower-case digits a byte, high digit first, as "%02x" writes them; spelt out, since a
// run over many small files writes little else. The stream is locked.
void print_hex(FILE *out, const unsigned char *digest) {
    constexpr char digits[] = "0123456789abcdef";
    char text[2 * md5_digest_size];
    for (size_t k = 0; k < md5_digest_size; ++k) {
        text[2 * k] = digits[digest[k] >> 4];
        text[2 * k + 1] = digits[digest[k] & 15];
    }
    fwrite_unlocked(text, 1, sizeof text, out);
}

void print_name(FILE *out, const char *name, bool escaped) {
    if (!escaped) {
        fputs_unlocked(name, out);
        return;
    }
    for (const char *p = name; *p; ++p) {
        if (*p == '\n')
            fputs_unlocked("\\n", out);
        else if (*p == '\\')
            fputs_unlocked("\\\\", out);
        else
            putc_unlocked(*p, out);
    }
}

} // namespace

void print_digest_line(FILE *out, const unsigned char *digest, bool binary, const char *name,
                       line_style style) {
    // The stream's lock once a line, not once a piece: a run over many small files writes
    // little else.
    flockfile(out);
    // The leading backslash tells a reader that the name is in escaped form; a line that ends
    // with a zero byte can hold any name as it is.
    bool escaped = !style.zero && strpbrk(name, "\n\\") != nullptr;
    if (escaped) putc_unlocked('\\', out);
    if (style.tag) {
        fputs_unlocked("MD5 (", out);
        print_name(out, name, escaped);
        fputs_unlocked(") = ", out);
        print_hex(out, digest);
    } else {
        print_hex(out, digest);
        putc_unlocked(' ', out);
        putc_unlocked(binary ? '*' : ' ', out);
        print_name(out, name, escaped);
    }
    putc_unlocked(style.zero ? '\0' : '\n', out);
    funlockfile(out);
}

void print_string_line(const unsigned char *digest, const char *text, line_style style) {
    flockfile(stdout);
    if (style.tag) {
        printf("MD5 (\"%s\") = ", text);
        print_hex(stdout, digest);
    } else {
        print_hex(stdout, digest);
        printf("  \"%s\"", text);
    }
    putc_unlocked(style.zero ? '\0' : '\n', stdout);
    funlockfile(stdout);
}
