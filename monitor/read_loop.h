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

#include "monitor/options.h"
#include "monitor/watch_record.h"

// How the read loop ended: what the line and the status are owed.
enum class loop_end {
  orderly,        // --count reached or the stream ended: drain, then give back
  stopped,        // a stop signal: give back at once, end by that signal
  read_failed,    // give back at once, status 1
  output_failed,  // standard output refused a write: give back at once, status 1
};

// Set while the far end of the line has hung up and no device is back: its
// settings can no longer be given back, and that is not a failure.
extern bool hung_up;

// Where the loop's records go, and what else keeps time by the loop's clock.
struct loop_hooks {
  watch_sink sink;     // every record, as it happens
  bool (*flush)();     // writes out what the sink holds, before a wait (false: output failed)
  double (*due_at)();  // when something else falls due (seconds since the watch began; < 0: never)
  bool (*tick)(const watch_moment &now);  // says what has fallen due by now (false: output failed)
};

// Reads frames until the stream ends, --count is reached, a signal asks to
// stop or output fails; hands each to the sink and answers it with the next
// command byte.  Sets *status to the exit status of an orderly end.
loop_end read_loop(const options &o, const loop_hooks &hooks, int *status);
