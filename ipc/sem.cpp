// The semaphore report of ipcview (not written yet: prints nothing).
#include "ipc/sem.h"

void report_sem(output_format) {}

int show_sem_detail(int) {
    return 0;
}
