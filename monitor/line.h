// The line a watch reads: a serial device by path (taken raw, its settings
// given back by serial_terminal.h), an already open descriptor, a file, or
// standard input; and, after a hang-up, the device taken back behind its
// path.
#pragma once

#include <termios.h>

#include <cstddef>

// What the line is set up from: the few settings of the command line's it
// needs.
struct line_settings {
  const char *path;  // the device or capture; null or "-": standard input
  int fd;            // --fd: a descriptor already open, or -1
  speed_t baud;      // 0: as the device has it
  bool reconnect;    // a device that is away (or not there yet) is waited for
  bool sends;        // --send: opened for writing too
};

// The line's state, the watch's own (the caller keeps it, the read loop
// takes it): its descriptor (-1 while a device that hung up is away),
// whether it is a terminal (known once it is taken: a terminal that hangs
// up at once no longer answers as one), whether its far end has hung up
// and no device is back (its settings can no longer be given back, and
// that is no failure), and what it is.
struct line_state {
  int fd;
  bool is_terminal;
  bool hung_up;
  const char *path;  // as given, or null for standard input or --fd
  char fd_name[32];  // "--fd N" for a descriptor given
};

// What the person is told is being watched: the path, or where the line
// came from.
const char *line_watched(const line_state &line);

// What the command line asked of the line that it cannot be: said by the
// caller as a usage error, `value` after the problem where there is one.
struct line_refusal {
  const char *problem;
  const char *value;
};

// Opens the input (unless --fd gave one), checks what the settings ask of
// it and takes a terminal (raw while read, its settings kept to give back).
// A device named by its path is locked for this watch alone (an exclusive
// flock, as serial tools take it); one another process holds is refused,
// untouched, saying who holds it.  With reconnect, a device path that is
// not there (yet) leaves the line's descriptor at -1, to be waited for as
// one that went away.  Returns -1 to go on, or the status to end with: 2
// with `refusal` set for a usage error, which is left to the caller to say.
int set_up_line(const line_settings &s, line_state *line, line_refusal *refusal);

// The device back behind its path after a hang-up, taken (and locked) as at
// the start; -1 while it is not (yet) there, not yet usable or held by
// another process, and then who holds it in held_by ("" otherwise; room
// bytes).  Says nothing: the caller looks again a moment later.
int reopen_line(const line_settings &s, char *held_by, std::size_t room);
