// The DSCP target plug-in: sets a packet's DiffServ code point to one value, given as a
// number or a class name, through the kernel's dscp_target_info record.
#include "extensions/pfx.h"
#include "extensions/ds_classes.h"

#include <stdio.h>

namespace {

// The kernel's record, in its own layout, at the start of the target's data area.
struct dscp_target_info {
    uint8_t code_point;
    uint8_t padding[3];
};
static_assert(sizeof(dscp_target_info) == 4);
static_assert(offsetof(dscp_target_info, code_point) == 0);

constexpr option opts[] = {
    {"set-dscp", required_argument, nullptr, 'F'},
    {"set-dscp-class", required_argument, nullptr, 'G'},
    {},
};

void help() {
    puts("DSCP target options\n"
         "  --set-dscp value\t\tSet DSCP field in packet header to value\n"
         "  \t\t                This value can be in decimal (ex: 32)\n"
         "               \t\tor in hex (ex: 0x20)\n"
         "  --set-dscp-class class\tSet the DSCP field in packet header to the\n"
         "\t\t\t\tvalue represented by the DiffServ class value.\n"
         "\t\t\t\tThis class may be EF,BE or any of the CSxx \t\t\t\tor AFxx classes.\n"
         "\n"
         "\t\t\t\tThese two options are mutually exclusive !");
}

// The record keeps its zero start and the target adds nothing to cache_flags.
void init(entry_target *, unsigned int *) {}

// A target sets one code point, so either option may be given only once and not together.
// The value is optarg itself: a target is never inverted, so a "!" is a bad value.
int parse(int c, char **, int, unsigned int *flags, const void *, entry_target **record) {
    void (*parser)(const char *, uint8_t *);
    switch (c) {
    case 'F':
        if (*flags) exit_error(bad_parameter, "DSCP target: Only use --set-dscp ONCE!");
        parser = parse_dscp;
        break;
    case 'G':
        if (*flags) exit_error(bad_parameter, "DSCP target: Only use --set-dscp-class ONCE!");
        parser = parse_class;
        break;
    default:
        return 0;
    }
    parser(optarg, &record_data<dscp_target_info>(*record)->code_point);
    *flags = 1;
    return 1;
}

void final_check(unsigned int flags) {
    if (!flags) exit_error(bad_parameter, "DSCP target: Parameter --set-dscp is required");
}

void print(const void *, const entry_target *record, int) {
    printf("DSCP set ");
    print_dscp(record_data<dscp_target_info>(record)->code_point, 0);
}

void save(const void *, const entry_target *record) {
    printf("--set-dscp ");
    print_dscp(record_data<dscp_target_info>(record)->code_point, 0);
}

constinit target_extension dscp = describe<target_extension, dscp_target_info>(
    "DSCP", help, init, parse, final_check, print, save, opts);

} // namespace

PFX_INIT {
    register_target(&dscp);
}
