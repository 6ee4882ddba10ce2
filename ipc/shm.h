// The shared-memory report and detail view of ipcview.
#pragma once

#include "ipc/ipc_common.h"

// Shared-memory segments, as `ipc_facility` says; its detail views always return 0.
extern const ipc_facility shm_facility;
