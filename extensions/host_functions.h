// The host functions of pfx.h that do not depend on how a host ends a rule: the "!" reader
// and the number reader, shared by every host of the plug-ins (pfrule, the fuzz driver).
// Each host defines register_match, register_target and exit_error itself, and sets
// host_argc before it hands the plug-ins a command line.
#pragma once

// The number of words of the command line that the plug-ins read, argv[0] included: the
// count check_inverse uses when its caller gives 0.
extern int host_argc;

// The value of a hexadecimal digit of either case, or -1 for any other character.
int hex_digit(char c);
