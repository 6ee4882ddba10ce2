// The digest mode: the names in order through the window of inputs read ahead, and a digest
// line for each.
#pragma once

#include "hashvet/tree_names.h"
#include "hashvet/settings.h"

// Digests the inputs that `names` hands out (with -r, its folders walked) and prints a digest
// line for each, laid out as `run.settings` says, in the names' order, with every diagnostic in its
// place among them; regular files are read ahead of their turn by `run.settings.workers` threads,
// through `run.access`. Returns 1 when any input failed (it gets no line instead) or the list of
// names failed (name_list::finish), 0 otherwise.
int digest_names(tree_names &names, run_context &run);
