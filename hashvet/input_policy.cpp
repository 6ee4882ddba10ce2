// Where the input policy meets the progress line: what the read step and a kept stream's read
// give is counted there.
#include "hashvet/input_policy.h"

#include "hashvet/progress.h"

read_result read_step(early_file &f, std::span<unsigned char> buffer, bool first, before_wait hook,
                      bool may_defer) {
    read_result r = read_next(f, buffer, first, hook, may_defer);
    if (r.status == read_status::data) progress_add_bytes(r.bytes);
    return r;
}

int digest_kept_stream(kept_stream &stream, const char *name, bool binary,
                       const input_access &access, unsigned char *digest, bool *stdin_was_read,
                       bool pass_missing) {
    return read_kept_stream(stream, name, binary, access, digest, stdin_was_read, pass_missing,
                            progress_add_bytes);
}
