// The udp match plug-in: tests a datagram's source and destination port ranges, each
// optionally inverted, in the udp_match_info record of the kernel's packet filter.
#include "extensions/pfx.h"
#include "extensions/ports.h"

#include <stdio.h>

namespace {

// The kernel's record, in its own layout, at the start of the match's data area.
struct udp_match_info {
    uint16_t source_ports[2];      // minimum, maximum
    uint16_t destination_ports[2]; // minimum, maximum
    uint8_t invflags;
    uint8_t padding[3];
};
static_assert(sizeof(udp_match_info) == 12);
static_assert(offsetof(udp_match_info, source_ports) == 0);
static_assert(offsetof(udp_match_info, destination_ports) == 4);
static_assert(offsetof(udp_match_info, invflags) == 8);

// invflags bits; the others have no meaning and are only ever reported.
enum : uint8_t {
    inv_source_ports = source_port_option.inverted,
    inv_destination_ports = destination_port_option.inverted,
    inv_unknown = 0xFC,
};

constexpr option opts[] = {
    {"source-port", required_argument, nullptr, '1'},
    {"sport", required_argument, nullptr, '1'},
    {"destination-port", required_argument, nullptr, '2'},
    {"dport", required_argument, nullptr, '2'},
    {},
};

void help() {
    printf("UDP v%s options:\n"
           " --source-port [!] port[:port]\n"
           " --sport ...\n"
           "\t\t\t\tmatch source port(s)\n"
           " --destination-port [!] port[:port]\n"
           " --dport ...\n"
           "\t\t\t\tmatch destination port(s)\n",
           PFX_VERSION);
}

void init(entry_match *record, unsigned int *) {
    udp_match_info *info = record_data<udp_match_info>(record);
    info->source_ports[1] = port_range_max;
    info->destination_ports[1] = port_range_max;
}

int parse(int c, char **argv, int invert, unsigned int *flags, const void *,
          unsigned int *cache_flags, entry_match **record) {
    udp_match_info *info = record_data<udp_match_info>(*record);
    switch (c) {
    case '1':
        parse_port_option(source_port_option, argv, invert, flags, cache_flags, info->source_ports,
                          &info->invflags);
        return 1;
    case '2':
        parse_port_option(destination_port_option, argv, invert, flags, cache_flags,
                          info->destination_ports, &info->invflags);
        return 1;
    default:
        return 0;
    }
}

// Every combination is a usable rule, none of the options included.
void final_check(unsigned int) {}

void print(const void *, const entry_match *record, int numeric) {
    const udp_match_info *info = record_data<udp_match_info>(record);
    printf("udp ");
    print_ports("spt", info->source_ports[0], info->source_ports[1],
                info->invflags & inv_source_ports, numeric);
    print_ports("dpt", info->destination_ports[0], info->destination_ports[1],
                info->invflags & inv_destination_ports, numeric);
    if (info->invflags & inv_unknown)
        printf("Unknown invflags: 0x%X ", info->invflags & inv_unknown);
}

void save(const void *, const entry_match *record) {
    const udp_match_info *info = record_data<udp_match_info>(record);
    save_ports("--sport", info->source_ports[0], info->source_ports[1],
               info->invflags & inv_source_ports);
    save_ports("--dport", info->destination_ports[0], info->destination_ports[1],
               info->invflags & inv_destination_ports);
}

constinit match_extension udp = describe<match_extension, udp_match_info>(
    "udp", help, init, parse, final_check, print, save, opts);

} // namespace

PFX_INIT {
    register_match(&udp);
}
