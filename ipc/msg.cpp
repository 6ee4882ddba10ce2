// The message-queue report of ipcview (not written yet: prints nothing).
#include "ipc/msg.h"

void report_msg(output_format) {}

int show_msg_detail(int) {
    return 0;
}
