// Writing the digest and string lines, a line under one lock of the stream.
#include "hashvet/digest_line.h"

#include <cstring>

#include "hashvet/md5.h"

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
