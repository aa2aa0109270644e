/*
 * Turns watch records into output: a frame becomes one line of text or JSON, and other events
 * become a sentence for a person and a JSON object. watch_output prints a record, while watch_json
 * writes the JSON form into a caller's buffer; both rely on frame_line, words_of and event_json,
 * so a record's JSON is the same either way. The output form and the units are process-wide state
 * set by watch_output_begin, which has to run before anything is written to standard output.
 */
#include "monitor/watch_output.h"

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "monitor/alarms.h"
#include "monitor/readings.h"
#include "monitor/report.h"
#include "monitor/time_words.h"

namespace {

bool json_output = false;
// Indexed like readings, null where no unit is given. Only pointers are kept, so the strings must
// outlive the output.
reading_units units_given = {};

// One output line, put together by hand: formatted printing of every field
// of every frame would be most of the cost of decoding a long capture.
struct text_line {
  // Not NUL-terminated: length marks the end, so the text is written and copied by count.
  char text[320];
  std::size_t length = 0;
  void put(const char *s) {
    while (*s != '\0') text[length++] = *s++;
  }
  // Digits are produced lowest first, then copied in reverse. A min_digits of 1 makes zero print
  // as "0"; 3 pads 7 to "007".
  void put_number(unsigned long long value, int min_digits = 1) {
    char digits[24];
    int n = 0;
    while (value != 0 || n < min_digits) {
      digits[n++] = static_cast<char>('0' + value % 10);
      value /= 10;
    }
    while (n > 0) text[length++] = digits[--n];
  }
  void put_seconds(double s) {
    // Rounding to whole milliseconds before splitting lets a carry reach the seconds: 1.9996
    // becomes 2000 ms and prints as "2.000".
    const auto ms = static_cast<unsigned long long>(std::llround(s * 1000));
    put_number(ms / 1000);
    put(".");
    put_number(ms % 1000, 3);
  }
  void put_hex32(std::uint32_t value) {
    // Takes four bits at a time from the top, so leading zeros are kept and the result is eight
    // digits wide.
    for (int shift = 28; shift >= 0; shift -= 4)
      text[length++] = "0123456789abcdef"[(value >> shift) & 0xf];
  }
};

// A frame as a line of text, or as a JSON object (without its newline).
std::size_t frame_line(const watch_record &r, bool json, text_line &l) {
  // Both forms take the same values in the same order; they differ in the words around them and in
  // the time of day, UTC in JSON and local in text. The line must come in empty for the returned
  // length to be this frame's alone.
  const frame_arrival &a = r.arrival;
  const decoded_frame &f = r.frame;
  char stamp[32];
  if (json) {
    l.put("{\"frame\": ");
    l.put_number(a.number);
    l.put(", \"at\": ");
    l.put_seconds(watch_at(r.when));
    l.put(", \"time\": \"");
    time_utc(r.when.real, stamp);
    l.put(stamp);
    l.put("\", \"interval\": ");
  } else {
    time_local(r.when.real, stamp);
    l.put(stamp);
    l.put("  frame ");
    l.put_number(a.number);
    l.put("  at ");
    l.put_seconds(watch_at(r.when));
    l.put(" s  interval ");
  }
  // A negative interval marks the first frame, which has none before it. It must not reach
  // put_seconds, which converts to unsigned.
  if (a.interval_s < 0) {
    l.put(json ? "null" : "-");
  } else {
    l.put_seconds(a.interval_s);
    if (!json) l.put(" s");
  }
  for (std::size_t i = 0; i < reading_count; ++i) {
    l.put(json ? ", \"" : "  ");
    l.put(json ? readings[i].name : readings[i].line_words);
    l.put(json ? "\": " : " ");
    l.put_number(static_cast<unsigned long long>(reading_value(f, i)));
  }
  l.put(json ? ", \"picture\": {\"size\": " : "  picture ");
  l.put_number(frame_picture_size);
  if (json) {
    l.put(f.picture_all_zero ? ", \"all_zero\": true, \"crc32\": \""
                             : ", \"all_zero\": false, \"crc32\": \"");
  } else {
    l.put(f.picture_all_zero ? " bytes, all zero, crc32 " : " bytes, not all zero, crc32 ");
  }
  l.put_hex32(f.picture_crc32);
  // Closes the checksum's string, the picture object and then the frame object.
  l.put(json ? "\"}}" : "");
  return l.length;
}

bool print_frame(const watch_record &r) {
  text_line l;
  frame_line(r, json_output, l);
  l.put("\n");
  // This only fills the stream's buffer unless it is full; a short count is reported as false.
  return fwrite(l.text, 1, l.length, stdout) == l.length;
}

// What an event says: its name for a log consumer, its JSON members after
// "event", "at" and "time" (empty, or starting with ", "), and the text a
// person reads.
struct event_words {
  const char *event = "";
  char fields[256] = "";
  // Room for any path the system allows, in "hung up: PATH, waiting ...".
  char text[4096 + 256] = "";
};

// "!!! high": the priority as it cannot be mistaken, as monitors mark it.
const char *priority_words(alarm_priority p) {
  return p == alarm_priority::high     ? "!!! high"
         : p == alarm_priority::medium ? "!! medium"
                                       : "! low";
}

// Fills the text and the JSON members; words_of has already set the event's name. The pieces are
// made first and stay empty where they do not apply, so the sentences below can include them
// without further tests.
void alarm_words(const alarm_event &a, event_words &w) {
  // Indexed by the enumerator's numeric value, so the order here must follow that of alarm_change.
  static const char *const changes[] = {"begins", "raised", "unknown", "ends"};
  const char *change = changes[static_cast<int>(a.change)];
  char limits[48] = "", lasted[48] = "", value[96] = "", fields[160] = "";
  if (!a.technical) {
    char low[16] = "", high[16] = "";
    if (a.has_low) snprintf(low, sizeof low, "%d", a.low);
    if (a.has_high) snprintf(high, sizeof high, "%d", a.high);
    // A missing limit leaves its side of the colon empty: with only a high limit of 120 the text
    // has "limits :120", and the JSON has low null and high 120.
    snprintf(limits, sizeof limits, "limits %s:%s", low, high);
    snprintf(fields, sizeof fields, ", \"low\": %s, \"high\": %s", a.has_low ? low : "null",
             a.has_high ? high : "null");
  }
  // A reading is said in a person's words, with its unit where given.
  const std::size_t reading = a.technical ? reading_count : reading_of(a.name, strlen(a.name));
  // An index of reading_count stands for no reading, as for a technical alarm, and must not be
  // used on units_given or readings.
  const char *unit = reading < reading_count ? units_given[reading] : nullptr;
  if (a.has_value) {
    // Both tests are strict, so a value equal to a limit is inside. With a low limit of 50, a
    // value of 45 and the unit "bpm", the piece becomes " 45 bpm, below its limit"; its leading
    // space joins it to the name.
    const char *where = a.has_low && a.value < a.low     ? ", below its limit"
                        : a.has_high && a.value > a.high ? ", above its limit"
                                                         : ", inside its limits";
    snprintf(value, sizeof value, " %d%s%s%s", a.value, unit != nullptr ? " " : "",
             unit != nullptr ? unit : "", where);
    // Appends after the limits. A technical alarm has none, so there n is 0 and the value comes
    // first.
    const std::size_t n = strlen(fields);
    snprintf(fields + n, sizeof fields - n, ", \"value\": %d", a.value);
  }
  time_span(a.lasted_s, lasted, sizeof lasted);
  const char *name = a.technical               ? a.says
                     : reading < reading_count ? readings[reading].words
                                               : a.name;
  switch (a.change) {
    case alarm_change::begins:
      snprintf(w.text, sizeof w.text, "alarm begins: %s%s (%s), priority %s", name, value,
               a.technical ? "technical" : limits, priority_words(a.priority));
      break;
    case alarm_change::raised:
      snprintf(w.text, sizeof w.text, "alarm raised: %s for %s (technical), priority %s", name,
               lasted, priority_words(a.priority));
      break;
    case alarm_change::unknown:
      snprintf(w.text, sizeof w.text,
               "alarm unknown: %s, no frame to tell (%s), stays on, priority %s", name, limits,
               priority_words(a.priority));
      break;
    case alarm_change::ends:
      snprintf(w.text, sizeof w.text, "alarm ends: %s%s (%s), after %s, priority %s", name, value,
               a.technical ? "technical" : limits, lasted, priority_words(a.priority));
      break;
  }
  // The JSON carries the alarm's own name and its duration in plain seconds, where the text has
  // the reading's words and a span in minutes and hours.
  snprintf(w.fields, sizeof w.fields,
           ", \"change\": \"%s\", \"alarm\": \"%s\", \"kind\": \"%s\", \"priority\": "
           "\"%s\"%s, \"lasted\": %.3f",
           change, a.name, a.technical ? "technical" : "physiological",
           alarm_priority_name(a.priority), fields, a.lasted_s);
}

event_words words_of(const watch_record &r) {
  event_words w;
  w.event = watch_kind_name(r.kind);
  char a[48], b[32];
  switch (r.kind) {
    case record_kind::overdue: {
      const overdue_silence &s = r.silence;
      // b holds local time for the sentence and is reused below for the UTC time of the JSON, so
      // the text has to be formatted before time_utc overwrites it.
      time_local(s.last.real, b);
      time_span(s.silence_s, a, sizeof a);
      if (s.last_number == 0) {
        snprintf(w.text, sizeof w.text,
                 "overdue: no frame for %s, none since the watch began at %s", a, b);
        snprintf(w.fields, sizeof w.fields, ", \"silence\": %.3f, \"last_frame\": null",
                 s.silence_s);
      } else {
        snprintf(w.text, sizeof w.text, "overdue: no frame for %s, the last (frame %llu) at %s", a,
                 s.last_number, b);
        time_utc(s.last.real, b);
        snprintf(w.fields, sizeof w.fields,
                 ", \"silence\": %.3f, \"last_frame\": %llu, \"last_time\": \"%s\"", s.silence_s,
                 s.last_number, b);
      }
      break;
    }
    case record_kind::resumed: {
      const frame_arrival &f = r.arrival;
      time_span(f.silence_s, a, sizeof a);
      snprintf(w.text, sizeof w.text,
               "frames again: frame %llu after a silence of %s, %llu frame%s missed", f.number, a,
               f.missed, f.missed == 1 ? "" : "s");
      snprintf(w.fields, sizeof w.fields, ", \"frame\": %llu, \"silence\": %.3f, \"missed\": %llu",
               f.number, f.silence_s, f.missed);
      break;
    }
    case record_kind::discarded:
      snprintf(w.text, sizeof w.text, "discarded %zu bytes: not a whole frame", r.dropped);
      snprintf(w.fields, sizeof w.fields, ", \"bytes\": %zu", r.dropped);
      break;
    case record_kind::hangup:
      if (r.absent) {
        // The path goes into the text alone; the JSON members here and for a reconnection leave it
        // out, so no escaping is needed.
        snprintf(w.text, sizeof w.text, "not there: %s, waiting for it to come", r.watched);
        snprintf(w.fields, sizeof w.fields, ", \"absent\": true");
      } else {
        snprintf(w.text, sizeof w.text, "hung up: %s%s", r.watched,
                 r.waiting ? ", waiting for it to come back" : "");
      }
      break;
    case record_kind::reconnected:
      time_span(r.away_s, a, sizeof a);
      snprintf(w.text, sizeof w.text, "back: %s, after %s away", r.watched, a);
      snprintf(w.fields, sizeof w.fields, ", \"away\": %.3f", r.away_s);
      break;
    case record_kind::leftover:
      snprintf(w.text, sizeof w.text, "incomplete frame: %zu of %zu bytes%s", r.dropped,
               status_frame_size,
               r.capture ? " (a stream without timing cannot tell leftover bytes at its start "
                           "from these at its end)"
                         : "");
      snprintf(w.fields, sizeof w.fields, ", \"bytes\": %zu", r.dropped);
      break;
    case record_kind::summary: {
      // The figures come from the watch's current state, not from the record, so they are those at
      // the time of this call. The text stays empty, since watch_summary prints the readable form.
      const watch_figures f = watch_figures_now();
      snprintf(w.fields, sizeof w.fields,
               ", \"frames\": %llu, \"dropped\": %llu, \"silences\": %llu, \"missed\": %llu, "
               "\"hangups\": %llu, \"intervals\": %llu",
               f.frames, f.dropped, f.silences, f.missed, f.hang_ups, f.intervals);
      break;
    }
    case record_kind::alarm:
      alarm_words(r.alarm, w);
      break;
    case record_kind::frame:
      break;
  }
  return w;
}

std::size_t event_json(const watch_record &r, const event_words &w, char *out, std::size_t room) {
  char stamp[32];
  time_utc(r.when.real, stamp);
  const int n = snprintf(out, room, "{\"event\": \"%s\", \"at\": %.3f, \"time\": \"%s\"%s}",
                         w.event, watch_at(r.when), stamp, w.fields);
  // snprintf returns the length the whole object would need. Where that does not fit, the length
  // actually stored is returned: 120 needed in a room of 100 gives 99. The room must be at least
  // 1.
  return n < 0 ? 0 : static_cast<std::size_t>(n) < room ? static_cast<std::size_t>(n) : room - 1;
}

}  // namespace

const char *watch_kind_name(record_kind k) {
  switch (k) {
    case record_kind::frame:
      return "frame";
    case record_kind::overdue:
      return "overdue";
    case record_kind::resumed:
      return "resumed";
    case record_kind::discarded:
      return "discarded";
    case record_kind::hangup:
      return "hangup";
    case record_kind::reconnected:
      return "reconnected";
    case record_kind::leftover:
      return "leftover";
    case record_kind::alarm:
      return "alarm";
    case record_kind::summary:
      return "summary";
  }
  // Reached only by a value outside the cases above. Leaving out a default lets a compiler warn
  // when a new kind has no name; the names appear in the JSON as the "event" member.
  return "event";
}

void watch_output_begin(bool json, const reading_units &units) {
  json_output = json;
  for (std::size_t i = 0; i < reading_count; ++i) units_given[i] = units[i];
  // Fully buffered whatever standard output is; the read loop writes out
  // what it has before it waits.
  static char out_buffer[1 << 16];
  // The buffer is static because the stream goes on using it after this function returns. setvbuf
  // has to come before any other operation on the stream.
  setvbuf(stdout, out_buffer, _IOFBF, sizeof out_buffer);
}

bool watch_output(const watch_record &r) {
  if (r.kind == record_kind::frame) return print_frame(r);
  if (r.kind == record_kind::summary) {
    // The summary goes to standard error as text even when JSON is chosen; its JSON form is made
    // through watch_json.
    watch_summary(stderr, r.watched, r.when);
    char alarms[512];
    alarms_summary(alarms, sizeof alarms);
    fprintf(stderr, "%s\n", alarms);
    return true;
  }
  const event_words w = words_of(r);
  // Passed as an argument, not as the format, so a percent sign in a path is printed as it stands.
  report_at(r.when, "%s", w.text);
  if (!json_output) return true;
  char json[watch_json_room];
  const std::size_t n = event_json(r, w, json, sizeof json);
  // The newline replaces the terminating NUL. event_json returns at most room - 1, so the n + 1
  // bytes written lie within the array.
  json[n] = '\n';
  // Unlike a frame, an event is flushed at once, which also sends out the frames buffered before
  // it, in order.
  return fwrite(json, 1, n + 1, stdout) == n + 1 && fflush(stdout) == 0;
}

std::size_t watch_json(const watch_record &r, char *out, std::size_t room) {
  if (r.kind == record_kind::frame) {
    text_line l;
    const std::size_t n = frame_line(r, true, l);
    // One byte is kept for the NUL, so a frame that does not fit is cut at room - 1 bytes. A room
    // of 0 would make that subtraction wrap round.
    const std::size_t kept = n < room ? n : room - 1;
    memcpy(out, l.text, kept);
    out[kept] = '\0';
    return kept;
  }
  return event_json(r, words_of(r), out, room);
}

// Frames are buffered, so a failure to write them may first show here, after print_frame has
// returned true.
bool watch_output_flush() { return fflush(stdout) == 0; }
