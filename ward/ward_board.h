// The ward's board: what the view knows of each bed and of its bus, one
// value (board_state) made anew by board_begin, and the one stream every
// screen reads it from.
//
// Each bed: the station's last state from the ward's bucket (the page's
// /state with the bed, the ward and the alarms on), when it was put, and
// what the view judges of it:
//   - silent on the bus: nothing put for --silent-after seconds (a station
//     puts its state at least every 5 s) while the bus is there; ended when
//     a state comes again;
//   - never heard: a bed listed with --beds of which nothing has come
//     --silent-after seconds after the bus was there.
// The bus: there or away (since when, why, on which server).
//
// The stream: each bed and the view itself are one item with a number, the
// board's count of changes when it last changed; a screen is sent, in
// order, each item changed after the last number it has (a new screen, or
// one whose number is of another view, every item).  An item is sent as it
// is now, so that a screen that was away is sent each bed once, not every
// state it missed.  Each message is one Server-Sent Event:
//
//   id: NUMBER/VIEW
//   data: {"kind": "bed", "bed": ..., "expected": ..., "heard": ...,
//          "silent_since": ..., "never": ... (each a moment or null), "state": {...} or null}
//   data: {"kind": "view", "ward": ..., "view": ..., "now": ..., "bus": {...},
//          "silent_after": ..., "beds": [...]}
//
// Each change is said on standard error with the time of day (report.h):
// a bed silent, heard again, never heard.  Thread-safe: the bus's thread
// writes, the server's read.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

// The beds one view holds.
constexpr std::size_t ward_bed_room = 128;

struct board_settings {
  const char *ward;
  const char *const *beds;  // listed with --beds, in their places
  std::size_t bed_count;
  double silent_after_s;
};

void board_begin(const board_settings &s);

// A bed's state as the bucket has it: its revision, and when it was put
// (nanoseconds since the epoch, the server's clock).  Refused: not a bed's
// name, no room left, not JSON, too long; known: the state the board has,
// or an older one (a bucket read again after the bus came back).  A
// bucket made anew (its revisions from 1 again) is known by its later
// puts.
enum class board_taken { taken, known, refused };
board_taken board_put(const char *bed, const char *json, std::size_t length, std::uint64_t revision,
                      std::int64_t put_ns);

// The bus there (with the server it is on) or away (with why).
void board_bus(bool up, const std::string &words);

// Judges the silences by now; called a few times a second.
void board_tick();

// The whole board now, one JSON object: {"view": ..., "beds": [...]}.
std::string board_json();

// Whether json[0, length) is one JSON object, whole, and nothing after it:
// what comes from the bus is input like any other, and is sent on to the
// screens only when it is.
bool ward_json_object(const char *json, std::size_t length);

// Whether `bed` is a name the board could hold (1 to 32 letters, digits,
// '-' or '_').
bool board_bed_name_ok(const char *bed);

// The stream, as page_server.h's page_stream_source has it.
long board_next(unsigned long long *after, char *out, std::size_t room);
int board_wait(unsigned long long *seen, int wait_ms);
unsigned long long board_newest(bool *ended);
unsigned long long board_resume(const char *last_event_id);
void board_end();
