// pfx_tcp, the "tcp" match: source and destination port ranges, a test of the TCP flag bits
// (a mask and the value the masked bits must have) and the presence of one TCP option kind,
// each with optional inversion, in the tcp_match_info record that the kernel evaluates.
#include "extensions/pfx.h"

#include "extensions/ports.h"

#include <stddef.h>
#include <stdio.h>
#include <string.h>
#include <strings.h>

namespace {

// The record as the kernel reads it, at byte 32 of the match record.
struct tcp_match_info {
    port_pair ports;      // source, then destination
    uint8_t option;       // option kind that must be present; 0: no option test
    uint8_t flag_mask;    // flag bits examined; 0: no flag test
    uint8_t flag_compare; // value the examined bits must have
    uint8_t invflags;     // inv_* bits
};
static_assert(sizeof(tcp_match_info) == 12);
static_assert(offsetof(tcp_match_info, ports.source) == 0);
static_assert(offsetof(tcp_match_info, ports.destination) == 4);
static_assert(offsetof(tcp_match_info, option) == 8);
static_assert(offsetof(tcp_match_info, flag_mask) == 9);
static_assert(offsetof(tcp_match_info, flag_compare) == 10);
static_assert(offsetof(tcp_match_info, invflags) == 11);

// invflags bits beyond the port pair's; the rest have no meaning and are reported by print.
enum : uint8_t {
    inv_flags = 0x04,
    inv_option = 0x08,
    inv_unknown = 0xF0,
};

// The plug-in's flags word: which options the rule has given (the port bits, 0x1 and 0x2,
// are the port helpers').
enum : unsigned int {
    given_flag_test = 0x4,
    given_option = 0x8,
};

struct flag_name {
    const char *name;
    uint8_t bits;
};

// The flag vocabulary; the order decides how flags are printed.
constexpr flag_name tcp_flag_names[] = {
    {"FIN", 0x01}, {"SYN", 0x02}, {"RST", 0x04}, {"PSH", 0x08},
    {"ACK", 0x10}, {"URG", 0x20}, {"ALL", 0x3F}, {"NONE", 0x00},
};

// Printed names of the two high flag bits, which the vocabulary leaves out: the names of the
// ECN bits. They only show what a record holds; the option words do not take them.
constexpr flag_name high_flag_names[] = {{"ECE", 0x40}, {"CWR", 0x80}};

constexpr port_protocol tcp_protocol = {"tcp", "TCP"};

// Option values beyond the port pair's '1' and '2'.
enum : int { opt_syn = '3', opt_flags = '4', opt_option = '5' };

constexpr auto opts =
    port_option_table(option{"syn", no_argument, nullptr, opt_syn},
                      option{"tcp-flags", required_argument, nullptr, opt_flags},
                      option{"tcp-option", required_argument, nullptr, opt_option});

void help() {
    printf("TCP v%s options:\n"
           " --tcp-flags [!] mask comp\tmatch when TCP flags & mask == comp\n"
           "\t\t\t\t(Flags: SYN ACK FIN RST URG PSH ALL NONE)\n"
           "[!] --syn\t\t\tmatch when only SYN flag set\n"
           "\t\t\t\t(equivalent to --tcp-flags SYN,RST,ACK SYN)\n"
           "%s"
           " --tcp-option [!] number       match if TCP option set\n"
           "\n",
           PFX_VERSION, port_pair_help);
}

void init(entry_match *record, unsigned int *) {
    init_port_pair(&record_data<tcp_match_info>(record)->ports);
}

// The bits of a comma-separated flag list; empty pieces are skipped, letter case ignored.
// The text is only read, piece by piece, never changed.
uint8_t parse_tcp_flag(const char *text) {
    uint8_t bits = 0;
    while (*text) {
        size_t length = strcspn(text, ",");
        if (length > 0) {
            const flag_name *found = nullptr;
            for (const flag_name &row : tcp_flag_names) {
                if (strlen(row.name) == length && strncasecmp(text, row.name, length) == 0) {
                    found = &row;
                    break;
                }
            }
            if (!found)
                exit_error(bad_parameter, "Unknown TCP flag `%.*s'", static_cast<int>(length),
                           text);
            bits |= found->bits;
        }
        text += length;
        if (*text == ',') ++text;
    }
    return bits;
}

void parse_tcp_flags(tcp_match_info *info, const char *mask, const char *compare, int invert) {
    info->flag_mask = parse_tcp_flag(mask);
    info->flag_compare = parse_tcp_flag(compare);
    if (invert) info->invflags |= inv_flags;
}

void parse_tcp_option(const char *text, uint8_t *option) {
    unsigned int kind;
    if (string_to_number(text, 1, 255, &kind) < 0)
        exit_error(bad_parameter, "Bad TCP option `%s'", text);
    *option = static_cast<uint8_t>(kind);
}

int parse(int c, char **argv, int invert, unsigned int *flags, const void *,
          unsigned int *cache_flags, entry_match **record) {
    auto *info = record_data<tcp_match_info>(*record);
    if (parse_port_pair(tcp_protocol, c, argv, invert, flags, cache_flags, &info->ports,
                        &info->invflags))
        return 1;
    switch (c) {
    case opt_syn:
        if (*flags & given_flag_test)
            exit_error(bad_parameter, "Only one of `--syn' or `--tcp-flags'  allowed");
        parse_tcp_flags(info, "SYN,RST,ACK", "SYN", invert);
        *flags |= given_flag_test;
        *cache_flags |= cache_tcp_flags;
        return 1;
    case opt_flags: {
        if (*flags & given_flag_test)
            exit_error(bad_parameter, "Only one of `--syn' or `--tcp-flags'  allowed");
        check_inverse(optarg, &invert, &optind, 0);
        // The comparison is the next word of its own; argv ends with a null.
        const char *compare = argv[optind];
        if (!compare || compare[0] == '-' || compare[0] == '!')
            exit_error(bad_parameter, "--tcp-flags requires two args.");
        parse_tcp_flags(info, argv[optind - 1], compare, invert);
        ++optind;
        *flags |= given_flag_test;
        *cache_flags |= cache_tcp_flags;
        return 1;
    }
    case opt_option:
        if (*flags & given_option) exit_error(bad_parameter, "Only one `--tcp-option' allowed");
        check_inverse(optarg, &invert, &optind, 0);
        parse_tcp_option(argv[optind - 1], &info->option);
        if (invert) info->invflags |= inv_option;
        *flags |= given_option;
        *cache_flags |= cache_tcp_option;
        return 1;
    default:
        return 0;
    }
}

// Every combination of options, none included, makes a valid rule.
void final_check(unsigned int) {}

// Writes the names of `bits`, comma-separated, the first row sharing a bit taking it.
void print_tcpf(uint8_t bits) {
    if (bits == 0) {
        printf("NONE");
        return;
    }
    const char *separator = "";
    auto take = [&](const flag_name &row) {
        if (!(row.bits & bits)) return;
        printf("%s%s", separator, row.name);
        separator = ",";
        bits = static_cast<uint8_t>(bits & ~row.bits);
    };
    // One pass suffices: each row is taken at most once, and a row's bits are gone after it.
    for (const flag_name &row : tcp_flag_names) take(row);
    for (const flag_name &row : high_flag_names) take(row);
}

void print_option(const tcp_match_info *info) {
    if (!info->option && !(info->invflags & inv_option)) return;
    printf("option=%s%u ", info->invflags & inv_option ? "!" : "", info->option);
}

// A flag test under an empty mask still fails every packet when its comparison is not zero,
// so it is shown and saved then; only the test that passes every packet is left out.
bool has_flag_test(const tcp_match_info *info) {
    return info->flag_mask || info->flag_compare || (info->invflags & inv_flags);
}

void print_flags(const tcp_match_info *info, int numeric) {
    if (!has_flag_test(info)) return;
    printf("flags:%s", info->invflags & inv_flags ? "!" : "");
    if (numeric) {
        printf("0x%02X/0x%02X ", info->flag_mask, info->flag_compare);
        return;
    }
    print_tcpf(info->flag_mask);
    printf("/");
    print_tcpf(info->flag_compare);
    printf(" ");
}

void print(const void *, const entry_match *record, int numeric) {
    const auto *info = record_data<tcp_match_info>(record);
    printf("tcp ");
    print_port_pair(tcp_protocol, info->ports, info->invflags, numeric);
    print_option(info);
    print_flags(info, numeric);
    if (info->invflags & inv_unknown)
        printf("Unknown invflags: 0x%X ", info->invflags & inv_unknown);
}

void save(const void *, const entry_match *record) {
    const auto *info = record_data<tcp_match_info>(record);
    save_port_pair(info->ports, info->invflags);
    if (info->option || (info->invflags & inv_option)) {
        if (info->invflags & inv_option) printf("! ");
        printf("--tcp-option %u ", info->option);
    }
    if (has_flag_test(info)) {
        if (info->invflags & inv_flags) printf("! ");
        printf("--tcp-flags ");
        // A mask of every bit is written as no names at all.
        if (info->flag_mask != 0xFF) print_tcpf(info->flag_mask);
        printf(" ");
        print_tcpf(info->flag_compare);
        printf(" ");
    }
}

constinit match_extension tcp = describe<match_extension, tcp_match_info>(
    "tcp", help, init, parse, final_check, print, save, opts.data());

} // namespace

PFX_INIT {
    register_match(&tcp);
}
