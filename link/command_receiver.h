// The command receiver: worker 5, the only reader of the serial line.
//
// Once per release it reads at most one byte from `fd` and drops it: the unit
// defines no commands.  Bytes that arrive between passes wait in the line's
// input queue and each pass takes the oldest.  With the line set up a pass
// lasts at most about one second; on an unconfigured descriptor it lasts as
// long as that read does.  A failed read ends the pass like any other.
#pragma once

// The worker entry: wait for the release, read one byte, again; never
// returns.  Blocks in its wait and in its read.
[[noreturn]] void receive_command();
