// One record for each thing a watch of the line sees: a decoded frame, or an
// event (a frame overdue, frames again after a silence, bytes discarded, a
// hang-up, the device back, bytes left at the end, the summary).
//
// The read loop makes the records and hands each, in the order it happened,
// to one sink; it knows none of the outputs.  Every output (the text lines,
// the JSON objects, and whatever else shows the watch) renders the same
// record, so they cannot disagree on what happened or when.
//
// A record is only valid during the call that hands it over: a frame's bytes
// are the read buffer's.
#pragma once

#include <cstddef>

#include "monitor/frame_decoder.h"
#include "monitor/watch.h"

enum class record_kind {
  frame,        // a whole frame, decoded
  overdue,      // no frame for a period and a half: once per silence
  resumed,      // the frame that ends a silence reported overdue (before that frame's record)
  discarded,    // bytes that are not a whole frame, dropped
  hangup,       // the far end hung up
  reconnected,  // the device back behind its path after a hang-up
  leftover,     // bytes left at the end of the stream, not a whole frame
  alarm,        // an alarm begins, is raised, goes unknown or ends (alarms.h)
  summary,      // the watch summed up, at its end, on every way out
};

enum class alarm_priority { low, medium, high };

enum class alarm_change {
  begins,   // the alarm is on
  raised,   // its priority went up
  unknown,  // frames stopped while it was on: its reading is not known
  ends,     // the alarm is off
};

// What an alarm record says.
struct alarm_event {
  alarm_change change;
  bool technical;    // the equipment or the line, not a reading
  const char *name;  // a reading's JSON name, "unit_silent" or "line_away"
  const char *says;  // for a technical alarm, what a person reads
  alarm_priority priority;
  bool has_value;
  int value;  // the reading that began or ended it
  bool has_low, has_high;
  int low, high;  // its limits
  int hysteresis;
  double lasted_s;  // ends, raised: how long it has been on
};

struct watch_record {
  record_kind kind;
  watch_moment when;
  // frame, resumed: the frame's number, interval, and the silence it ended
  frame_arrival arrival;
  // frame: what it says, and its status_frame_size bytes
  decoded_frame frame;
  const unsigned char *bytes;
  // overdue: how long the silence has lasted, and the frame before it
  overdue_silence silence;
  // discarded, leftover: how many bytes
  std::size_t dropped;
  // leftover: whether the stream was a capture (a regular file), which
  // cannot tell leftover bytes at its start from those at its end
  bool capture;
  // hangup: whether the monitor waits for the device to come back, and
  // whether it was not there at the start (no hang-up: never there yet)
  bool waiting;
  bool absent;
  // reconnected: how long the device was away
  double away_s;
  // hangup, reconnected, summary: what is watched, as the person named it
  const char *watched;
  // alarm
  alarm_event alarm;
};

// Hands one record to the outputs; false when one that must not fail
// (standard output) refused it.
using watch_sink = bool (*)(const watch_record &);
