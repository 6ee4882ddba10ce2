// What one hashvet run was asked to do, and the context that both modes are handed from main:
// those settings, how the inputs are reached, and the record of standard input's use, which
// the run's end needs.
#pragma once

#include "hashvet/shard.h"

struct input_access;

// How digest and string lines are laid out; the default is the form that the check mode reads
// line by line.
struct line_style {
    bool tag = false;  // --tag: "MD5 (NAME) = DIGEST", with no mark
    bool zero = false; // -z: a zero byte ends the line, and names are written unescaped; when
                       // checking, the list's lines end so too
};

struct run_settings {
    bool quiet_check = false;    // --status: no result lines and no summary warnings
    bool warn_malformed = false; // -w: a warning for every improperly formatted list line
    bool quiet_ok = false;       // --quiet: no result line for a file that matched
    bool ignore_missing = false; // --ignore-missing: a listed file that does not exist is passed
    bool strict = false;         // --strict: an improperly formatted line fails the run
    // -b: the reading mode, which the digest lines show by their mark ("*"); both modes read
    // the same bytes.
    bool binary = false;
    line_style style; // --tag and -z
    // Threads that read regular files ahead of their turn; 0 reads one input at a time.
    unsigned workers = 0;
    // --shard: the inputs, listed names and walked files taken; the others are passed over
    // without a word, as if they were not there.
    shard_choice shard;
};

// One run, as main hands it to either mode.
struct run_context {
    const run_settings &settings;
    const input_access &access; // how the inputs are reached (a test may put stand-ins here)
    // Set once standard input has served as the list or as an input; the run's end closes it.
    bool stdin_was_read = false;
};
