// The shared-memory report and detail view of ipcview.
#pragma once

#include "ipc/ipc_common.h"

// Prints the report of all shared-memory segments that may be read, in `format`, to
// standard output; when the kernel has no shared memory, a line that says so instead.
void report_shm(output_format format);

// Prints the record of the segment `id`, framed by empty lines. When it cannot be read,
// writes the system's reason to standard error instead. Returns the exit status, always 0.
int show_shm_detail(int id);
