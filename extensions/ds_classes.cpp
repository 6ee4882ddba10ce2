// The DiffServ class table and its parsers, shared by the dscp match and the DSCP target. The
// code points are those of the class selectors, the default class, assured forwarding and
// expedited forwarding.
#include "extensions/ds_classes.h"

#include <cstdio>
#include <cstring>
#include <iterator>
#include <strings.h>

#include "extensions/pfx.h"

namespace {

struct ds_class {
    const char *name;
    std::uint8_t code_point;
};

constexpr ds_class ds_classes[] = {
    {"CS0", 0x00},  {"CS1", 0x08},  {"CS2", 0x10},  {"CS3", 0x18},  {"CS4", 0x20},  {"CS5", 0x28},
    {"CS6", 0x30},  {"CS7", 0x38},  {"BE", 0x00},   {"AF11", 0x0a}, {"AF12", 0x0c}, {"AF13", 0x0e},
    {"AF21", 0x12}, {"AF22", 0x14}, {"AF23", 0x16}, {"AF31", 0x1a}, {"AF32", 0x1c}, {"AF33", 0x1e},
    {"AF41", 0x22}, {"AF42", 0x24}, {"AF43", 0x26}, {"EF", 0x2e},
};
static_assert(std::size(ds_classes) == 22);

} // namespace

std::uint8_t class_to_dscp(const char *text) {
    // A text shorter than a name differs from it at its own terminator, so the comparison
    // never reads past the text.
    for (const ds_class &c : ds_classes)
        if (strncasecmp(text, c.name, std::strlen(c.name)) == 0) return c.code_point;
    exit_error(bad_parameter, "Invalid DSCP value `%s'", text);
}

// Neither plug-in lists classes by name; the lookup stays for callers that want one.
[[maybe_unused]] const char *dscp_to_name(unsigned code_point) {
    for (const ds_class &c : ds_classes)
        if (c.code_point == code_point) return c.name;
    exit_error(bad_parameter, "Invalid DSCP value `%u'", code_point);
}

void parse_dscp(const char *text, std::uint8_t *code_point) {
    unsigned int value;
    if (string_to_number(text, 0, 255, &value) == -1)
        exit_error(bad_parameter, "Invalid dscp `%s'", text);
    if (value > 63) exit_error(bad_parameter, "DSCP `%d` out of range", int(value));
    *code_point = std::uint8_t(value);
}

void parse_class(const char *text, std::uint8_t *code_point) {
    *code_point = class_to_dscp(text);
}

void print_dscp(std::uint8_t code_point, int inverted) {
    if (inverted) std::putchar('!');
    std::printf("0x%02x ", code_point);
}
