#include "monitor/metrics.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "monitor/alarms.h"
#include "monitor/readings.h"

#ifndef STATUS_MONITOR_VERSION
#define STATUS_MONITOR_VERSION "unknown"
#endif

namespace {

// The text as it grows: never cut, whatever the names and however many
// series.
struct text_out {
  std::string text;

  void put(const char *format, ...) __attribute__((format(printf, 2, 3))) {
    va_list args;
    va_start(args, format);
    va_list again;
    va_copy(again, args);
    char room[512];
    const int n = vsnprintf(room, sizeof room, format, args);
    va_end(args);
    if (n >= 0 && static_cast<std::size_t>(n) < sizeof room) {
      text.append(room, static_cast<std::size_t>(n));
    } else if (n > 0) {
      const std::size_t at = text.size();
      text.resize(at + static_cast<std::size_t>(n) + 1);
      vsnprintf(text.data() + at, static_cast<std::size_t>(n) + 1, format, again);
      text.resize(at + static_cast<std::size_t>(n));
    }
    va_end(again);
  }
};

// A label value as the format wants it: backslash, quote and newline escaped.
std::string label_value(const char *s) {
  std::string out;
  for (; *s != '\0'; ++s) {
    if (*s == '\\' || *s == '"') {
      out += '\\';
      out += *s;
    } else if (*s == '\n') {
      out += "\\n";
    } else {
      out += *s;
    }
  }
  return out;
}

// A value as the shortest decimal that reads back as the same double.
void put_value(double v, char *out, std::size_t room) {
  snprintf(out, room, "%.15g", v);
  if (strtod(out, nullptr) != v) snprintf(out, room, "%.17g", v);
}

double seconds_of(const timespec &t) {
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

void one(text_out &t, const char *name, const char *type, const char *help, const char *unit,
         double value) {
  char v[32];
  put_value(value, v, sizeof v);
  t.put("# HELP %s %s\n# TYPE %s %s\n%s{unit=\"%s\"} %s\n", name, help, name, type, name, unit, v);
}

}  // namespace

std::string metrics_text(const page_snapshot &s) {
  text_out t;
  const std::string label = label_value(s.name);
  const char *unit = label.c_str();
  const watch_figures &f = s.figures;
  const auto count = [](unsigned long long n) { return static_cast<double>(n); };
  one(t, "status_monitor_frames_total", "counter", "Whole frames decoded.", unit, count(f.frames));
  one(t, "status_monitor_dropped_bytes_total", "counter",
      "Bytes dropped: not part of a whole frame.", unit, count(f.dropped));
  one(t, "status_monitor_silences_total", "counter",
      "Silences reported overdue (no frame for a period and a half).", unit, count(f.silences));
  one(t, "status_monitor_missed_frames_total", "counter", "Frames the silences missed.", unit,
      count(f.missed));
  one(t, "status_monitor_hangups_total", "counter", "Hang-ups of the line.", unit,
      count(f.hang_ups));
  one(t, "status_monitor_reconnects_total", "counter", "Returns of the device after a hang-up.",
      unit, count(s.reconnects));
  one(t, "status_monitor_watch_start_timestamp_seconds", "gauge",
      "When the watch began, in seconds since the epoch.", unit, seconds_of(s.started));
  one(t, "status_monitor_period_seconds", "gauge", "The unit's cycle: a frame is due every period.",
      unit, s.period_s);
  one(t, "status_monitor_watch_ended", "gauge",
      "1 once the watch has ended (its page still served): nothing of it is current.", unit,
      s.ended ? 1 : 0);
  // What is so now, only while the watch goes on: an ended watch's series of
  // the moment end, as a stopped target's do, so that no alert stays on
  // (or fires) for a watch that is over.
  if (!s.ended) {
    if (s.have_frame) {
      one(t, "status_monitor_last_frame_timestamp_seconds", "gauge",
          "When the last frame was decoded, in seconds since the epoch.", unit,
          seconds_of(s.last_frame));
    }
    one(t, "status_monitor_overdue", "gauge",
        "1 while a frame is overdue (none for a period and a half), else 0.", unit,
        s.overdue ? 1 : 0);
    one(t, "status_monitor_line_connected", "gauge",
        "1 while the line is there, 0 while it is hung up or away.", unit, s.connected ? 1 : 0);
    if (s.have_frame) {
      for (std::size_t i = 0; i < reading_count; ++i) {
        // The unit where the integrator gave it; a help text escapes only a
        // backslash (a unit has no line end).
        std::string help = std::string("The last frame's ") + readings[i].words;
        if (s.units[i] != nullptr) {
          help += ", in ";
          for (const char *c = s.units[i]; *c != '\0'; ++c)
            help += *c == '\\' ? "\\\\" : std::string(1, *c);
        } else {
          help += ", in the unit's own units";
        }
        help += ".";
        const std::string name = std::string("status_monitor_") + readings[i].name;
        one(t, name.c_str(), "gauge", help.c_str(), unit, reading_value(s.frame, i));
      }
    }
  }
  const char *h = "status_monitor_frame_interval_seconds";
  t.put("# HELP %s The intervals between frames.\n# TYPE %s histogram\n", h, h);
  for (std::size_t b = 0; b < page_interval_buckets; ++b) {
    char le[32];
    put_value(page_interval_bucket_periods[b] * s.period_s, le, sizeof le);
    t.put("%s_bucket{unit=\"%s\",le=\"%s\"} %llu\n", h, unit, le, s.interval_buckets[b]);
  }
  t.put("%s_bucket{unit=\"%s\",le=\"+Inf\"} %llu\n", h, unit, f.intervals);
  char sum[32];
  put_value(s.interval_sum_s, sum, sizeof sum);
  t.put("%s_sum{unit=\"%s\"} %s\n%s_count{unit=\"%s\"} %llu\n", h, unit, sum, h, unit, f.intervals);
  // An alarm's series by its priority now: one that was raised leaves its
  // lower priority's series at 0.
  t.put(
      "# HELP status_monitor_alarm 1 while the alarm is on, at that priority.\n"
      "# TYPE status_monitor_alarm gauge\n");
  const alarm_priority priorities[] = {alarm_priority::low, alarm_priority::medium,
                                       alarm_priority::high};
  for (std::size_t i = 0; i < (s.ended ? 0 : s.alarm_count); ++i) {
    const page_snapshot::alarm_now &a = s.alarms[i];
    for (const alarm_priority p : priorities) {
      const bool shown = p == a.priority || (a.technical && p != alarm_priority::low);
      if (!shown) continue;
      t.put("status_monitor_alarm{unit=\"%s\",alarm=\"%s\",kind=\"%s\",priority=\"%s\"} %d\n", unit,
            a.name, a.technical ? "technical" : "physiological", alarm_priority_name(p),
            a.on && p == a.priority ? 1 : 0);
    }
  }
  one(t, "status_monitor_page_answers_cut_total", "counter",
      "Answers of the page server cut short because their client went away (a tab closed or "
      "reloaded).",
      unit, count(s.clients_cut));
  if (s.bus_on) {
    one(t, "status_monitor_bus_up", "gauge", "1 while the ward's bus takes the records, else 0.",
        unit, s.bus_up ? 1 : 0);
    one(t, "status_monitor_bus_published_records_total", "counter",
        "Records the ward's bus has taken.", unit, count(s.bus_published));
    one(t, "status_monitor_bus_waiting_records", "gauge",
        "Records queued for the ward's bus, not yet taken.", unit, count(s.bus_waiting));
    one(t, "status_monitor_bus_lost_records_total", "counter",
        "Records the ward's bus never had: pushed out of a full queue with no store to send them "
        "from.",
        unit, count(s.bus_lost));
  }
  if (s.store_on) {
    one(t, "status_monitor_store_records_total", "counter", "Records committed to the store.", unit,
        count(s.stored));
    one(t, "status_monitor_store_lost_records_total", "counter",
        "Records the store could not keep (a full disk, a read-only or locked store).", unit,
        count(s.not_stored));
    one(t, "status_monitor_store_failing", "gauge", "1 while the store fails, else 0.", unit,
        s.store_failing ? 1 : 0);
    one(t, "status_monitor_store_failures_total", "counter",
        "Times the store began to fail (a full disk, a file removed, unwritable or corrupt).", unit,
        count(s.store_failures));
  }
  t.put(
      "# HELP status_monitor_build_info The monitor's version.\n"
      "# TYPE status_monitor_build_info gauge\n"
      "status_monitor_build_info{unit=\"%s\",version=\"" STATUS_MONITOR_VERSION "\"} 1\n",
      unit);
  return t.text;
}
