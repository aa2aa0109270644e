// The watch's read loop: reads the line, cuts it into frames on its
// silences, keeps the watch (watch.h) and hands a record of each frame and
// each event, as it happens, to a sink (watch_record.h).  It knows none of
// the outputs.
//
// Every read waits in poll first, and the sink's output is flushed before
// any wait: whoever reads the output (a person, tee, a log) sees each frame
// of a live line as it is decoded, whatever the line and the output are,
// while a capture that is always ready is written in bulk.  Every wait ends
// in time for the gap and for the next overdue report, which are therefore
// said as they fall due.
#pragma once

#include <cstddef>

#include "monitor/line.h"
#include "monitor/watch_record.h"

// How the read loop ended: what the line and the status are owed.
enum class loop_end {
  orderly,        // --count reached or the stream ended: drain, then give back
  stopped,        // a stop signal: give back at once, end by that signal
  read_failed,    // give back at once, status 1
  output_failed,  // standard output refused a write: give back at once, status 1
};

// What the loop is run with: the few settings of the command line's it
// needs.
struct loop_settings {
  unsigned long long count;   // frames to read (0: no limit)
  double gap_s;               // the quiet that ends a part of a frame
  const unsigned char *send;  // command bytes, one written after each frame
  std::size_t send_len;
  line_settings line;  // to take the device back after a hang-up
};

// Where the loop's records go, and what else keeps time by the loop's clock.
struct loop_hooks {
  watch_sink sink;     // every record, as it happens
  bool (*flush)();     // writes out what the sink holds, before a wait (false: output failed)
  double (*due_at)();  // when something else falls due (seconds since the watch began; < 0: never)
  bool (*tick)(const watch_moment &now);  // says what has fallen due by now (false: output failed)
};

// Reads frames from the line set up (line.h) until the stream ends, the
// count is reached, a signal asks to stop or output fails; hands each to
// the sink and answers it with the next command byte.  Keeps the line's
// state (a device away and back).  Sets *status to the exit status of an
// orderly end.
loop_end read_loop(const loop_settings &s, line_state &line, const loop_hooks &hooks, int *status);
