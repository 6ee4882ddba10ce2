// The udp match plug-in: tests a datagram's source and destination port ranges, each
// optionally inverted, in the udp_match_info record of the kernel's packet filter.
#include "extensions/pfx.h"
#include "extensions/ports.h"

#include <stdio.h>

namespace {

// The kernel's record, in its own layout, at the start of the match's data area.
struct udp_match_info {
    port_pair ports; // source, then destination
    uint8_t invflags;
    uint8_t padding[3];
};
static_assert(sizeof(udp_match_info) == 12);
static_assert(offsetof(udp_match_info, ports.source) == 0);
static_assert(offsetof(udp_match_info, ports.destination) == 4);
static_assert(offsetof(udp_match_info, invflags) == 8);

// The invflags bits beyond the port pair's: they have no meaning and are only ever reported.
constexpr uint8_t inv_unknown = 0xFC;

constexpr port_protocol udp_protocol = {"udp", "UDP"};

constexpr auto opts = port_option_table();

void help() {
    printf("UDP v%s options:\n%s", PFX_VERSION, port_pair_help);
}

void init(entry_match *record, unsigned int *) {
    init_port_pair(&record_data<udp_match_info>(record)->ports);
}

int parse(int c, char **argv, int invert, unsigned int *flags, const void *,
          unsigned int *cache_flags, entry_match **record) {
    udp_match_info *info = record_data<udp_match_info>(*record);
    return parse_port_pair(udp_protocol, c, argv, invert, flags, cache_flags, &info->ports,
                           &info->invflags);
}

// Every combination is a usable rule, none of the options included.
void final_check(unsigned int) {}

void print(const void *, const entry_match *record, int numeric) {
    const udp_match_info *info = record_data<udp_match_info>(record);
    printf("udp ");
    print_port_pair(udp_protocol, info->ports, info->invflags, numeric);
    if (info->invflags & inv_unknown)
        printf("Unknown invflags: 0x%X ", info->invflags & inv_unknown);
}

void save(const void *, const entry_match *record) {
    const udp_match_info *info = record_data<udp_match_info>(record);
    save_port_pair(info->ports, info->invflags);
}

constinit match_extension udp = describe<match_extension, udp_match_info>(
    "udp", help, init, parse, final_check, print, save, opts.data());

} // namespace

PFX_INIT {
    register_match(&udp);
}
