// How much of the machine the reader takes: the worker threads that the CPUs allow, and the
// descriptors that those threads may hold open at once.
#pragma once

// The worker threads for a run that may use `cap` of them (0: no cap): the CPUs in the
// process's affinity mask, at most `cap`. At least 1.
unsigned worker_count(unsigned long cap);

// Files that `workers` threads may hold open at once besides what the process has open now:
// what the open-file limit leaves, less a reserve for the opens at each input's turn, at most
// 16 a worker. 0 when nothing is left over: then the inputs are read one at a time.
unsigned descriptor_budget(unsigned workers);
