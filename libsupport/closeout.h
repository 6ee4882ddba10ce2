// Closing standard output at the end of a run, so that output lost to a full device or a
// closed descriptor is reported instead of passing for success.
#pragma once

// The status with which `close_stdout_at_exit` reports a write error (1).
extern int stdout_failure_status;

// When output is still waiting in standard output's buffer: closes standard output and,
// when the close failed or the stream's error flag was set, reports "write error" through
// `error` with `status` (and the close's errno, when it failed). With a non-zero status that
// ends the program. With nothing pending it does nothing, whatever the error flag says.
void finish_stdout(int status);

// The exit hook: `finish_stdout` with `stdout_failure_status`. Register it with atexit.
void close_stdout_at_exit();

// Stores `status` in `stdout_failure_status`.
void set_stdout_failure_status(int status);

// Closes standard output whether or not anything is pending, reporting "write error" through
// `error` with `status` when the error flag is set (without closing) or the close fails (with
// the close's errno). With a non-zero status a report ends the program.
void close_stdout_now(int status);
