// The status monitor's serial terminal: a line held in raw mode while it is
// read, and given back exactly as it was on every way out.
//
// What it owns: the one line's saved settings, and the dispositions of the
// stop signals.  A monitor reads one line, so this is process-wide state.
//
// The ways out, and who gives the line back:
//   - the end of the read loop, an error, a failed write to standard output:
//     the caller calls serial_terminal_give_back() before it reports;
//   - a stop signal: the handler only notes the signal, the read loop sees it
//     (its blocking calls return EINTR), and the caller gives the line back,
//     then serial_terminal_end_by_stop_signal() ends the process by that same
//     signal, so the exit status says which one it was.
#pragma once

#include <termios.h>

// The speed code of a standard rate (1200 ... 921600 bits per second), or 0
// for any other number.
speed_t serial_terminal_speed(unsigned long rate);

// Saves fd's settings and makes it raw: no echo, no translation, no signal
// characters, 8 bits; a read waits for at least one byte (VMIN 1, VTIME 0).
// With `speed` not 0, both the input and the output speed are set to it.
// Returns 0; on a failure, -1 with errno set and the line as it was (a line
// whose settings could not even be read is not touched, nor given back).
// Does not block.
int serial_terminal_take(int fd, speed_t speed);

// Gives the line its saved settings back, at once (TCSANOW).  Does nothing
// when no line was taken; safe to call more than once.
void serial_terminal_give_back();

// The signals that end the monitor with the line given back: SIGINT, SIGTERM,
// SIGHUP, SIGQUIT, SIGPIPE, SIGUSR1, SIGUSR2, SIGALRM.
extern const int serial_terminal_stop_signals[8];

// Installs a handler for each stop signal that only notes it (no SA_RESTART:
// a blocked read or poll returns EINTR so the loop can look).
void serial_terminal_catch_stops();

// The stop signal that arrived, or 0 while none has.
int serial_terminal_stop_signal();

// When a stop signal arrived: restores its default effect and raises it, so
// the process ends by it (the line must have been given back already).
// Returns at once when none arrived.
void serial_terminal_end_by_stop_signal();
