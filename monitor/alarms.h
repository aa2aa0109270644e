// The watch's alarms, as vital-signs monitors keep them:
//
//   - physiological: a reading past a limit the person set (--limit); said
//     once the crossing has lasted its delay, ended once the reading is back
//     inside by its hysteresis margin; where frames stop, not ended but
//     said unknown, until a frame tells;
//   - technical: the unit silent (a frame overdue), at medium priority,
//     raised to high once the silence has gone on past --escalate; the line
//     hung up or away, at high priority.
//
// Each alarm begins once and ends once, each with a priority (high, medium,
// low).  The alarm model only watches records (watch_record.h) and a clock:
// it makes alarm records of its own and hands them, in order, to the same
// sink, so that every output says the same alarms.  It knows no output.
#pragma once

#include <cstddef>
#include <string>

#include "monitor/readings.h"
#include "monitor/watch_record.h"

// Each reading's unit, as the integrator gave it (--unit), or null: none is
// guessed, for the unit's own are not known.
using reading_units = const char *[reading_count];

// One limit: either bound may be left out.
struct alarm_limit {
  bool set;
  bool has_low, has_high;
  int low, high;
  alarm_priority priority;  // default medium
  double delay_s;           // < 0: half the period
  int hysteresis;           // default 1
};

// Parses "READING=LOW:HIGH[,priority=P][,delay=S][,hysteresis=N]" into the
// limits table (bounds and hysteresis 0 to 255, each setting once); false
// when it is no such thing, or names a reading limited already, with what is
// wrong in `why`, naming the option.
bool alarm_limit_parse(const char *text, alarm_limit (&limits)[reading_count], std::string *why);

// Starts the model: the limits set, the unit's period, and how long past due
// a silence raises its alarm's priority.
void alarms_begin(const alarm_limit (&limits)[reading_count], double period_s, double escalate_s);

// Takes one record of the watch (before the outputs have it) and hands the
// alarm records it makes to `sink`, after the record itself; false when the
// sink refused one.
bool alarms_take(const watch_record &r, watch_sink sink);

// When the next alarm falls due on the clock alone (seconds since the
// watch began; < 0: none), and the alarms due by `now`, handed to `sink`.
double alarms_due_at();
bool alarms_tick(const watch_moment &now, watch_sink sink);

// The summary's line of alarms ("alarms: none", or each alarm's count and
// its longest); its length.
std::size_t alarms_summary(char *out, std::size_t room);

const char *alarm_priority_name(alarm_priority p);
