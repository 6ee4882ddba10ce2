// End-of-run closing of standard output with a report of write errors.
#include "libsupport/closeout.h"

#include <cerrno>
#include <cstdio>
#include <error.h>
#include <stdio_ext.h>

#include "libsupport/i18n.h"

int stdout_failure_status = 1;

namespace {

// The error number of the first failed flush_stdout or write_stdout; 0 while none failed.
int first_write_errno;

struct close_outcome {
    bool lost;
    int errnum; // for the report; 0 when no number belongs to the loss
};

close_outcome close_and_check() {
    bool pending = __fpending(stdout) != 0;
    bool flagged = ferror(stdout);
    if (fclose(stdout) != 0) {
        int errnum = errno;
        // Nothing written and no descriptor: it was closed before the run, and nothing that
        // was meant for it is gone.
        if (errnum == EBADF && !pending && !flagged) return {false, 0};
        // The first failure is the one that tells why the output went missing.
        return {true, first_write_errno ? first_write_errno : errnum};
    }
    return {flagged, first_write_errno};
}

void report(int status, const close_outcome &outcome) {
    if (outcome.lost) error(status, outcome.errnum, "%s", _("write error"));
}

} // namespace

int flush_stdout() {
    int result = fflush(stdout);
    if (result != 0 && first_write_errno == 0) first_write_errno = errno;
    return result;
}

bool write_stdout(std::string_view bytes) {
    bool taken = fwrite(bytes.data(), 1, bytes.size(), stdout) == bytes.size();
    if (!taken && first_write_errno == 0) first_write_errno = errno;
    return taken;
}

int close_stdout_status(int status, lost_output lost) {
    close_outcome outcome = close_and_check();
    if (!outcome.lost || lost == lost_output::ignore) return status;
    report(0, outcome);
    return stdout_failure_status;
}

void finish_stdout(int status) {
    if (__fpending(stdout) == 0) return;
    report(status, close_and_check());
}

void close_stdout_at_exit() {
    finish_stdout(stdout_failure_status);
}

void set_stdout_failure_status(int status) {
    stdout_failure_status = status;
}

void close_stdout_now(int status) {
    // A loss that the flag already tells is reported before the close, as the version paths
    // expect, and a close that then fails is reported with its own number.
    if (ferror(stdout)) {
        error(status, first_write_errno, "%s", _("write error"));
        if (fclose(stdout) != 0) error(status, errno, "%s", _("write error"));
        return;
    }
    report(status, close_and_check());
}
