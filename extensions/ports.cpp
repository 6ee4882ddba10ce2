// Port and service helpers, built into each port-matching plug-in; the protocol comes with
// each call.
#include "extensions/ports.h"

#include <errno.h>
#include <netdb.h>
#include <netinet/in.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

namespace {

constexpr uint16_t port_range_max = 65535;

// One of the pair's two options, as parse_port_pair handles it.
struct port_option {
    unsigned int given;   // bit of the plug-in's flags word
    const char *repeated; // message for a second option of the kind
    uint8_t inverted;     // invflags bit of the record
    unsigned int cache;   // cache_flags bit
};
constexpr port_option source_port_option = {given_source_port, "Only one `--source-port' allowed",
                                            inv_source_ports, cache_source_port};
constexpr port_option destination_port_option = {given_destination_port,
                                                 "Only one `--destination-port' allowed",
                                                 inv_destination_ports, cache_destination_port};

// The services database could not be searched for lack of memory: neither "no such service"
// nor a bare number would be the truth.
void check_lookup_memory() {
    if (errno == ENOMEM) exit_error(1, "memory exhausted");
}

int service_to_port(const port_protocol &protocol, const char *name) {
    errno = 0;
    const servent *service = getservbyname(name, protocol.name);
    if (!service) check_lookup_memory();
    if (!service) return -1;
    return ntohs(static_cast<uint16_t>(service->s_port));
}

uint16_t parse_port(const port_protocol &protocol, const char *text) {
    unsigned int port;
    if (string_to_number(text, 0, port_range_max, &port) == 0) return static_cast<uint16_t>(port);
    // A number above 65535 falls through to the services database too.
    int service = service_to_port(protocol, text);
    if (service < 0)
        exit_error(bad_parameter, "invalid %s port/service `%s' specified", protocol.label, text);
    return static_cast<uint16_t>(service);
}

void parse_ports(const port_protocol &protocol, const char *text, uint16_t range[2]) {
    // Each side must be a text of its own for the parsers, so split a copy of the words.
    char *copy = strdup(text);
    if (!copy) exit_error(1, "memory exhausted");
    char *colon = strchr(copy, ':');
    uint16_t min, max;
    if (!colon) {
        min = max = parse_port(protocol, copy);
    } else {
        *colon = '\0';
        const char *high = colon + 1;
        min = *copy ? parse_port(protocol, copy) : 0;
        max = *high ? parse_port(protocol, high) : port_range_max;
    }
    free(copy);
    if (min > max) exit_error(bad_parameter, "invalid portrange (min > max)");
    range[0] = min;
    range[1] = max;
}

const char *port_to_service(const port_protocol &protocol, unsigned int port) {
    errno = 0;
    const servent *service = getservbyport(htons(static_cast<uint16_t>(port)), protocol.name);
    if (!service) check_lookup_memory();
    return service ? service->s_name : nullptr;
}

void print_port(const port_protocol &protocol, unsigned int port, int numeric) {
    const char *service = numeric ? nullptr : port_to_service(protocol, port);
    if (service)
        printf("%s", service);
    else
        printf("%u", port);
}

bool full_range(const uint16_t range[2]) {
    return range[0] == 0 && range[1] == port_range_max;
}

void print_ports(const port_protocol &protocol, const char *label, const uint16_t range[2],
                 int invert, int numeric) {
    if (full_range(range) && !invert) return;
    const char *mark = invert ? "!" : "";
    printf("%s", label);
    if (range[0] == range[1]) {
        printf(":%s", mark);
        print_port(protocol, range[0], numeric);
    } else {
        printf("s:%s", mark);
        print_port(protocol, range[0], numeric);
        printf(":");
        print_port(protocol, range[1], numeric);
    }
    printf(" ");
}

void save_ports(const char *option, const uint16_t range[2], int invert) {
    // An inverted full range matches no port at all; leaving it out would reload as a rule
    // that matches every port.
    if (full_range(range) && !invert) return;
    if (invert) printf("! ");
    unsigned int min = range[0], max = range[1];
    if (min == max)
        printf("%s %u ", option, min);
    else
        printf("%s %u:%u ", option, min, max);
}

void parse_port_option(const port_protocol &protocol, const port_option &which, char **argv,
                       int invert, unsigned int *flags, unsigned int *cache_flags,
                       uint16_t range[2], uint8_t *invflags) {
    if (*flags & which.given) exit_error(bad_parameter, "%s", which.repeated);
    check_inverse(optarg, &invert, &optind, 0);
    parse_ports(protocol, argv[optind - 1], range);
    if (invert) *invflags |= which.inverted;
    *flags |= which.given;
    *cache_flags |= which.cache;
}

} // namespace

void init_port_pair(port_pair *ports) {
    ports->source[1] = port_range_max;
    ports->destination[1] = port_range_max;
}

int parse_port_pair(const port_protocol &protocol, int c, char **argv, int invert,
                    unsigned int *flags, unsigned int *cache_flags, port_pair *ports,
                    uint8_t *invflags) {
    switch (c) {
    case opt_source_port:
        parse_port_option(protocol, source_port_option, argv, invert, flags, cache_flags,
                          ports->source, invflags);
        return 1;
    case opt_destination_port:
        parse_port_option(protocol, destination_port_option, argv, invert, flags, cache_flags,
                          ports->destination, invflags);
        return 1;
    default:
        return 0;
    }
}

void print_port_pair(const port_protocol &protocol, const port_pair &ports, uint8_t invflags,
                     int numeric) {
    print_ports(protocol, "spt", ports.source, invflags & inv_source_ports, numeric);
    print_ports(protocol, "dpt", ports.destination, invflags & inv_destination_ports, numeric);
}

void save_port_pair(const port_pair &ports, uint8_t invflags) {
    save_ports("--sport", ports.source, invflags & inv_source_ports);
    save_ports("--dport", ports.destination, invflags & inv_destination_ports);
}
