// ipcpurge: removes System V IPC resources (shared-memory segments, semaphore arrays, message
// queues) named by kind and identifier. Every identifier is tried in turn; each failure is
// reported on standard output, which carries every message of the program, and the exit status
// is 0 only when every identifier was removed.
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <span>
#include <string_view>
#include <sys/ipc.h>
#include <sys/msg.h>
#include <sys/sem.h>
#include <sys/shm.h>

#include "libsupport/closeout.h"
#include "libsupport/i18n.h"
#include "libsupport/program.h"

namespace {

enum resource_kind { KIND_SHM = 0, KIND_SEM = 1, KIND_MSG = 2 };

struct kind_word {
    std::string_view word;
    resource_kind kind;
};

// Tried in this order; a word names a kind only when it matches whole, case included.
constexpr kind_word kind_words[] = {
    {"shm", KIND_SHM},
    {"msg", KIND_MSG},
    {"sem", KIND_SEM},
};

void print_usage() {
    printf(_("usage: %s {shm | msg | sem} id ...\n"), invocation_name);
}

std::optional<resource_kind> find_kind(std::string_view word) {
    for (const auto &k : kind_words)
        if (k.word == word) return k.kind;
    return std::nullopt;
}

// The identifier that `text` names: a decimal number, optionally after blanks and a sign, that
// fills the whole text (an empty text names 0). Its magnitude must fit in 32 bits whatever the
// width of unsigned long, so that an oversized number is refused rather than wrapped onto some
// other resource; the value is then taken modulo 2^32 as a signed identifier, which makes "-1"
// and "4294967295" both name -1. Nothing when the text names no identifier.
std::optional<int> parse_id(const char *text) {
    char *end;
    errno = 0;
    unsigned long value = strtoul(text, &end, 10);
    if (*end != '\0' || errno == ERANGE) return std::nullopt;
    // strtoul negates the number of a text with a minus sign, and that sign sits right before
    // the digits it converted.
    const char *digits = end;
    while (digits > text && digits[-1] >= '0' && digits[-1] <= '9') --digits;
    bool negative = digits > text && digits[-1] == '-';
    unsigned long magnitude = negative ? -value : value;
    if (magnitude > UINT32_MAX) return std::nullopt;
    return static_cast<std::int32_t>(static_cast<std::uint32_t>(value));
}

int remove_resource(resource_kind kind, int id) {
    switch (kind) {
    case KIND_SHM:
        return shmctl(id, IPC_RMID, nullptr);
    case KIND_SEM:
        return semctl(id, 0, IPC_RMID, 0);
    case KIND_MSG:
        return msgctl(id, IPC_RMID, nullptr);
    }
    return -1;
}

// Removes the resource of `kind` named by each of `ids`, in order, reporting every identifier
// that is invalid or that the kernel refuses to remove. Returns how many were not removed.
int remove_ids(resource_kind kind, std::span<char *const> ids) {
    int failures = 0;
    for (const char *text : ids) {
        std::optional<int> id = parse_id(text);
        if (!id) {
            printf(_("invalid id: %s\n"), text);
            ++failures;
            continue;
        }
        if (remove_resource(kind, *id) != 0) {
            int cause = errno;
            printf(_("cannot remove id %s (%s)\n"), text, strerror(cause));
            ++failures;
        }
    }
    return failures;
}

// Standard output carries every message of this program, its errors too, so output lost there
// has nowhere else to be told and leaves the status alone.
int finish(int status) {
    return close_stdout_status(status, lost_output::ignore);
}

} // namespace

int main(int argc, char **argv) {
    start_program(argv[0], "kernkit");

    if (argc < 3) {
        print_usage();
        return finish(1);
    }
    std::optional<resource_kind> kind = find_kind(argv[1]);
    if (!kind) {
        print_usage();
        printf(_("unknown resource type: %s\n"), argv[1]);
        return finish(1);
    }

    if (remove_ids(*kind, std::span<char *const>(argv + 2, argc - 2)) != 0) return finish(1);
    printf(_("resource(s) deleted\n"));
    return finish(0);
}
