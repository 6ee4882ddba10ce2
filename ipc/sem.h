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

// Writes the semaphore value of the JSON document: every array that may be read, with the
// limits and the summary that `parts` asks for; null when the kernel has no semaphores (its
// message goes to standard error).
void report_sem_json(json_writer &json, json_parts parts);

// Writes the semaphore value of the JSON document for the array `id` alone, with the value,
// waiters and last process of each of its semaphores. When the array or one of its semaphores
// cannot be read, its list holds nothing and the system's reason goes to standard error.
// Returns the exit status: 1 when a semaphore could not be read, else 0.
int show_sem_detail_json(json_writer &json, int id);
