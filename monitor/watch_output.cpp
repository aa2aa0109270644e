#include "monitor/watch_output.h"

#include <cmath>
#include <cstdint>
#include <cstdio>

namespace {

bool json_output = false;

// One output line, put together by hand: formatted printing of every field
// of every frame would be most of the cost of decoding a long capture.
struct text_line {
  char text[320];
  std::size_t length = 0;
  void put(const char *s) {
    while (*s != '\0') text[length++] = *s++;
  }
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
    const auto ms = static_cast<unsigned long long>(std::llround(s * 1000));
    put_number(ms / 1000);
    put(".");
    put_number(ms % 1000, 3);
  }
  void put_hex32(std::uint32_t value) {
    for (int shift = 28; shift >= 0; shift -= 4)
      text[length++] = "0123456789abcdef"[(value >> shift) & 0xf];
  }
};

bool print_frame(const watch_record &r) {
  const frame_arrival &a = r.arrival;
  const decoded_frame &f = r.frame;
  const bool json = json_output;
  text_line l;
  char stamp[32];
  if (json) {
    l.put("{\"frame\": ");
    l.put_number(a.number);
    l.put(", \"at\": ");
    l.put_seconds(watch_at(r.when));
    l.put(", \"time\": \"");
    watch_utc_time(r.when.real, stamp);
    l.put(stamp);
    l.put("\", \"interval\": ");
  } else {
    watch_local_time(r.when.real, stamp);
    l.put(stamp);
    l.put("  frame ");
    l.put_number(a.number);
    l.put("  at ");
    l.put_seconds(watch_at(r.when));
    l.put(" s  interval ");
  }
  if (a.interval_s < 0) {
    l.put(json ? "null" : "-");
  } else {
    l.put_seconds(a.interval_s);
    if (!json) l.put(" s");
  }
  l.put(json ? ", \"heart_rate\": " : "  heart rate ");
  l.put_number(f.heart_rate);
  l.put(json ? ", \"temperature\": " : "  temperature ");
  l.put_number(f.temperature);
  l.put(json ? ", \"battery\": " : "  battery ");
  l.put_number(f.battery);
  l.put(json ? ", \"respiration_rate\": " : "  respiration ");
  l.put_number(f.resp_rate);
  l.put(json ? ", \"picture\": {\"size\": " : "  picture ");
  l.put_number(frame_picture_size);
  if (json) {
    l.put(f.picture_all_zero ? ", \"all_zero\": true, \"crc32\": \""
                             : ", \"all_zero\": false, \"crc32\": \"");
  } else {
    l.put(f.picture_all_zero ? " bytes, all zero, crc32 " : " bytes, not all zero, crc32 ");
  }
  l.put_hex32(f.picture_crc32);
  l.put(json ? "\"}}\n" : "\n");
  return fwrite(l.text, 1, l.length, stdout) == l.length;
}

// An event: on standard error with the time of day, and with --json also as
// an object on standard output.  `event` names it for a log consumer,
// `fields` are its JSON members after "event", "at" and "time" (empty, or
// starting with ", "), `text` what a person reads.
bool say(const watch_moment &when, const char *event, const char *fields, const char *text) {
  char stamp[32];
  watch_local_time(when.real, stamp);
  fprintf(stderr, "status_monitor: %s  %s\n", stamp, text);
  if (!json_output) return true;
  watch_utc_time(when.real, stamp);
  fprintf(stdout, "{\"event\": \"%s\", \"at\": %.3f, \"time\": \"%s\"%s}\n", event, watch_at(when),
          stamp, fields);
  return fflush(stdout) == 0;
}

bool say_overdue(const watch_record &r) {
  const overdue_silence &s = r.silence;
  char last[32], lasted[48], text[160], fields[160];
  watch_local_time(s.last.real, last);
  watch_duration(s.silence_s, lasted, sizeof lasted);
  if (s.last_number == 0) {
    snprintf(text, sizeof text, "overdue: no frame for %s, none since the watch began at %s",
             lasted, last);
    snprintf(fields, sizeof fields, ", \"silence\": %.3f, \"last_frame\": null", s.silence_s);
  } else {
    snprintf(text, sizeof text, "overdue: no frame for %s, the last (frame %llu) at %s", lasted,
             s.last_number, last);
    char utc[32];
    watch_utc_time(s.last.real, utc);
    snprintf(fields, sizeof fields,
             ", \"silence\": %.3f, \"last_frame\": %llu, \"last_time\": \"%s\"", s.silence_s,
             s.last_number, utc);
  }
  return say(r.when, "overdue", fields, text);
}

bool say_resumed(const watch_record &r) {
  const frame_arrival &a = r.arrival;
  char lasted[48], text[160], fields[128];
  watch_duration(a.silence_s, lasted, sizeof lasted);
  snprintf(text, sizeof text, "frames again: frame %llu after a silence of %s, %llu frame%s missed",
           a.number, lasted, a.missed, a.missed == 1 ? "" : "s");
  snprintf(fields, sizeof fields, ", \"frame\": %llu, \"silence\": %.3f, \"missed\": %llu",
           a.number, a.silence_s, a.missed);
  return say(r.when, "resumed", fields, text);
}

bool say_discarded(const watch_record &r) {
  char text[96], fields[48];
  snprintf(text, sizeof text, "discarded %zu bytes: not a whole frame", r.dropped);
  snprintf(fields, sizeof fields, ", \"bytes\": %zu", r.dropped);
  return say(r.when, "discarded", fields, text);
}

bool say_hangup(const watch_record &r) {
  char text[160];
  snprintf(text, sizeof text, "hung up: %s%s", r.watched,
           r.waiting ? ", waiting for it to come back" : "");
  return say(r.when, "hangup", "", text);
}

bool say_reconnected(const watch_record &r) {
  char text[160], fields[48], away[48];
  watch_duration(r.away_s, away, sizeof away);
  snprintf(text, sizeof text, "back: %s, after %s away", r.watched, away);
  snprintf(fields, sizeof fields, ", \"away\": %.3f", r.away_s);
  return say(r.when, "reconnected", fields, text);
}

bool say_leftover(const watch_record &r) {
  fprintf(stderr, "status_monitor: incomplete frame: %zu of %zu bytes%s\n", r.dropped,
          status_frame_size,
          r.capture ? " (a stream without timing cannot tell leftover bytes at its start "
                      "from these at its end)"
                    : "");
  return true;
}

}  // namespace

void watch_output_begin(bool json) {
  json_output = json;
  // Fully buffered whatever standard output is; the read loop writes out
  // what it has before it waits.
  static char out_buffer[1 << 16];
  setvbuf(stdout, out_buffer, _IOFBF, sizeof out_buffer);
}

bool watch_output(const watch_record &r) {
  switch (r.kind) {
    case record_kind::frame:
      return print_frame(r);
    case record_kind::overdue:
      return say_overdue(r);
    case record_kind::resumed:
      return say_resumed(r);
    case record_kind::discarded:
      return say_discarded(r);
    case record_kind::hangup:
      return say_hangup(r);
    case record_kind::reconnected:
      return say_reconnected(r);
    case record_kind::leftover:
      return say_leftover(r);
    case record_kind::summary:
      watch_summary(stderr, r.watched, r.when);
      return true;
  }
  return true;
}

bool watch_output_flush() { return fflush(stdout) == 0; }
