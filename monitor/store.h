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
//     WAL mode, each commit synced (synchronous=FULL), a commit before every
//     wait of the read loop (so a live line's frame is committed at once)
//     and at most a second after the first record it holds (a capture's);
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
// Nothing here reads the line or writes standard output.
#pragma once

#include <cstddef>
#include <cstdio>
#include <string>

#include "monitor/watch_record.h"

// Opens (making it if absent) the store at `path` for the watch `watch_id` of
// `watched`.  False, with why, when it cannot be the store at all (another
// monitor has it, it is no SQLite database): the watch must not start.  A
// store that opens but cannot be written is a failing store, said, and the
// watch goes on.
bool store_open(const char *path, const char *watch_id, const char *watched, const char *name,
                double period_s, double keep_hours, std::string *why);

// Appends one record with its JSON object (watch_json's), never failing the
// watch, never waiting on a client.
void store_add(const watch_record &r, const char *json);

// Commits what is pending: before each wait of the read loop.
void store_flush();

// Marks the watch ended and closes the store.
void store_close();

struct store_figures {
  bool open;
  unsigned long long stored;      // records committed
  unsigned long long not_stored;  // records lost to a failing store
  bool failing;
};

store_figures store_figures_now();

// A stored span as CSV on `out`: "frames" (one row per frame) or "events"
// (the events and alarm changes), from `from_utc` to `to_utc` (ISO 8601
// UTC, either empty for no bound).  Read-only: opens the store without
// locking it.  Returns 0, or 1 with the reason on standard error.
int store_export_csv(const char *path, const char *what, const char *from_utc, const char *to_utc,
                     FILE *out);

// The same, into a string, for the page's /export.csv (a connection of its
// own, read-only); false when the store cannot be read.
bool store_export_text(const char *what, const char *from_utc, const char *to_utc,
                       std::string *out);
