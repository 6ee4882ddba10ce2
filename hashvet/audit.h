// The audit of a tree against a checksum list: every file of the walk is looked up among the
// list's names and verified, and what the tree has that the list does not, and the reverse,
// are told at the end, a file that has only changed its name told as moved.
#pragma once

#include "hashvet/settings.h"
#include "hashvet/tree_names.h"

// Reads the checksum list `list` (standard input when it is exactly "-"), in any form that the
// check mode reads, then digests every input that `names` hands out and prints, in their
// order, "NAME: OK" or "NAME: FAILED" for each that the list names (with "FAILED open or
// read" for one that cannot be read, after its report); then "NEW: MOVED from OLD" for each
// file that the list does not name whose digest is that of a listed file that is not there
// (oldest listed first), "NAME: NEW" for the other such files in walk order and "NAME: MISSING"
// for the other listed files that are not there, in list order; then a summary warning on
// standard error for each kind that is not none. `run.settings` does as in the check mode:
// `quiet_check` prints nothing, `quiet_ok` no OK lines, `warn_malformed` warns about the
// list's malformed lines and `strict` fails a list that has any. Of names listed twice, the
// first line counts. Returns 0 when every listed file is there and matched and nothing is new,
// 1 otherwise: also when the list cannot be opened or read, reported on standard error.
// The list's names are held in memory whole: out_of_memory ends the program without it.
int audit_tree(const char *list, tree_names &names, run_context &run);
