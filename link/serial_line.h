// The serial line: the unit's only link to the outside.  Status frames leave
// on it, command bytes arrive on it.
//
// Owns the process-wide line descriptor `fd`.  It holds 0, standard input,
// until setup_serial_com stores the descriptor of the opened device; processes
// forked after the set-up share that one open line and its settings.
//
// The set-up is deliberately not a full raw mode.  On top of whatever the
// device had, it changes exactly:
//
//   c_cflag      set CLOCAL, CREAD            ignore modem lines, receive
//   c_lflag      clear ISIG ICANON ECHO ECHOE no signal chars, editing, echo
//   c_oflag      clear OPOST                  bytes leave unchanged
//   c_cc[VMIN]   0                            a read needs no minimum
//   c_cc[VTIME]  10                           one-second read time-out
//
// Input flags (translation, XON/XOFF), speed, character size, parity and stop
// bits stay as the device had them.
//
// After the set-up a read returns at once with the bytes already waiting, as
// soon as one arrives, or 0 when none has arrived one second after the call.
// A write blocks until the line has queued every byte, unless a signal cuts it
// short.
#pragma once

extern int fd;

constexpr const char serial_device[] = "/dev/ttyS1";
constexpr unsigned char serial_read_min = 0;
constexpr unsigned char serial_read_timeout_ds = 10;

// Opens serial_device (read and write, not as controlling terminal, without
// waiting for carrier), makes the descriptor blocking, prints
// "Opened ttyS1 : <fd in lower-case hex>\n" on standard output and applies the
// settings above at once.  No result is examined: when the open fails `fd`
// holds -1, the message shows ffffffff, and later reads and writes on the
// line fail.  Does not block.
void setup_serial_com();
