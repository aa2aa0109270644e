// The watch on the ward's bus (--bus URL --ward W --bed B): every record the
// station makes published to NATS JetStream, for the ward's views.
//
// What goes where:
//   - each record (a frame, an event, an alarm change, the summary) on the
//     subject ward.W.bed.B.record, as its JSON object (watch_json's) with
//     two keys in front: "watch", the watch's identity, and "number", the
//     record's number in its watch (the store's, with --store).  A watch
//     begins with a mark of number 0 ("event": "watch_began", its device,
//     name and period).  Pictures are not published;
//   - the ward's stream, WARD_W (subjects ward.W.>), keeps them --bus-keep
//     hours (default 72); made by the first station that finds it absent;
//   - the state of each bed now (the page's /state: the last frame, the
//     alarms on, overdue, away, ended) in the key-value bucket ward_W under
//     the bed's name, put at most four times a second: a view that opens
//     late has every bed at once without reading the stream.
//
// What it promises:
//   - it never delays the line: records wait in a queue of bus_queue_room,
//     taken by a thread of its own; a bus slow, full, away or refusing
//     costs the read loop a copy;
//   - nothing twice: each message carries its id (Nats-Msg-Id: WATCH-NUMBER),
//     which the stream's duplicate window drops when sent again, and after
//     every (re)connection the publisher asks the stream for the bed's last
//     record and carries on after it;
//   - nothing lost that the station still has: with --store, what the queue
//     could not hold, and what a station stopped or killed while the bus
//     was away never sent, goes out from the store once the bus is back, in
//     order, before the live records; without a store the queue's oldest go
//     first when it is full, counted as lost;
//   - a bus that goes away is said once on standard error with the reason,
//     and again when it is back; /metrics counts what was published, what
//     waits and what was lost.
//
// Nothing here reads the line or writes standard output.
#pragma once

#include <cstddef>
#include <string>

#include "monitor/alarms.h"

// The records the queue holds while the bus is slow or away.
constexpr std::size_t bus_queue_room = 4096;

// Why a --bus, --ward or --bed is refused, or nullptr when it is sound:
// servers as nats://HOST:PORT or tls://HOST:PORT, comma-separated, with no
// user or password in them (those come from a file), plain nats:// only to
// this machine; ward and bed names of 1 to 32 letters, digits, '-' or '_'.
const char *bus_url_problem(const char *url);
bool bus_name_is_plain(const char *name);

struct bus_settings {
  const char *url;
  const char *ward;
  const char *bed;
  const char *credentials;  // a file: "USER:PASSWORD" on one line, or a NATS .creds file
  const char *ca;           // a CA's certificate for tls://, or nullptr: the system's
  double keep_hours;        // what the ward's stream keeps, when this station makes it
  int replicas;             // the stream's replicas, when this station makes it
  bool from_store;          // records the queue lost are read back from the store
};

// The watch now: what its mark says.
struct bus_watch {
  const char *watch_id;
  const char *device;
  const char *name;
  double period_s;
  const char *started_utc;
};

// Starts publishing.  False, with why, when the credentials cannot be
// read; a bus that cannot be reached is no failure: it is said, and
// records wait for it.
bool bus_start(const bus_settings &s, const bus_watch &w, std::string *why);

// Queues one record (never fails, never waits): its number and its JSON.
void bus_add(unsigned long long number, const char *json, std::size_t length);

// Wakes the publisher: after the store has committed, before each wait.
void bus_flush();

// Publishes what waits, for up to `drain_s`, then closes the connection;
// says what was left.
void bus_stop(double drain_s);

struct bus_figures {
  bool on;
  bool up;                       // connected now
  unsigned long long published;  // records the stream took
  unsigned long long waiting;    // records queued, not yet taken
  unsigned long long lost;       // records dropped from a full queue, no store to send them from
};

bus_figures bus_figures_now();
