// The status monitor's serial terminal: a line held in raw mode while it is
// read, and given back exactly as it was on every way out.
//
// What it owns: the one line's saved settings, and the dispositions and the
// mask of the stop signals.  A monitor reads one line, so this is
// process-wide state.
//
// The stop signals are blocked for the whole run and let through only inside
// the read loop's wait (serial_terminal_wait), so a stop that comes at any
// moment, in the wait or between two waits, ends that wait or the next one at
// once, never only when the next byte comes.
//
// The ways out, and who gives the line back:
//   - an orderly end (--count reached, the stream ended): the caller calls
//     serial_terminal_give_back(true), which first lets the line send what
//     the monitor wrote to it (a command byte still in the UART would
//     otherwise leave at the restored speed);
//   - an error, a failed write to standard output, a stop signal: the caller
//     calls serial_terminal_give_back(false), at once; after a stop signal
//     serial_terminal_end_by_stop_signal() then ends the process by that same
//     signal, so the exit status says which one it was.
#pragma once

#include <poll.h>
#include <termios.h>

// The speed code of a standard rate (1200 ... 921600 bits per second), or 0
// for any other number.
speed_t serial_terminal_speed(unsigned long rate);

// True when fd is the caller's own controlling terminal: the person's
// terminal, which the monitor never takes as its line.
bool serial_terminal_is_own(int fd);

// Saves fd's settings and makes it raw: no echo, no translation, no signal
// characters, 8 bits, the modem-control lines ignored (CLOCAL: a port whose
// carrier is low is read all the same); a read waits for at least one byte
// (VMIN 1, VTIME 0).  With `speed` not 0, both the input and the output speed
// are set to it.  Returns 0; on a failure, -1 with errno set and the line as
// it was (a line whose settings could not even be read is not touched, nor
// given back).  Does not block.
int serial_terminal_take(int fd, speed_t speed);

// Gives the line its saved settings back: after what was written to it has
// been sent (`drain`, TCSADRAIN) or at once (TCSANOW).  A drain is a wait: a
// stop signal cuts it short and the settings are then given back at once.
// Returns 0, also when no line was taken; -1 with errno set when the line
// refused them.  Safe to call more than once.
int serial_terminal_give_back(bool drain);

// The signals that end the monitor with the line given back: SIGINT, SIGTERM,
// SIGHUP, SIGQUIT, SIGPIPE, SIGUSR1, SIGUSR2, SIGALRM.
extern const int serial_terminal_stop_signals[8];

// Installs a handler for each stop signal that only notes it, and blocks
// them all until serial_terminal_wait lets them through.  A stop signal
// ignored when the monitor starts (nohup, a script's background job) is left
// ignored.
void serial_terminal_catch_stops();

// Forgets the line without touching it: a line that has hung up is gone,
// and so are the settings it was to be given back.  The next
// serial_terminal_take saves a new line's own.
void serial_terminal_forget();

// Waits up to timeout_ms (-1: no limit) for p to be ready, with the stop
// signals let through for the wait only; with p null, simply waits (a pause
// that a stop cuts short).  poll's result: -1 with EINTR when a signal cut
// the wait short.
int serial_terminal_wait(pollfd *p, int timeout_ms);

// The stop signal that arrived, or 0 while none has.
int serial_terminal_stop_signal();

// Whether the monitor has been stopped (SIGSTOP, Ctrl-Z, a debugger) and
// let go on (SIGCONT) since this was last asked: the silences of the line in
// that time were not seen.  Noted from serial_terminal_catch_stops on; the
// going on cuts a serial_terminal_wait short (-1, EINTR), so that the
// caller asks at once.
bool serial_terminal_held_up();

// When a stop signal arrived: restores its default effect, lets it through
// and raises it, so the process ends by it (the line must have been given
// back already).  Returns at once when none arrived.
void serial_terminal_end_by_stop_signal();
