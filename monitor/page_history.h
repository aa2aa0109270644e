// What the watch's page is given: every record of the watch so far, kept in
// fixed memory, and the state of the watch now.
//
// The read loop's thread puts each record in (page_history_add) as it
// happens; the HTTP server's thread reads it (page_history_next,
// page_history_state) for each client.  One lock guards both, and
// it is held only to copy one record in or out: a client, however slow or
// stuck, never holds it while it waits, so it never delays the line.
//
// Kept: the last 16384 records as their JSON objects, numbered from 1 (at
// one frame per 20 s, more than three days of readings and intervals with
// their events), and the pictures of the last 16 frames.
#pragma once

#include <cstddef>
#include <string>

#include "monitor/alarms.h"
#include "monitor/watch.h"
#include "monitor/watch_record.h"

// The records kept (the oldest go first).
constexpr std::size_t page_history_kept = 16384;

// Starts the history of a watch of `watched`, whose frames are due every
// `period_s` seconds, for a unit named `name`.
void page_history_begin(const char *watched, const char *name, double period_s,
                        const reading_units &units = {});

// Keeps one record (never fails, never waits for a client); with its JSON
// object (watch_json's, `length` bytes) where the caller has it already.
// Its waiters are woken by page_history_wake.
void page_history_add(const watch_record &r);
void page_history_add(const watch_record &r, const char *json, std::size_t length);

// Keeps one record read back from the store: of an earlier watch (sent as
// an "earlier" event, which leaves the state now as it is), or a mark of
// this one.
void page_history_add_kept(const char *json, std::size_t length, bool earlier);

// The history is a stored night reviewed (--review): no line, nothing now;
// the state says so, with the span's first and last records' times, and
// the streams end once they have given every record.
void page_history_review(const char *first_utc, const char *last_utc);

// This watch's identity, 16 hex digits drawn at page_history_begin: with
// every record's id ("id: N/WATCH") and in the state, so that a page knows
// a new watch on the same address from the one it had.
const char *page_history_watch();

// The record after number `after` as a Server-Sent Events message, never
// waiting.  Returns the message's length, written to out (room: at least
// 4096 bytes); 0 when there is none yet; -1 once the history has ended
// (page_history_end) and every record was given.  A number older than the
// oldest kept gives the oldest kept.
long page_history_next(unsigned long long *after, char *out, std::size_t room);

// Wakes page_history_wait for the records added: once standard output has
// them, so that the page's clients never come before it.  (A waiter looks
// again within its wait however, as in a flood, where none is made.)
void page_history_wake();

// Waits up to `wait_ms` for a record after number `*seen`, or the history's
// end.  Returns 1 when one came (*seen set to the newest), 0 when none did
// in time, -1 once the history has ended.  For the one thread that wakes
// the streams waiting for their next record, which have no thread each.
int page_history_wait(unsigned long long *seen, int wait_ms);

// The newest record's number (0: none yet), and whether the history ended.
unsigned long long page_history_newest(bool *ended);

// The state of the watch now as a JSON object, whole however long the
// names.
std::string page_history_state();

// The intervals between frames, counted in buckets that are fractions and
// multiples of the period (a histogram's, each bucket counting the intervals
// up to its bound).
constexpr std::size_t page_interval_buckets = 9;
constexpr double page_interval_bucket_periods[page_interval_buckets] = {0.5, 0.9, 0.99, 1.01, 1.1,
                                                                        1.5, 2,   5,    10};

// The state of the watch now, copied out at one moment.
struct page_snapshot {
  const char *device;   // what is watched, as the person named it
  const char *name;     // the unit's name
  reading_units units;  // each reading's unit, where given
  double period_s;
  timespec started;  // the watch's start, real time
  bool ended;
  unsigned long long records;
  watch_figures figures;
  unsigned long long reconnects;
  bool have_frame;
  timespec last_frame;     // real time
  decoded_frame frame;     // the last frame's readings
  bool overdue;            // a frame is overdue now
  timespec overdue_since;  // real time, while overdue
  bool connected;          // the line is there (not hung up)
  bool away;               // hung up, and waited for
  timespec away_since;     // real time, while away
  unsigned long long interval_buckets[page_interval_buckets];
  double interval_sum_s;
  // Every alarm that has been on in the watch: whether it is on now, and at
  // which priority (its last).
  struct alarm_now {
    const char *name;
    bool technical;
    bool on;
    alarm_priority priority;
    timespec since;  // real time: when the condition began
  } alarms[8];
  std::size_t alarm_count;
  bool review;  // a stored night reviewed, no line watched
  // The store (--store), when the metrics are asked for.
  bool store_on;
  unsigned long long stored, not_stored, store_failures;
  bool store_failing;
  // Answers cut because their client went away (a tab closed, a stream cut).
  unsigned long long clients_cut;
  // The bus (--bus), when the metrics are asked for.
  bool bus_on, bus_up;
  unsigned long long bus_published, bus_waiting, bus_lost;
};

page_snapshot page_history_snapshot();

// Ends the history: every wait in page_history_next ends, and once its
// client has every record, it is told the history is over.
void page_history_end();
