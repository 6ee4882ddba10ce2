// The settings and shared state of one hashvet run: set by the command line and by the
// modes, read by the check mode and by the end-of-run closing of the standard streams.
#pragma once

// --status: the check mode prints no result lines and no summary warnings.
extern bool quiet_check;

// -w: the check mode warns about every improperly formatted line.
extern bool warn_malformed;

// Standard input was used as an input (an operand "-", a list "-", a name "-" in a list),
// so the end of the run closes it and reports a failed close.
extern bool stdin_was_read;
