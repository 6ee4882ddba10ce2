// The dscp match plug-in: tests whether a packet's DiffServ code point equals one value,
// given as a number or a class name, optionally inverted, in the kernel's dscp_match_info.
#include "extensions/pfx.h"
#include "extensions/ds_classes.h"

#include <stdio.h>

namespace {

// The kernel's record, in its own layout, at the start of the match's data area.
struct dscp_match_info {
    uint8_t code_point;
    uint8_t inverted; // 1 when the test is inverted
    uint8_t padding[2];
};
static_assert(sizeof(dscp_match_info) == 4);
static_assert(offsetof(dscp_match_info, code_point) == 0);
static_assert(offsetof(dscp_match_info, inverted) == 1);

constexpr option opts[] = {
    {"dscp", required_argument, nullptr, 'F'},
    {"dscp-class", required_argument, nullptr, 'G'},
    {},
};

void help() {
    printf("DSCP match v%s options\n"
           "[!] --dscp value\t\tMatch DSCP codepoint with numerical value\n"
           "  \t\t                This value can be in decimal (ex: 32)\n"
           "               \t\tor in hex (ex: 0x20)\n"
           "[!] --dscp-class name\t\tMatch the DiffServ class. This value may\n"
           "\t\t\t\tbe any of the BE,EF, AFxx or CSx classes\n"
           "\n"
           "\t\t\t\tThese two options are mutually exclusive !\n",
           PFX_VERSION);
}

// The record keeps its zero start: code point 0, not inverted.
void init(entry_match *, unsigned int *cache_flags) {
    *cache_flags |= cache_ds_field;
}

// One rule tests one code point, so either option may be given only once and not together.
int parse(int c, char **argv, int invert, unsigned int *flags, const void *, unsigned int *,
          entry_match **record) {
    void (*parser)(const char *, uint8_t *);
    switch (c) {
    case 'F':
        if (*flags) exit_error(bad_parameter, "DSCP match: Only use --dscp ONCE!");
        parser = parse_dscp;
        break;
    case 'G':
        if (*flags) exit_error(bad_parameter, "DSCP match: Only use --dscp-class ONCE!");
        parser = parse_class;
        break;
    default:
        return 0;
    }
    dscp_match_info *info = record_data<dscp_match_info>(*record);
    check_inverse(optarg, &invert, &optind, 0);
    // After a "!" the value is the word that follows it.
    const char *value = argv[optind - 1];
    // Rules saved by earlier versions hold an inverted value as "!" glued to the number; a "!"
    // given before the option as well counts as a second one and is refused.
    if (c == 'F' && value[0] == '!' && value[1] != '\0') {
        check_inverse("!", &invert, nullptr, 0);
        ++value;
    }
    parser(value, &info->code_point);
    if (invert) info->inverted = 1;
    *flags = 1;
    return 1;
}

void final_check(unsigned int flags) {
    if (!flags) exit_error(bad_parameter, "DSCP match: Parameter --dscp is required");
}

void print(const void *, const entry_match *record, int) {
    printf("DSCP match ");
    const dscp_match_info *info = record_data<dscp_match_info>(record);
    print_dscp(info->code_point, info->inverted);
}

// An inversion is saved before the option word, the form that every parser reads.
void save(const void *, const entry_match *record) {
    const dscp_match_info *info = record_data<dscp_match_info>(record);
    if (info->inverted) printf("! ");
    printf("--dscp ");
    print_dscp(info->code_point, 0);
}

constinit match_extension dscp = describe<match_extension, dscp_match_info>(
    "dscp", help, init, parse, final_check, print, save, opts);

} // namespace

PFX_INIT {
    register_match(&dscp);
}
