// The DiffServ class vocabulary and the code point parsers of the dscp match and the DSCP
// target, and the printed form of a code point. Each of the two plug-ins carries its own copy,
// compiled from the one source.
#pragma once

#include <cstdint>

// The class name that `text` begins with, compared without regard to letter case, as its code
// point. Ends the process with "Invalid DSCP value `TEXT'" when no class name begins it.
std::uint8_t class_to_dscp(const char *text);

// The first class name, in table order, whose code point is `code_point` (0 gives "CS0").
// Ends the process with "Invalid DSCP value `N'" when no class has it.
const char *dscp_to_name(unsigned code_point);

// Reads a code point from 0 to 63, decimal or "0x" hexadecimal, into `*code_point`. Ends the
// process with "Invalid dscp `TEXT'" on anything but a number from 0 to 255, and with
// "DSCP `N` out of range" on a number above 63; `*code_point` is then left as it was.
void parse_dscp(const char *text, std::uint8_t *code_point);

// Writes a code point as the listing and saved forms show it: "!" when `inverted` is
// non-zero (the listing's mark; the saved form puts "! " before its option word), then "0x",
// two lower-case hexadecimal digits and one blank.
void print_dscp(std::uint8_t code_point, int inverted);

// class_to_dscp in the shape of parse_dscp, for the option parsers; ends the process as
// class_to_dscp does.
void parse_class(const char *text, std::uint8_t *code_point);
