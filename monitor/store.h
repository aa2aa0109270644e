// The watch kept (--store PATH): every record of the watch (each frame with
// its time, number, readings, interval and picture's CRC, the last frames'
// pictures too, and every event and alarm change) appended to an SQLite
// database, so that a restart forgets nothing and a night can be reviewed
// and exported the next day.
//
// What it promises:
//   - a record is stored before any output shows it (the sink stores first);
//   - a crash, a kill -9 or a power cut at any moment loses at most the
//     records of the last second and never corrupts the database: SQLite in
//     WAL mode, a commit before every wait of the read loop (so a live
//     line's frame is committed at once, before it is shown) and at most a
//     second after the first record it holds (a capture's); the commits
//     given to the disk (synced) after standard output, at least once a
//     second while records come, never on the line's path;
//   - each record once: numbered in its watch, the pair unique;
//   - a restart with the same store carries on: the record numbers (ids) go
//     on, the new watch is a row of its own, the one before it marked ended
//     (at its last record, if it did not say so), and the start an event;
//   - what is older than --keep (default 72 hours) is removed a little at a
//     time, never more than 200 records a commit, so the line never waits
//     for a clean-up;
//   - a store that fails (a full disk, a read-only file, a database locked
//     or corrupt) never stops the watch: it is said once with the reason,
//     and again when it works again; the records not stored are counted in
//     /metrics;
//   - one monitor for each store: a second is refused at once.
//
// Nothing here reads the line or writes standard output.  The writer (the
// read loop's: open, add, flush, sync, close) is store.cpp; the readers
// (the page's, the bus's and a review's, each on a connection of its own)
// are store_read.cpp; what both keep to is store_common.h.
#pragma once

#include <cstddef>
#include <cstdio>
#include <string>
#include <vector>

#include "monitor/alarms.h"
#include "monitor/watch_record.h"

// Opens (making it if absent) the store at `path` for the watch `watch_id` of
// `watched`, and starts its check (SQLite's quick check, on a thread and a
// connection of its own: a large store's reads the whole file).  Returns -1
// to go on; or, with why, the status to end with when it cannot be the store
// at all: 2 for a path that is no store (a folder, a FIFO, a file that is no
// SQLite database, another program's database or a store's tables replaced
// by views or triggers), 1 for another monitor's.  What it keeps may be read
// (store_kept_records) while the check goes on.
int store_open(const char *path, const char *watch_id, const char *watched, const char *name,
               double period_s, const reading_units &units, double keep_hours, std::string *why);

// Waits for the check's verdict and begins the watch in the store, before
// any record is added.  Returns -1 to go on, or the status (2) to end with,
// and why, for a file that is no SQLite database after all.  A store that
// opens but cannot be written, or is corrupt, is a failing store, said, and
// the watch goes on; a corrupt one is never written into.
int store_begin(std::string *why);

// Appends one record with its JSON object (watch_json's), never failing the
// watch, never waiting on a client.  Returns its number in the watch (the
// records are numbered whether or not a failing store keeps them).
unsigned long long store_add(const watch_record &r, const char *json);

// Commits what is pending, without waiting for the disk: before each wait
// of the read loop, and before standard output is written.
void store_flush();

// Gives the disk what is committed, at most once a second (a checkpoint of
// the log may do it sooner): after standard output is written, and when
// store_sync_due_at falls due, so that a crash of the machine loses at most
// the last second.
void store_sync();

// When store_sync must next be called (seconds since the watch began; < 0:
// nothing waits for the disk).
double store_sync_due_at();

// Marks the watch ended and closes the store.
void store_close();

struct store_figures {
  bool open;
  unsigned long long stored;      // records committed
  unsigned long long not_stored;  // records lost to a failing store
  unsigned long long failures;    // times it began to fail
  bool failing;
};

store_figures store_figures_now();

// A stored span as CSV: "frames" (one row per frame) or "events" (the
// events and alarm changes), from `from_utc` to `to_utc` (ISO 8601 with its
// zone, either empty for no bound), in the records' order.  Read on a
// connection of its own, read-only, a batch of rows at a time: its memory
// a batch's whatever the span, no read held open between two batches (the
// writer's log is never held back by a slow client), no batch longer than
// its time.  Text the store holds is quoted, and a field a spreadsheet
// would take for a formula is given as text.
//
// Opened on the store at `path`, or on the store served when `path` is
// nullptr: nullptr, with why, for a span or a kind that is not one, or a
// store that cannot be read.  Read with store_export_read until it gives 0
// (the end) or -1 (the store failed: store_export_failure says why); ended
// with store_export_close.
struct store_export;
store_export *store_export_open(const char *path, const char *what, const char *from_utc,
                                const char *to_utc, std::string *why);
long store_export_read(store_export *e, char *out, std::size_t room);
const char *store_export_failure(const store_export *e);
void store_export_close(store_export *e);

// The export of the store at `path` on `out` (--review PATH --export-csv).
// Returns 0, or 1 with the reason on standard error.
int store_export_csv(const char *path, const char *what, const char *from_utc, const char *to_utc,
                     FILE *out);

// Whether there is a store to read for the page: one opened (kept on after
// its watch ended, for the page still served) or one reviewed.
bool store_readable();

// A stored night reviewed (--review PATH --listen): the store opened
// read-only, never written, never locked, so that it may be the store of a
// watch going on.  What the page is told of it: the last watch's device,
// name and period, and the span kept.  False, with why, when PATH is no
// store.
struct store_review_facts {
  std::string device, name;
  std::string units[reading_count];  // each reading's unit the watch was given, or ""
  double period_s;
  std::string first_utc, last_utc;  // the first and the last record kept
  unsigned long long watches, records;
};
bool store_review_open(const char *path, store_review_facts *facts, std::string *why);

// The records kept of the watches before this one (in a review, of every
// watch), oldest first, the newest `most` of them, for the page: each
// watch's records between a "watch_began" record and, once it has ended, a
// "watch_ended" one ("said": false when it ended without a word, killed or
// crashed: then at its last record, as the watch now will mark it once it
// has begun).  A watch's own summary is left to its
// "watch_ended", a restart to the marks.  When there were any, the watch now
// gets its "watch_began" last, as one of its own (earlier: false).  Each
// JSON object, at most `room` - 1 bytes, goes to `take`; returns how many.
using store_take = void (*)(const char *json, std::size_t length, bool earlier);
std::size_t store_kept_records(std::size_t most, std::size_t room, store_take take);

// The summary of a span of what is kept (from_utc to to_utc, ISO 8601 UTC,
// either empty for no bound) as one JSON object: its frames and the
// watches they are of, their intervals (min, median, max), each reading's least,
// greatest and mean, the silences, the frames they missed, the hang-ups,
// the bytes dropped and the alarms begun by priority.  False, with why,
// when the span or the store cannot be read.
bool store_span_summary(const char *from_utc, const char *to_utc, std::string *out,
                        std::string *why);

// What a bus missed (bus.h): up to `most` records kept after the one
// numbered `after` of the watch `watch_id` (after < 0: from that watch's
// beginning), in the order they were kept, through the watch now; each
// watch's beginning is a record of number 0, its mark ("watch_began").
// When the store does not know `watch_id` (a bus that has nothing of this
// station yet), from the first watch still going or ended since `since_utc`
// (what the bus would still keep).  Read on a connection of its own; false
// when the store cannot be read.
struct store_missed {
  std::string watch;
  long long number;
  std::string json;  // one line
};
bool store_records_after(const char *watch_id, long long after, const char *since_utc,
                         std::size_t most, std::vector<store_missed> *out);
