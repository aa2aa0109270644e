// What a watch of the line has seen, and the clock its lines carry.
//
// A person reads a watch's log the next morning beside other logs and other
// machines' clocks, so every line carries the time of day; and a monitoring
// unit that goes quiet matters more than any one frame, so the watch knows
// when the next frame is due and says when it is overdue.
//
// What it owns (process-wide: a monitor keeps one watch): the moment the
// watch began, the last frame's moment and number, whether the current
// silence has been reported, and the counts the summary gives at the end:
// frames, bytes dropped, silences and the frames they missed, hang-ups, and
// every interval between two frames (kept as counts per millisecond up to
// 65.535 s, so that the median is exact to the millisecond in fixed memory
// however long the watch, and per second beyond, each second with its
// shortest and longest interval: a median there is exact where it is one of
// them, within its second otherwise, and never outside the intervals seen).
//
// Two clocks are read together: the monotonic one for every interval and
// deadline (a clock set by hand or by NTP during the night moves no frame),
// and the real one for the time of day shown.
//
// Nothing here blocks or reads the line.
#pragma once

#include <time.h>

#include <cstddef>
#include <cstdio>

// One moment, on both clocks.
struct watch_moment {
  timespec mono;
  timespec real;
};

watch_moment watch_now();

// Seconds from a to b on the monotonic clock.
double watch_between(const watch_moment &a, const watch_moment &b);

// Starts the watch: frames are due every `period_s` seconds, and overdue
// once none has come for a period and a half.
void watch_begin(const watch_moment &now, double period_s);

const watch_moment &watch_started();

// Seconds from the watch's start to m, on the monotonic clock.
double watch_at(const watch_moment &m);

// What a frame's arrival tells: its interval since the frame before (< 0
// for the first), and, when it ends a silence that was reported overdue,
// how long that silence lasted and how many frames it missed.
struct frame_arrival {
  unsigned long long number;
  double interval_s;
  bool ends_silence;
  double silence_s;
  unsigned long long missed;
};

frame_arrival watch_frame(const watch_moment &now);

// The frames a silence of `silence_s` has missed, the one that ends it not
// among them: before the first frame (`first`) the unit's phase is unknown,
// and a frame every period would have come at least this many times;
// between two frames, the periods it lasted, rounded, less the one that
// ends it.
unsigned long long watch_frames_missed(double silence_s, double period_s, bool first);

// The unit's own cycle: the period unless the person gives another, and
// what a period no watch could have (a crafted store's) is read as; and the
// longest a watch may have.
constexpr double unit_period_s = 20.0;
constexpr double longest_period_s = 86400.0;

// A frame is overdue once none has come for this many periods: late enough
// that a unit's jitter is never taken for a silence, soon enough that a
// silence is said before a second frame is missed.
constexpr double overdue_periods = 1.5;

// The moment (monotonic, as seconds since the watch began) at which the
// current silence becomes overdue, or < 0 once it has been reported.
double watch_overdue_at();

// What an overdue silence says when it is reported: how long it has lasted,
// and the last frame (number 0: none yet; then `last` is the watch's start).
struct overdue_silence {
  double silence_s;
  unsigned long long last_number;
  watch_moment last;
};

// Marks the current silence reported (once per silence) and returns it.
overdue_silence watch_overdue(const watch_moment &now);

void watch_dropped(std::size_t bytes);
void watch_hung_up();

// The watch's figures so far: frames, bytes dropped, silences and the
// frames they missed, hang-ups, and the intervals (how many; the least, the
// median and the greatest, 0 while there are none).
struct watch_figures {
  unsigned long long frames, dropped, silences, missed, hang_ups, intervals;
  double shortest, median, longest;
};

watch_figures watch_figures_now();

// The summary, as ping gives one, on `to`: what was watched and for how
// long, and the figures.
void watch_summary(FILE *to, const char *what, const watch_moment &end);
