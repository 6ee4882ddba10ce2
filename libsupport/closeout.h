// Closing standard output at the end of a run, so that output lost to a full device or a
// closed descriptor is reported instead of passing for success.
//
// Every routine here follows one rule. Output is lost when standard output's error flag is
// set (a write or flush failed before) or when closing it fails; a descriptor that was closed
// and never written to loses nothing, since nothing was meant for it. The error number
// reported is that of the first failed `flush_stdout` or `write_stdout`, else that of the
// failed close, else none: a flag set by any other earlier write carries no number that still
// belongs to it.
#pragma once

#include <string_view>

// The status with which `close_stdout_at_exit` and `close_stdout_status` report a write
// error (1).
extern int stdout_failure_status;

// Flushes standard output, for a line that must show before what comes next. Returns
// fflush's result; the error number of the first failure is kept for the report at the end.
int flush_stdout();

// Hands `bytes` to standard output's stdio stream, for a writer that keeps a large buffer of
// its own. Returns whether stdio took them all; the error number of the first failure is kept
// for the report at the end, since stdio drops a piece too large for its buffer when the write
// fails, and then the close has nothing left to fail on and no number to tell.
bool write_stdout(std::string_view bytes);

// What a program does about output that was lost.
enum class lost_output {
    report, // "write error" on standard error, and the failure status
    ignore, // nothing: the program has nowhere else to tell it
};

// The end-of-run check: closes standard output and returns `status` when nothing was lost.
// When output was lost, reports "write error" through `error` with status 0 (with the error
// number as above) and returns `stdout_failure_status`; with `lost_output::ignore` it returns
// `status` without a word. Never ends the program.
int close_stdout_status(int status, lost_output lost = lost_output::report);

// When output is still waiting in standard output's buffer: closes standard output and, when
// output was lost, reports "write error" through `error` with `status`. With a non-zero
// status that ends the program. With nothing pending it does nothing, whatever the error flag
// says, and standard output stays open.
void finish_stdout(int status);

// The exit hook: `finish_stdout` with `stdout_failure_status`. Register it with atexit.
void close_stdout_at_exit();

void set_stdout_failure_status(int status);

// Closes standard output whether or not anything is pending, reporting "write error" through
// `error` with `status` when output was lost. When the error flag is already set, that is
// reported first, before the close (with the number kept as above, else none), and
// then a failed close with the close's number. With a non-zero status a report ends the
// program.
void close_stdout_now(int status);
