// The shared-memory report and detail view of ipcview.
#pragma once

#include "ipc/ipc_common.h"

// Prints the report of all shared-memory segments that may be read, in `format`, to
// standard output; when the kernel has no shared memory, a line that says so instead.
void report_shm(output_format format);

// Prints the record of the segment `id`, framed by empty lines. When it cannot be read,
// writes the system's reason to standard error instead. Returns the exit status, always 0.
int show_shm_detail(int id);

// Writes the shared-memory value of the JSON document: every segment that may be read, with
// the limits and the summary that `parts` asks for; null when the kernel has no shared memory
// (its message goes to standard error).
void report_shm_json(json_writer &json, json_parts parts);

// Writes the shared-memory value of the JSON document for the segment `id` alone: its list
// holds that segment, or nothing when it cannot be read, and then the system's reason goes to
// standard error. Returns the exit status, always 0.
int show_shm_detail_json(json_writer &json, int id);
