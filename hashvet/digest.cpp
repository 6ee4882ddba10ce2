// Digesting one named input and writing the digest and string lines.
#include "hashvet/digest.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <error.h>

#include "hashvet/md5.h"
#include "hashvet/settings.h"

int digest_named_file(const char *name, bool, unsigned char *digest) {
    bool is_stdin = strcmp(name, "-") == 0;
    FILE *stream = stdin;
    if (is_stdin) {
        stdin_was_read = true;
    } else {
        stream = fopen64(name, "r");
        if (!stream) {
            error(0, errno, "%s", name);
            return 1;
        }
    }
    if (md5_digest_stream(stream, digest) != 0) {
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

namespace {

void print_hex(const unsigned char *digest) {
    for (size_t k = 0; k < md5_digest_size; ++k) printf("%02x", digest[k]);
}

} // namespace

void print_digest_line(const unsigned char *digest, bool binary, const char *name) {
    // The leading backslash tells a reader that the name is in escaped form.
    bool escaped = strpbrk(name, "\n\\") != nullptr;
    if (escaped) putchar('\\');
    print_hex(digest);
    putchar(' ');
    putchar(binary ? '*' : ' ');
    if (!escaped) {
        fputs(name, stdout);
    } else {
        for (const char *p = name; *p; ++p) {
            if (*p == '\n')
                fputs("\\n", stdout);
            else if (*p == '\\')
                fputs("\\\\", stdout);
            else
                putchar(*p);
        }
    }
    putchar('\n');
}

void print_string_line(const unsigned char *digest, const char *text) {
    print_hex(digest);
    printf("  \"%s\"\n", text);
}
