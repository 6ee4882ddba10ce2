// Port and service helpers of the port-matching plug-ins: a port or port range given as a
// number or a service name becomes a pair of 16-bit ports, and a pair is printed back in the
// listing and the saved forms. ports.cpp is compiled into each such plug-in with PORT_PROTO set
// to the protocol's word for the services database and PORT_PROTO_UPPER to its name in
// messages, e.g. for the tcp match:
//     pfx_plugin(tcp tcp.cpp ports.cpp DEFINITIONS PORT_PROTO=tcp PORT_PROTO_UPPER=TCP)
// which names the parsers parse_tcp_port and parse_tcp_ports. All ports are in host order.
#pragma once

#include "extensions/pfx.h"

#include <stdint.h>

#define PORTS_JOIN(a, b, c) a##b##c
#define PORTS_NAME(a, b, c) PORTS_JOIN(a, b, c)
#define PORTS_TEXT(word) #word
#define PORTS_STRING(word) PORTS_TEXT(word)

// The protocol's word for getservbyname and getservbyport, and the bad-port message.
#define PORT_PROTOCOL PORTS_STRING(PORT_PROTO)
#define PORT_BAD_MESSAGE "invalid " PORTS_STRING(PORT_PROTO_UPPER) " port/service `%s' specified"

// A port range: minimum, then maximum. 0 to 65535 stands for any port.
constexpr uint16_t port_range_max = 65535;

// The port of the service `name` for this protocol, or -1 when the database has none.
int service_to_port(const char *name);

// The port that `text` names: a number from 0 to 65535 or a service of this protocol. Ends the
// process with bad_parameter and the bad-port message otherwise.
uint16_t PORTS_NAME(parse_, PORT_PROTO, _port)(const char *text);

// Fills `range` from "PORT", "MIN:", ":MAX", "MIN:MAX" or ":" (an empty side is the end of the
// full range); `text` is left as it is. Ends the process with bad_parameter on a bad port or a
// reversed range, so a partly filled range is never used.
void PORTS_NAME(parse_, PORT_PROTO, _ports)(const char *text, uint16_t range[2]);

// The official name of the service on `port` for this protocol, or null.
const char *port_to_service(unsigned int port);

// Writes `port` to standard output: its service name unless `numeric` or it has none, else
// the number.
void print_port(unsigned int port, int numeric);

// Writes the listing form of a range to standard output: nothing for the full range unless
// inverted, else `label`, ":" and one port or "s:" and MIN:MAX, "!" marking an inversion, and
// one blank.
void print_ports(const char *label, unsigned int min, unsigned int max, int invert, int numeric);

// Writes the saved form of a range for `option` ("--sport", "--dport") to standard output:
// nothing for the full range, else "! " when inverted, the option, the port or MIN:MAX in
// numbers, and one blank.
void save_ports(const char *option, unsigned int min, unsigned int max, int invert);

// A source or destination port option of a port-matching plug-in's parse. Both plug-ins use
// the same bits: flags 0x1 and 0x2, invflags 0x01 and 0x02.
struct port_option {
    unsigned int given;   // bit of the plug-in's flags word
    const char *repeated; // message for a second option of the kind
    uint8_t inverted;     // invflags bit of the record
    unsigned int cache;   // cache_flags bit
};
constexpr port_option source_port_option = {0x1, "Only one `--source-port' allowed", 0x01,
                                            cache_source_port};
constexpr port_option destination_port_option = {0x2, "Only one `--destination-port' allowed", 0x02,
                                                 cache_destination_port};

// Handles one port option in parse: refuses a second one, takes a "!" in the value's place,
// reads the range from the option's own word (argv[optind - 1]) into `range`, sets the
// inversion bit in *invflags when inverted, and notes the option in *flags and *cache_flags.
// Ends the process with bad_parameter on any fault.
void parse_port_option(const port_option &which, char **argv, int invert, unsigned int *flags,
                       unsigned int *cache_flags, uint16_t range[2], uint8_t *invflags);
