// What kind of file a name is, for whether it is read ahead of its turn: the look at a name
// before anything is opened, the early open that finds what the name has come to mean since, and
// the sockets of the program's own that a name may lead to through /proc/PID/fd.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

// Returned by an open ahead of its turn for a name that must wait for its turn; and for one
// that leads through a link of /proc/PID/fd to a stream, which also holds back later inputs
// until it has been read.
constexpr int open_at_turn = -2;
constexpr int stream_at_turn = -3;

// What a look at a name tells of it before it is opened.
enum class input_kind : unsigned char {
    ahead,   // a regular file that may be opened and read ahead of its turn
    at_turn, // read at its turn; later inputs may still be read ahead (a folder, a name that
             // cannot be looked at)
    fence,   // read at its turn, and no later input is opened before it has ended: standard
             // input, FIFOs, sockets, devices, files of the process itself (procfs)
};

// The file system's look (input_access::look, whose contract it keeps): `ahead` with `*size`
// for a regular file outside the kernel's own file systems; `at_turn` for a folder or a name
// that cannot be looked at; `fence` for anything else, and for a regular file whose file
// system cannot be asked.
input_kind look_at_name(const char *name, off_t *size);

// The file system's open ahead of its turn (input_access::open_ahead, whose contract it keeps):
// a descriptor on a regular file or on a FIFO or device met in its place; -1 with errno for a
// failure that the open at the turn meets the same; open_at_turn or stream_at_turn otherwise.
int open_name_ahead(const char *name, struct stat *st);

// Notes `fd`, a socket of the program's own that no name in the file system leads to, only a
// link of /proc/PID/fd: one input at a time has nothing open at its number, so a name that
// leads to it is nothing there (leads_to_own_socket). At most two are noted; false when no
// more can be, or `fd` cannot be looked at. Called before the first worker thread starts.
bool note_own_socket(int fd);
// Forgets the sockets noted, once they are closed.
void forget_own_sockets();
// Whether `name`, whose open failed with ENXIO as on any socket, leads to one of the sockets
// noted, which one input at a time would not have found (ENOENT). Called from the caller's
// thread only.
bool leads_to_own_socket(const char *name);
