// The settings of one hashvet run that reach past the command line's own code: how the check
// mode reports, and how many threads may read inputs ahead of their turn.
#pragma once

struct run_settings {
    bool quiet_check = false;    // --status: no result lines and no summary warnings
    bool warn_malformed = false; // -w: a warning for every improperly formatted list line
    // Threads that read regular files ahead of their turn; 0 reads one input at a time.
    unsigned workers = 0;
};
