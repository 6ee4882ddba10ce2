// The message-queue report and detail view of ipcview.
#pragma once

#include "ipc/ipc_common.h"

// Prints the report of all message queues that may be read, in `format`, to standard
// output; when the kernel has no message queues, a line that says so instead.
void report_msg(output_format format);

// Prints the record of the message queue `id`, framed by empty lines. When it cannot be
// read, writes the system's reason to standard error instead. Returns the exit status,
// always 0.
int show_msg_detail(int id);
