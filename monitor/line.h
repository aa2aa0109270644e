// The line a watch reads: a serial device by path (taken raw, its settings
// given back by serial_terminal.h), an already open descriptor, a file, or
// standard input; and, after a hang-up, the device taken back behind its
// path.
#pragma once

#include <cstddef>

#include "monitor/options.h"

// The line's descriptor (-1 while a device that hung up is away), whether it
// is a terminal (known once it is taken: a terminal that hangs up at once no
// longer answers as one), and what the person is told is being watched (the
// path, or where the line came from).
extern int line;
extern bool line_is_terminal;
extern const char *watched;

// Opens the input (unless --fd gave one), checks what the options ask of it
// and takes a terminal (raw while read, its settings kept to give back).  A
// device named by its path is locked for this watch alone (an exclusive
// flock, as serial tools take it); one another process holds is refused,
// untouched, saying who holds it.  With --reconnect, a device path that is
// not there (yet) leaves `line` at -1, to be waited for as one that went
// away.  Returns -1 to go on, or the status to end with.
int set_up_line(const options &o);

// The device back behind its path after a hang-up, taken (and locked) as at
// the start; -1 while it is not (yet) there, not yet usable or held by
// another process, and then who holds it in held_by ("" otherwise; room
// bytes).  Says nothing: the caller looks again a moment later.
int reopen_line(const options &o, char *held_by, std::size_t room);
