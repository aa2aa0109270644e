// A record's route: every record of the watch, from the read loop, reaches
// every output here, in one order that is read in one function
// (outputs_take):
//
//   1. the alarm model (alarms.h), which may make alarm records of its own:
//      each goes the same way, after the record that made it;
//   2. its JSON object, made once for all the outputs that carry it;
//   3. the store (store.h): kept before anything shows it;
//   4. standard output and standard error (watch_output.h);
//   5. the page's history (page_history.h), which the page, its stream,
//      /state and /metrics read;
//   6. the bus (bus.h), which the ward's views read.
//
// Only standard output's failure ends the watch; the others say their own.
#pragma once

#include "monitor/read_loop.h"
#include "monitor/watch_record.h"

struct outputs_on {
  bool store;
  bool page;  // the history fed (the page served, or the bus's state)
  bool bus;
};

void outputs_begin(const outputs_on &on);

// The read loop's hooks: every record, the flush before each wait, and the
// alarms' own deadlines.
loop_hooks outputs_hooks();

// One record straight to the outputs (the summary, which no alarm sees).
bool outputs_take(const watch_record &r);
