// Port and service helpers of the port-matching plug-ins (tcp, udp): a port or port range given
// as a number or a service name becomes a pair of 16-bit ports, and a pair is printed back in
// the listing and the saved forms. Both plug-ins begin their records with the same source and
// destination port pair and handle its two options alike, so the pair's init, parse, listing
// and saved form live here too. Each plug-in links its own copy and names its protocol with a
// port_protocol record. All ports are in host order.
#pragma once

#include "extensions/pfx.h"

#include <stdint.h>

#include <array>
#include <iterator>

// A protocol of the services database, as the port helpers need it.
struct port_protocol {
    const char *name;  // the services database's word: "tcp"
    const char *label; // the word in messages: "TCP"
};

// The source and destination ranges at the start of a port-matching record. A range is its
// minimum, then its maximum; 0 to 65535 stands for any port.
struct port_pair {
    uint16_t source[2];      // minimum, maximum
    uint16_t destination[2]; // minimum, maximum
};
static_assert(sizeof(port_pair) == 8);

// The pair's bits: in the plug-in's flags word, which of the two options the rule gave; in the
// record's invflags byte, which range is inverted; and the option values in the plug-in's
// option table ("source-port" and "sport", "destination-port" and "dport").
enum : unsigned int {
    given_source_port = 0x1,
    given_destination_port = 0x2,
};
enum : uint8_t {
    inv_source_ports = 0x01,
    inv_destination_ports = 0x02,
};
enum : int {
    opt_source_port = '1',
    opt_destination_port = '2',
};

// The pair's rows of a plug-in's option table.
constexpr option port_pair_options[] = {
    {"source-port", required_argument, nullptr, opt_source_port},
    {"sport", required_argument, nullptr, opt_source_port},
    {"destination-port", required_argument, nullptr, opt_destination_port},
    {"dport", required_argument, nullptr, opt_destination_port},
};
static_assert(std::size(port_pair_options) == 4);

// A plug-in's option table: the pair's rows, then `more`, then the all-zero row that ends it.
template <typename... Rows>
constexpr std::array<option, 4 + sizeof...(Rows) + 1> port_option_table(Rows... more) {
    return {port_pair_options[0],
            port_pair_options[1],
            port_pair_options[2],
            port_pair_options[3],
            more...,
            option{}};
}

// The pair's lines of a plug-in's help.
constexpr char port_pair_help[] = " --source-port [!] port[:port]\n"
                                  " --sport ...\n"
                                  "\t\t\t\tmatch source port(s)\n"
                                  " --destination-port [!] port[:port]\n"
                                  " --dport ...\n"
                                  "\t\t\t\tmatch destination port(s)\n";

// Sets both ranges to the full range, as init does for a fresh record.
void init_port_pair(port_pair *ports);

// The pair's part of parse: takes the option `c` when it is one of the two port options and
// returns 1, else returns 0 and changes nothing. A second option of a kind is refused; a "!" in
// the value's place counts as one before the option word; the range is read from the option's
// own word (argv[optind - 1]); an inversion sets the range's bit in *invflags; the option is
// noted in *flags and *cache_flags. Ends the process with bad_parameter on any fault, and
// with status 1 and "memory exhausted" when memory runs out, the services database's search
// included.
int parse_port_pair(const port_protocol &protocol, int c, char **argv, int invert,
                    unsigned int *flags, unsigned int *cache_flags, port_pair *ports,
                    uint8_t *invflags);

// Writes the listing forms of both ranges to standard output, "spt" and then "dpt": nothing
// for a full range unless inverted, else the label, ":" and one port or "s:" and MIN:MAX, "!"
// after the colon when inverted, and one blank. A port is named by its service unless
// `numeric` is non-zero or it has none; a search of the services database that memory
// exhaustion defeats ends the process with status 1 and "memory exhausted".
void print_port_pair(const port_protocol &protocol, const port_pair &ports, uint8_t invflags,
                     int numeric);

// Writes the saved forms of both ranges to standard output, "--sport" and then "--dport":
// nothing for a full range unless inverted (an inverted one matches no port and must load
// back as such), else "! " when inverted, the option, the port or MIN:MAX in numbers, and one
// blank.
void save_port_pair(const port_pair &ports, uint8_t invflags);
