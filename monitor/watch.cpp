#include "monitor/watch.h"

#include <cmath>
#include <cstdint>
#include <cstring>

#include "monitor/time_words.h"

namespace {

// The watch's clock and figures: one value, made anew, whole, by
// watch_begin.
struct watch_state {
  watch_moment started{};
  double period = unit_period_s;
  unsigned long long frames = 0;
  watch_moment last_frame{};
  bool silence_reported = false;
  unsigned long long silences = 0;
  unsigned long long missed_total = 0;
  unsigned long long dropped = 0;
  unsigned long long hang_ups = 0;
  unsigned long long intervals = 0;
  double shortest = 0;
  double longest = 0;
};
watch_state w;

// Intervals below 65.536 s by the millisecond, longer ones by the second.
constexpr std::size_t fine_bins = 65536;
constexpr std::size_t coarse_bins = 65536;
std::uint32_t fine[fine_bins];
std::uint32_t coarse[coarse_bins];
// A second is too coarse to read a median from: the shortest and the longest
// interval of each coarse bin place the ones between them by rank.
double coarse_shortest[coarse_bins];
double coarse_longest[coarse_bins];

void count_interval(double s) {
  const double ms = std::floor(s * 1000.0 + 0.5);
  if (ms < static_cast<double>(fine_bins)) {
    ++fine[static_cast<std::size_t>(ms < 0 ? 0 : ms)];
  } else {
    const double whole = std::floor(s);
    const std::size_t bin = whole < static_cast<double>(coarse_bins)
                                ? static_cast<std::size_t>(whole)
                                : coarse_bins - 1;
    if (coarse[bin] == 0 || s < coarse_shortest[bin]) coarse_shortest[bin] = s;
    if (coarse[bin] == 0 || s > coarse_longest[bin]) coarse_longest[bin] = s;
    ++coarse[bin];
  }
  if (w.intervals == 0 || s < w.shortest) w.shortest = s;
  if (w.intervals == 0 || s > w.longest) w.longest = s;
  ++w.intervals;
}

// The k-th smallest interval (from 0): to the millisecond below 65.536 s;
// above, exact when it is the shortest or the longest of its second, and
// placed between them by its rank otherwise, so never outside the intervals
// seen.
double nth_interval(unsigned long long k) {
  unsigned long long seen = 0;
  for (std::size_t i = 0; i < fine_bins; ++i) {
    seen += fine[i];
    if (seen > k) return static_cast<double>(i) / 1000.0;
  }
  for (std::size_t i = 0; i < coarse_bins; ++i) {
    if (seen + coarse[i] > k) {
      const double rank = static_cast<double>(k - seen);
      const double span = coarse_longest[i] - coarse_shortest[i];
      return coarse[i] == 1 ? coarse_shortest[i]
                            : coarse_shortest[i] + span * rank / (coarse[i] - 1);
    }
    seen += coarse[i];
  }
  return w.longest;
}

const char *plural(unsigned long long n) { return n == 1 ? "" : "s"; }

}  // namespace

watch_moment watch_now() {
  watch_moment m{};
  clock_gettime(CLOCK_MONOTONIC, &m.mono);
  clock_gettime(CLOCK_REALTIME, &m.real);
  return m;
}

double watch_between(const watch_moment &a, const watch_moment &b) {
  return static_cast<double>(b.mono.tv_sec - a.mono.tv_sec) +
         static_cast<double>(b.mono.tv_nsec - a.mono.tv_nsec) / 1e9;
}

void watch_begin(const watch_moment &now, double period_s) {
  // The intervals' bins wiped only where a watch before counted any: a new
  // process's are all zero already, and left untouched, cost no memory.
  if (w.intervals != 0) {
    memset(fine, 0, sizeof fine);
    memset(coarse, 0, sizeof coarse);
    memset(coarse_shortest, 0, sizeof coarse_shortest);
    memset(coarse_longest, 0, sizeof coarse_longest);
  }
  w = watch_state{};
  w.started = now;
  w.last_frame = now;
  w.period = period_s;
}

const watch_moment &watch_started() { return w.started; }

double watch_at(const watch_moment &m) { return watch_between(w.started, m); }

frame_arrival watch_frame(const watch_moment &now) {
  frame_arrival a{};
  a.number = ++w.frames;
  const double since = watch_between(w.last_frame, now);
  a.interval_s = a.number == 1 ? -1.0 : since;
  if (a.number > 1) count_interval(since);
  if (w.silence_reported) {
    a.ends_silence = true;
    a.silence_s = since;
    a.missed = watch_frames_missed(since, w.period, a.number == 1);
    w.missed_total += a.missed;
  }
  w.silence_reported = false;
  w.last_frame = now;
  return a;
}

unsigned long long watch_frames_missed(double silence_s, double period_s, bool first) {
  const double periods = silence_s / period_s;
  const double missed = first ? std::floor(periods) : std::floor(periods + 0.5) - 1;
  return missed > 0 ? static_cast<unsigned long long>(missed) : 0;
}

double watch_overdue_at() {
  if (w.silence_reported) return -1.0;
  return watch_at(w.last_frame) + overdue_periods * w.period;
}

overdue_silence watch_overdue(const watch_moment &now) {
  w.silence_reported = true;
  ++w.silences;
  return {watch_between(w.last_frame, now), w.frames, w.last_frame};
}

void watch_dropped(std::size_t bytes) { w.dropped += bytes; }

void watch_hung_up() { ++w.hang_ups; }

watch_figures watch_figures_now() {
  watch_figures f{w.frames, w.dropped, w.silences, w.missed_total, w.hang_ups, w.intervals,
                  0,        0,         0};
  if (w.intervals > 0) {
    f.shortest = w.shortest;
    f.longest = w.longest;
    // An even count has two middle values; the median lies halfway.
    f.median = (nth_interval((w.intervals - 1) / 2) + nth_interval(w.intervals / 2)) / 2;
  }
  return f;
}

void watch_summary(FILE *to, const char *what, const watch_moment &end) {
  char from[24], until[24];
  time_local(w.started.real, from);
  time_local(end.real, until);
  char length[48];
  time_span(watch_at(end), length, sizeof length);
  // What is watched as a person named it, on the one line: a line end in a
  // path would forge a line of its own.  The line made whole first, and
  // written at once: standard error is unbuffered, and a line written a
  // character at a time could have another thread's line inside it.
  char line[4096 + 256];
  int n = snprintf(line, sizeof line, "--- status_monitor: %s", what);
  if (n < 0 || static_cast<std::size_t>(n) >= sizeof line) n = static_cast<int>(sizeof line) - 1;
  for (int i = 20; i < n; ++i) {
    if (line[i] == '\n' || line[i] == '\r') line[i] = ' ';
  }
  snprintf(line + n, sizeof line - static_cast<std::size_t>(n), ", %s to %s (%s) ---\n", from,
           until, length);
  fputs(line, to);
  fprintf(
      to,
      "%llu frame%s, %llu byte%s dropped, %llu silence%s, %llu frame%s missed, %llu hang-up%s\n",
      w.frames, plural(w.frames), w.dropped, plural(w.dropped), w.silences, plural(w.silences),
      w.missed_total, plural(w.missed_total), w.hang_ups, plural(w.hang_ups));
  if (w.intervals == 0) {
    fprintf(to, "intervals: none (fewer than two frames)\n");
    return;
  }
  const watch_figures f = watch_figures_now();
  fprintf(to, "intervals min/median/max = %.3f/%.3f/%.3f s\n", f.shortest, f.median, f.longest);
}
