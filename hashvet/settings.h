// The settings of one hashvet run that reach past the command line's own code: how the check
// mode reads and reports, and how many threads may read inputs ahead of their turn.
#pragma once

struct run_settings {
    bool quiet_check = false;     // --status: no result lines and no summary warnings
    bool warn_malformed = false;  // -w: a warning for every improperly formatted list line
    bool quiet_ok = false;        // --quiet: no result line for a file that matched
    bool ignore_missing = false;  // --ignore-missing: a listed file that does not exist is passed
    bool strict = false;          // --strict: an improperly formatted line fails the run
    bool zero_terminated = false; // -z: list lines and result lines end with a zero byte
    // Threads that read regular files ahead of their turn; 0 reads one input at a time.
    unsigned workers = 0;
};
