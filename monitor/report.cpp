#include "monitor/report.h"

#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <mutex>

#include "monitor/time_words.h"

namespace {

std::mutex lock;
const char *speaker = "status_monitor";

struct limited {
  bool said;
  watch_moment last;
  unsigned long long held;
};
limited limits[report_kinds];

void put_line(const watch_moment &when, const char *format, va_list args, const char *after) {
  char line[8192];
  std::size_t n = static_cast<std::size_t>(snprintf(line, sizeof line, "%s: ", speaker));
  n += time_local(when.real, line + n);
  memcpy(line + n, "  ", 2);
  n += 2;
  const std::size_t room = sizeof line - 2;  // the newline and the NUL
  const int said = vsnprintf(line + n, room - n, format, args);
  if (said < 0) return;
  n += static_cast<std::size_t>(said);
  if (n < room && after[0] != '\0') {
    n += static_cast<std::size_t>(snprintf(line + n, room - n, "%s", after));
  }
  if (n >= room) {
    n = room - 1;
    memcpy(line + n - 3, "...", 3);
  }
  // One line, one write; a byte that would end the line early is shown as
  // a person can read it.
  for (std::size_t i = 0; i < n; ++i) {
    if (line[i] == '\n' || line[i] == '\r') line[i] = ' ';
  }
  line[n++] = '\n';
  const std::lock_guard<std::mutex> hold(lock);
  fflush(stderr);
  std::size_t at = 0;
  while (at < n) {
    const ssize_t w = write(STDERR_FILENO, line + at, n - at);
    if (w <= 0) return;
    at += static_cast<std::size_t>(w);
  }
}

}  // namespace

void report_as(const char *program) { speaker = program; }

void report_at(const watch_moment &when, const char *format, ...) {
  va_list args;
  va_start(args, format);
  put_line(when, format, args, "");
  va_end(args);
}

void report(const char *format, ...) {
  va_list args;
  va_start(args, format);
  put_line(watch_now(), format, args, "");
  va_end(args);
}

void report_limited(int kind, double every_s, const char *format, ...) {
  const watch_moment now = watch_now();
  char after[96] = "";
  {
    const std::lock_guard<std::mutex> hold(lock);
    limited &l = limits[kind];
    if (l.said && watch_between(l.last, now) < every_s) {
      ++l.held;
      return;
    }
    if (l.held > 0) {
      snprintf(after, sizeof after, " (and %llu more like it held back)", l.held);
    }
    l.said = true;
    l.last = now;
    l.held = 0;
  }
  va_list args;
  va_start(args, format);
  put_line(now, format, args, after);
  va_end(args);
}
