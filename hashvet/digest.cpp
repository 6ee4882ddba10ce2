// Digesting one named input at its turn: opening and reading it, or the window's result.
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
