// The guard of descriptors 0 to 2 at a program's start: a closed one is held with /dev/null, so
// that no file the program opens takes its number and passes for a standard stream, and is
// closed again at the end for the checks that meet the descriptors the run was given.
#pragma once

// Holds each of descriptors 0, 1 and 2 that is closed at start with /dev/null, open so that
// reading descriptor 0 and writing 1 or 2 fail with EBADF as on a closed descriptor, and no file
// that the program opens can take their numbers. Stops at the first that cannot be held (the
// lowest free number was not its own, or /dev/null could not be opened): standard_descriptors_held
// then says false. Call first thing in main, before anything is opened.
void hold_standard_descriptors();
// Closes again the stand-ins that hold_standard_descriptors put in place, so that the end-of-run
// checks of standard input and output meet the closed descriptors that the run was given. Call
// when no thread holds a file any more.
void release_standard_descriptors();
// False when a descriptor of 0 to 2 was closed at start and could not be held: then a file that
// the program opens may take that number.
bool standard_descriptors_held();
