// The watch as lines of text and as JSON objects: the monitor's own output,
// rendered from the watch's records (watch_record.h).
//
//   - a frame: one line on standard output, or with --json one object;
//   - an event: one line on standard error with the time of day, and with
//     --json also an object on standard output, among the frames in the
//     order it happened, marked by its "event" key;
//   - the summary: three lines on standard error.
//
// Standard output is fully buffered; watch_output_flush writes out what it
// holds, as the read loop does before every wait.
#pragma once

#include <cstddef>

#include "monitor/alarms.h"
#include "monitor/watch_record.h"

// A record's kind as its JSON object's "event" names it ("frame" for a
// frame, which has no such key), and the store's kind column.
const char *watch_kind_name(record_kind k);

// With the readings' units, where given, on the alarm lines.
void watch_output_begin(bool json, const reading_units &units);

// Renders one record; false when standard output refused it.
bool watch_output(const watch_record &r);

// False when standard output refused what it held.
bool watch_output_flush();

// A record as the JSON object --json gives it (without a newline), for any
// output: a frame, an event marked by its "event" key, and, here only, the
// summary's figures ("summary").
// Returns its length; out (NUL-terminated) needs watch_json_room bytes.
constexpr std::size_t watch_json_room = 320;
std::size_t watch_json(const watch_record &r, char *out, std::size_t room);
