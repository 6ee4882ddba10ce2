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

// Writes the message-queue value of the JSON document: every queue that may be read, with
// the limits and the summary that `parts` asks for; null when the kernel has no message
// queues (its message goes to standard error).
void report_msg_json(json_writer &json, json_parts parts);

// Writes the message-queue value of the JSON document for the queue `id` alone: its list
// holds that queue, or nothing when it cannot be read, and then the system's reason goes to
// standard error. Returns the exit status, always 0.
int show_msg_detail_json(json_writer &json, int id);
