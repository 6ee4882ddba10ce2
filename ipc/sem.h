// The semaphore report and detail view of ipcview.
#pragma once

#include "ipc/ipc_common.h"

// Prints the report of all semaphore arrays that may be read, in `format`, to standard
// output; when the kernel has no semaphores, a line that says so instead.
void report_sem(output_format format);

// Prints the record of the semaphore array `id` and a table of its semaphores, framed by
// empty lines. When the record cannot be read, writes the system's reason to standard error
// and returns 0; when a semaphore cannot be read, writes the reason, leaves the table cut
// short and returns 1. Returns the exit status: 0 otherwise.
int show_sem_detail(int id);
