// Port and service helpers, built into each port-matching plug-in for its own protocol.
#include "extensions/ports.h"

#include <netdb.h>
#include <netinet/in.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

int service_to_port(const char *name) {
    const servent *service = getservbyname(name, PORT_PROTOCOL);
    if (!service) return -1;
    return ntohs(static_cast<uint16_t>(service->s_port));
}

uint16_t PORTS_NAME(parse_, PORT_PROTO, _port)(const char *text) {
    unsigned int port;
    if (string_to_number(text, 0, port_range_max, &port) == 0) return static_cast<uint16_t>(port);
    // A number above 65535 falls through to the services database too.
    int service = service_to_port(text);
    if (service < 0) exit_error(bad_parameter, PORT_BAD_MESSAGE, text);
    return static_cast<uint16_t>(service);
}

void PORTS_NAME(parse_, PORT_PROTO, _ports)(const char *text, uint16_t range[2]) {
    // Each side must be a text of its own for the parsers, so split a copy of the words.
    char *copy = strdup(text);
    if (!copy) exit_error(1, "memory exhausted");
    char *colon = strchr(copy, ':');
    uint16_t min, max;
    if (!colon) {
        min = max = PORTS_NAME(parse_, PORT_PROTO, _port)(copy);
    } else {
        *colon = '\0';
        const char *high = colon + 1;
        min = *copy ? PORTS_NAME(parse_, PORT_PROTO, _port)(copy) : 0;
        max = *high ? PORTS_NAME(parse_, PORT_PROTO, _port)(high) : port_range_max;
    }
    free(copy);
    if (min > max) exit_error(bad_parameter, "invalid portrange (min > max)");
    range[0] = min;
    range[1] = max;
}

const char *port_to_service(unsigned int port) {
    const servent *service = getservbyport(htons(static_cast<uint16_t>(port)), PORT_PROTOCOL);
    return service ? service->s_name : nullptr;
}

void print_port(unsigned int port, int numeric) {
    const char *service = numeric ? nullptr : port_to_service(port);
    if (service)
        printf("%s", service);
    else
        printf("%u", port);
}

static bool full_range(unsigned int min, unsigned int max) {
    return min == 0 && max == port_range_max;
}

void print_ports(const char *label, unsigned int min, unsigned int max, int invert, int numeric) {
    if (full_range(min, max) && !invert) return;
    const char *mark = invert ? "!" : "";
    printf("%s", label);
    if (min == max) {
        printf(":%s", mark);
        print_port(min, numeric);
    } else {
        printf("s:%s", mark);
        print_port(min, numeric);
        printf(":");
        print_port(max, numeric);
    }
    printf(" ");
}

void save_ports(const char *option, unsigned int min, unsigned int max, int invert) {
    // An inverted full range matches no port at all; leaving it out would reload as a rule
    // that matches every port.
    if (full_range(min, max) && !invert) return;
    if (invert) printf("! ");
    if (min == max)
        printf("%s %u ", option, min);
    else
        printf("%s %u:%u ", option, min, max);
}

void parse_port_option(const port_option &which, char **argv, int invert, unsigned int *flags,
                       unsigned int *cache_flags, uint16_t range[2], uint8_t *invflags) {
    if (*flags & which.given) exit_error(bad_parameter, "%s", which.repeated);
    check_inverse(optarg, &invert, &optind, 0);
    PORTS_NAME(parse_, PORT_PROTO, _ports)(argv[optind - 1], range);
    if (invert) *invflags |= which.inverted;
    *flags |= which.given;
    *cache_flags |= which.cache;
}
