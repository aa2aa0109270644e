// The controller: the unit's first process and the only one started from
// outside.
//
// Owns nothing of its own: it makes what the other modules own (the semaphore
// sets of pacing/, the channels of acquisition/, the line of link/) before it
// forks anything, so all seven processes inherit all of it.
//
// A run: start-up (sets, channels, serial line, six forks in worker order),
// then 40 cycles of one release and a 20-second sleep, then "Terminating".
// The controller never signals, waits for or counts its workers; when it has
// ended they stay blocked in their next wait.
#pragma once

constexpr int cycles_per_run = 40;
constexpr unsigned cycle_period_s = 20;

// Forks worker n (0 to 5) after flushing standard output, so that no child
// carries a copy of text the controller has buffered.  In the child it runs
// the worker's entry, which never returns; in the controller it returns at
// once.  A failed fork leaves that worker absent for the whole run.
void start_worker(int n);

// Opens /dev/null on whichever of descriptors 0, 1 and 2 is closed, as an
// init script or a supervisor may leave them, so that no channel and no line
// ever takes a standard descriptor and console text never enters one.  Where
// /dev/null cannot be opened, the read end of a pipe whose write end is
// closed holds the place instead: reads there see the end at once, console
// text written there is lost.  An open descriptor is never touched.
void open_missing_standard_descriptors();

// Everything before the first release: the standard descriptors, SIGPIPE
// ignored (a console write that fails is lost, the run goes on), both
// semaphore sets, the channels, the serial line, then the six workers in
// worker order.
void controller_start_up();

// The 40 cycles: each one release, then sleep(20).  A sleep cut short is not
// resumed.  Blocks for the whole run, about 800 seconds.
void run_cycles();

// Prints "Terminating\n" on standard output, writes it out and ends the
// controller with status 0.
[[noreturn]] void sa110_terminate();
