// The semaphore report and detail view of ipcview.
#pragma once

#include "ipc/ipc_common.h"

// Semaphore arrays, as `ipc_facility` says. The detail view in columns adds a table of the
// array's semaphores; when one of them cannot be read, it writes the system's reason, leaves
// the table cut short and returns 1. The JSON detail view gives the value, waiters and last
// process of each semaphore; when one cannot be read, its list holds nothing, the reason goes
// to standard error, and it returns 1. Else both return 0.
extern const ipc_facility sem_facility;
