// The file system's way of reaching inputs, and the digest of a name at its turn.
#include "hashvet/input_access.h"

#include "hashvet/digest.h"

const input_access file_system_access = {digest_named_file, open_name_ahead, look_at_name,
                                         digest_file_if_present};

int digest_by_name(const input_access &access, const char *name, bool binary, unsigned char *digest,
                   bool *stdin_was_read, bool pass_missing) {
    if (pass_missing && access.digest_at_turn_if_present)
        return access.digest_at_turn_if_present(name, binary, digest, stdin_was_read);
    return access.digest_at_turn(name, binary, digest, stdin_was_read);
}
