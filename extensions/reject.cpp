// The REJECT target plug-in: drops a packet and has the kernel answer with one chosen reply,
// an ICMP error or a TCP reset, through the kernel's reject_info record.
#include "extensions/pfx.h"

#include <stdio.h>
#include <string.h>
#include <strings.h>

namespace {

// The kernel's record, in its own layout, at the start of the target's data area.
struct reject_info {
    uint32_t reply_kind; // numbered as in reject_table
};
static_assert(sizeof(reject_info) == 4);
static_assert(offsetof(reject_info, reply_kind) == 0);

struct reject_type {
    const char *name;
    const char *alias;
    uint32_t kind;
    const char *description;
};

// The reply vocabulary, in the order in which values select rows. Kind 4, the echo reply, is
// no longer offered.
constexpr reject_type reject_table[] = {
    {"icmp-net-unreachable", "net-unreach", 0, "ICMP network unreachable"},
    {"icmp-host-unreachable", "host-unreach", 1, "ICMP host unreachable"},
    {"icmp-proto-unreachable", "proto-unreach", 2, "ICMP protocol unreachable"},
    {"icmp-port-unreachable", "port-unreach", 3, "ICMP port unreachable (default)"},
    {"icmp-net-prohibited", "net-prohib", 5, "ICMP network prohibited"},
    {"icmp-host-prohibited", "host-prohib", 6, "ICMP host prohibited"},
    {"tcp-reset", "tcp-reset", 7, "TCP RST packet"},
};

constexpr uint32_t default_kind = 3;

constexpr option opts[] = {
    {"reject-with", required_argument, nullptr, '1'},
    {},
};

void print_reject_types() {
    puts("Valid reject types:");
    for (const reject_type &t : reject_table) {
        printf("    %-25s\t%s\n", t.name, t.description);
        printf("    %-25s\talias\n", t.alias);
    }
    printf("\n");
}

void help() {
    puts("REJECT options:\n"
         "--reject-with type              drop input packet and send back\n"
         "                                a reply packet according to type:");
    print_reject_types();
}

void init(entry_target *record, unsigned int *cache_flags) {
    record_data<reject_info>(record)->reply_kind = default_kind;
    *cache_flags |= cache_reject;
}

// Whether `text` is a leading part of `word`, ignoring letter case. The empty text is none:
// an unset shell variable must not pick a reply.
bool begins(const char *word, const char *text) {
    return *text != '\0' && strncasecmp(word, text, strlen(text)) == 0;
}

// The value may be any leading part of a name or an alias; the first row in table order that
// it begins wins. A later --reject-with replaces an earlier one.
int parse(int c, char **, int invert, unsigned int *, const void *, entry_target **record) {
    if (c != '1') return 0;
    if (check_inverse(optarg, &invert, nullptr, 0))
        exit_error(bad_parameter, "Unexpected `!' after --reject-with");
    for (const reject_type &t : reject_table) {
        if (begins(t.name, optarg) || begins(t.alias, optarg)) {
            record_data<reject_info>(*record)->reply_kind = t.kind;
            return 1;
        }
    }
    if (begins("echo-reply", optarg) || begins("echoreply", optarg))
        fprintf(stderr, "--reject-with echo-reply no longer supported\n");
    exit_error(bad_parameter, "unknown reject type `%s'", optarg);
}

// Every record is a usable rule: without the option the default reply stands.
void final_check(unsigned int) {}

// The name of the first row of `kind`, or null when no row has it.
const char *kind_name(uint32_t kind) {
    for (const reject_type &t : reject_table)
        if (t.kind == kind) return t.name;
    return nullptr;
}

// A kind that no row names (one this plug-in did not make) is written as its number, so the
// listing shows what the record holds and a saved rule fails on reloading instead of
// quietly becoming another reply.
void print_kind(const char *prefix, const entry_target *record) {
    uint32_t kind = record_data<reject_info>(record)->reply_kind;
    if (const char *name = kind_name(kind))
        printf("%s %s ", prefix, name);
    else
        printf("%s %u ", prefix, static_cast<unsigned int>(kind));
}

void print(const void *, const entry_target *record, int) {
    print_kind("reject-with", record);
}

void save(const void *, const entry_target *record) {
    print_kind("--reject-with", record);
}

constinit target_extension reject = describe<target_extension, reject_info>(
    "REJECT", help, init, parse, final_check, print, save, opts);

} // namespace

PFX_INIT {
    register_target(&reject);
}
