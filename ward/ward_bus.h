// The ward's bus as the view reads it: one connection to NATS, the ward's
// bucket watched, and a bed's kept records read from the ward's stream when
// a screen opens the bed.
//
//   - the bucket ward_W: every bed's state now (a station puts its own at
//     most four times a second and every 5 s), watched from the view's
//     start: first every bed's last state (a view opened late has the whole
//     ward at once), then each put as it comes, onto the board
//     (ward_board.h);
//   - the stream WARD_W: a bed's records (ward.W.bed.B.record), read on
//     demand by an ordered consumer of the view's own that goes away with
//     the read: the kept hours, the last `ward_history_most` records;
//   - the bus away is said once, with why, and again when it is back, each
//     with the time of day; the board has it, so every screen does.  The
//     watch is made again on every reconnection: a server restarted has
//     forgotten it, and the bucket's last states are read again.
//
// The view publishes nothing: its user needs only to read (the shipped
// nats-ward.conf's "views").  Nothing here waits for a screen.
#pragma once

#include <cstddef>
#include <string>

// A bed's records given to a screen at most.
constexpr std::size_t ward_history_most = 20000;

struct ward_bus_settings {
  const char *url;
  const char *ward;
  const char *credentials;  // USER:PASSWORD or a .creds file; nullptr: none
  const char *ca;           // for tls://, or nullptr: the system's
};

// Starts the bus's thread.  False, with why, when the credentials cannot be
// read; a bus that cannot be reached is no failure: the board says it.
bool ward_bus_start(const ward_bus_settings &s, std::string *why);

// The records the stream keeps of `bed`, oldest first, as one JSON object
// {"bed": ..., "records": [...], "cut": N}; false, with why in `out`, when
// the bus cannot give them now.  For a thread of its own: it waits for the
// bus (a few seconds at most).
bool ward_bus_history(const std::string &bed, std::string *out);

// Stops watching and closes the connection.
void ward_bus_stop();
