// The message-queue report and detail view of ipcview.
#pragma once

#include "ipc/ipc_common.h"

// Message queues, as `ipc_facility` says; its detail views always return 0.
extern const ipc_facility msg_facility;
