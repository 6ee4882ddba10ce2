// End-of-run closing of standard output with a report of write errors.
#include "libsupport/closeout.h"

#include <cerrno>
#include <cstdio>
#include <error.h>
#include <stdio_ext.h>

#include "libsupport/i18n.h"

int stdout_failure_status = 1;

void finish_stdout(int status) {
    bool had_error = ferror(stdout);
    if (__fpending(stdout) == 0)
        return;
    int errnum;
    if (fclose(stdout) != 0)
        errnum = errno;
    else if (had_error)
        errnum = 0;
    else
        return;
    error(status, errnum, "%s", _("write error"));
}

void close_stdout_at_exit() { finish_stdout(stdout_failure_status); }

void set_stdout_failure_status(int status) { stdout_failure_status = status; }

void close_stdout_now(int status) {
    if (ferror(stdout))
        error(status, 0, "%s", _("write error"));
    if (fclose(stdout) != 0)
        error(status, errno, "%s", _("write error"));
}
