/*
 * Turns the watch's records into alarm records that begin, end, raise or mark unknown.
 * alarm_limit_parse fills the caller's table one option at a time; alarms_begin copies that table
 * into the single model m and has to run before the calls that use it. alarms_take moves the
 * reading alarms on frames and the technical ones on silence and line records, while alarms_tick
 * makes the one change that comes from the clock alone. A false from the sink ends the call at
 * once.
 */
#include "monitor/alarms.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "monitor/numbers.h"
#include "monitor/time_words.h"

namespace {

// Every alarm the watch can have: the readings' four, then the technical two.
constexpr std::size_t unit_silent = reading_count;
// The technical alarms sit after the readings, so loops that stop at reading_count never judge
// them against a limit.
constexpr std::size_t line_away = reading_count + 1;
constexpr std::size_t alarm_count = reading_count + 2;

// A reading alarm goes from idle to crossing to on; a technical one goes straight to on. crossing
// and on are never both left set, and crossed counts only while crossing is set.
struct alarm_state {
  const char *name;
  bool technical;
  const char *says;  // a technical alarm's words for a person
  alarm_limit limit;
  alarm_priority begins_at;  // the priority it begins with
  alarm_priority priority;   // now
  bool on;
  bool unknown;
  bool crossing;         // past its limit, for less than the delay so far
  watch_moment crossed;  // when the crossing began
  watch_moment began;    // when the alarm went on
  unsigned long long times;
  double longest_s;
};

// The alarm model's state: one value, made anew, whole, by alarms_begin.
struct alarm_model {
  alarm_state alarms[alarm_count] = {};
  double escalate_after = 60.0;
  double escalate_due = -1;  // seconds since the watch began; < 0: none
};
alarm_model m;

// Copies the alarm as it stands at the call, so a caller changes the priority first. A begins
// record lasts 0 seconds; the others measure from began.
watch_record alarm_record(const alarm_state &a, alarm_change change, const watch_moment &when) {
  watch_record r{};
  r.kind = record_kind::alarm;
  r.when = when;
  r.alarm.change = change;
  r.alarm.technical = a.technical;
  r.alarm.name = a.name;
  r.alarm.says = a.says;
  r.alarm.priority = a.priority;
  r.alarm.has_low = a.limit.has_low;
  r.alarm.has_high = a.limit.has_high;
  r.alarm.low = a.limit.low;
  r.alarm.high = a.limit.high;
  r.alarm.hysteresis = a.limit.hysteresis;
  r.alarm.lasted_s = change == alarm_change::begins ? 0 : watch_between(a.began, when);
  return r;
}

// Goes back to begins_at before the record is made, so a silence that was raised to high last time
// begins at medium again. State and count change before the sink is asked; a refusal does not undo
// them.
bool begin(alarm_state &a, const watch_moment &when, watch_sink sink, int value, bool has_value) {
  a.on = true;
  a.unknown = false;
  a.began = when;
  a.priority = a.begins_at;
  ++a.times;
  watch_record r = alarm_record(a, alarm_change::begins, when);
  r.alarm.has_value = has_value;
  r.alarm.value = value;
  return sink(r);
}

bool end(alarm_state &a, const watch_moment &when, watch_sink sink, int value, bool has_value) {
  watch_record r = alarm_record(a, alarm_change::ends, when);
  r.alarm.has_value = has_value;
  r.alarm.value = value;
  a.on = false;
  a.unknown = false;
  // Covers finished alarms only; alarms_summary adds the running time of one still on.
  if (r.alarm.lasted_s > a.longest_s) a.longest_s = r.alarm.lasted_s;
  return sink(r);
}

// Reads an optional minus and then digits only, up to but not including `to`. The limit of six
// characters, sign included, keeps the value within 999999, so it cannot overflow. Writes `out`
// only on success.
bool parse_int(const char *from, const char *to, int *out) {
  if (from == to || to - from > 6) return false;
  int sign = 1, value = 0;
  const char *p = from;
  if (*p == '-') {
    sign = -1;
    ++p;
  }
  if (p == to) return false;
  for (; p < to; ++p) {
    if (*p < '0' || *p > '9') return false;
    value = value * 10 + (*p - '0');
  }
  *out = sign * value;
  return true;
}

}  // namespace

const char *alarm_priority_name(alarm_priority p) {
  return p == alarm_priority::high ? "high" : p == alarm_priority::medium ? "medium" : "low";
}

// Works on a local limit and stores it as the last step, so a refused option leaves the table as
// it was.
bool alarm_limit_parse(const char *text, alarm_limit (&limits)[reading_count], std::string *why) {
  const auto refuse = [&](const char *what) {
    *why = std::string("--limit ") + what;
    return false;
  };
  const char *equals = strchr(text, '=');
  if (equals == nullptr) return refuse("needs READING=LOW:HIGH");
  const auto name_length = static_cast<std::size_t>(equals - text);
  const std::size_t which = reading_of(text, name_length);
  if (which == reading_count) {
    *why = std::string("--limit needs READING=LOW:HIGH, READING one of ") + readings_listed() +
           ", not '" + std::string(text, name_length < 32 ? name_length : 32) + "'";
    return false;
  }
  if (limits[which].set) {
    *why = std::string("--limit: ") + readings[which].name + " has its limits already";
    return false;
  }
  // The delay of -1 stands for "not given"; alarms_begin replaces it once the period is known.
  alarm_limit l{true, false, false, 0, 0, alarm_priority::medium, -1, 1};
  const char *bounds = equals + 1;
  const char *comma = strchr(bounds, ',');
  const char *bounds_end = comma != nullptr ? comma : bounds + strlen(bounds);
  // Searched only up to the first comma, so a colon in a later setting is not taken for the one
  // between the bounds.
  const char *colon = static_cast<const char *>(memchr(bounds, ':', bounds_end - bounds));
  if (colon == nullptr) return refuse("needs READING=LOW:HIGH: the colon between the bounds");
  const char *byte_bound = "bounds must be whole numbers from 0 to 255 (a reading is a byte)";
  // An empty side leaves that bound out: ":120" sets only the high bound, "50:" only the low one.
  if (colon > bounds) {
    if (!parse_int(bounds, colon, &l.low) || l.low < 0 || l.low > 255) return refuse(byte_bound);
    l.has_low = true;
  }
  if (bounds_end > colon + 1) {
    if (!parse_int(colon + 1, bounds_end, &l.high) || l.high < 0 || l.high > 255) {
      return refuse(byte_bound);
    }
    l.has_high = true;
  }
  if (!l.has_low && !l.has_high) return refuse("needs LOW, HIGH or both");
  if (l.has_low && l.has_high && l.low > l.high) return refuse("needs LOW at most HIGH");
  // The settings after the bounds, each NAME=VALUE, each once.
  bool priority_given = false, delay_given = false, hysteresis_given = false;
  const char *p = comma;
  while (p != nullptr) {
    const char *item = p + 1;
    const char *next = strchr(item, ',');
    char setting[64];
    const std::size_t n = next != nullptr ? static_cast<std::size_t>(next - item) : strlen(item);
    if (n == 0) return refuse("has an empty setting (two commas, or one at the end)");
    // Leaves room for the terminator, so a setting has at most 63 characters.
    if (n >= sizeof setting) return refuse("has a setting too long to be one");
    memcpy(setting, item, n);
    setting[n] = '\0';
    if (strncmp(setting, "priority=", 9) == 0) {
      if (priority_given) return refuse("gives priority= twice");
      priority_given = true;
      const char *v = setting + 9;
      if (strcmp(v, "high") == 0) {
        l.priority = alarm_priority::high;
      } else if (strcmp(v, "medium") == 0) {
        l.priority = alarm_priority::medium;
      } else if (strcmp(v, "low") == 0) {
        l.priority = alarm_priority::low;
      } else {
        return refuse("needs priority=high, medium or low");
      }
    } else if (strncmp(setting, "delay=", 6) == 0) {
      if (delay_given) return refuse("gives delay= twice");
      delay_given = true;
      if (!parse_seconds(setting + 6, 86400, &l.delay_s, true)) {
        return refuse("needs delay= seconds from 0 to 86400");
      }
    } else if (strncmp(setting, "hysteresis=", 11) == 0) {
      if (hysteresis_given) return refuse("gives hysteresis= twice");
      hysteresis_given = true;
      const char *v = setting + 11;
      if (!parse_int(v, v + strlen(v), &l.hysteresis) || l.hysteresis < 0 || l.hysteresis > 255) {
        return refuse("needs hysteresis= a whole number from 0 to 255");
      }
    } else {
      return refuse("knows the settings priority=, delay= and hysteresis= only");
    }
    p = next;
  }
  limits[which] = l;
  return true;
}

void alarms_begin(const alarm_limit (&limits)[reading_count], double period_s, double escalate_s) {
  m = alarm_model{};
  m.escalate_after = escalate_s;
  for (std::size_t i = 0; i < reading_count; ++i) {
    m.alarms[i].name = readings[i].name;
    m.alarms[i].limit = limits[i];
    m.alarms[i].begins_at = limits[i].priority;
    // With a period of 20 seconds, a limit without delay= waits 10 seconds.
    if (m.alarms[i].limit.delay_s < 0) m.alarms[i].limit.delay_s = period_s / 2;
  }
  m.alarms[unit_silent].name = "unit_silent";
  m.alarms[unit_silent].technical = true;
  m.alarms[unit_silent].says = "the unit silent";
  m.alarms[unit_silent].begins_at = alarm_priority::medium;
  m.alarms[line_away].name = "line_away";
  m.alarms[line_away].technical = true;
  m.alarms[line_away].says = "the line away";
  m.alarms[line_away].begins_at = alarm_priority::high;
}

bool alarms_take(const watch_record &r, watch_sink sink) {
  if (!sink(r)) return false;
  switch (r.kind) {
    case record_kind::frame:
      for (std::size_t i = 0; i < reading_count; ++i) {
        alarm_state &a = m.alarms[i];
        if (!a.limit.set) continue;
        const alarm_limit &l = a.limit;
        const int v = reading_value(r.frame, i);
        // The bounds themselves are inside: with 50:120, 120 is no crossing and 121 is.
        const bool past = (l.has_low && v < l.low) || (l.has_high && v > l.high);
        if (a.on) {
          a.unknown = false;
          // Ending takes the margin as well: with a high bound of 120 and hysteresis 1, an alarm
          // begun at 121 stays on at 120 and ends at 119.
          const bool back = (!l.has_low || v >= l.low + l.hysteresis) &&
                            (!l.has_high || v <= l.high - l.hysteresis);
          if (back && !end(a, r.when, sink, v, true)) return false;
          a.crossing = false;
          continue;
        }
        if (!past) {
          // One frame inside the limits drops the crossing, so the delay starts afresh with the
          // next one.
          a.crossing = false;
          continue;
        }
        if (!a.crossing) {
          a.crossing = true;
          a.crossed = r.when;
        }
        // Judged only when a frame comes. With frames 20 seconds apart and a delay of 10, the
        // first frame past the limit starts the crossing and the second begins the alarm; a delay
        // of 0 begins it on the first.
        if (watch_between(a.crossed, r.when) >= l.delay_s) {
          a.crossing = false;
          if (!begin(a, r.when, sink, v, true)) return false;
        }
      }
      break;
    case record_kind::overdue:
      // Counted from the overdue record, not from the last frame: overdue at 100 seconds with 60
      // to wait falls due at 160.
      m.escalate_due = watch_at(r.when) + m.escalate_after;
      if (!begin(m.alarms[unit_silent], r.when, sink, 0, false)) return false;
      // The readings are no longer known: an alarm on one stays on, unknown,
      // and a crossing not yet long enough is not known to go on.
      for (std::size_t i = 0; i < reading_count; ++i) {
        alarm_state &a = m.alarms[i];
        a.crossing = false;
        // Said once per silence; the next frame clears the flag, and that alone makes no record.
        if (a.on && !a.unknown) {
          a.unknown = true;
          if (!sink(alarm_record(a, alarm_change::unknown, r.when))) return false;
        }
      }
      break;
    case record_kind::resumed:
      // Cancels a raise still pending, so a later tick finds nothing due.
      m.escalate_due = -1;
      if (m.alarms[unit_silent].on && !end(m.alarms[unit_silent], r.when, sink, 0, false)) {
        return false;
      }
      break;
    case record_kind::hangup:
      if (!begin(m.alarms[line_away], r.when, sink, 0, false)) return false;
      break;
    case record_kind::reconnected:
      if (m.alarms[line_away].on && !end(m.alarms[line_away], r.when, sink, 0, false)) return false;
      break;
    default:
      break;
  }
  return true;
}

// Negative while the unit is not silent and also once the raise has been made.
double alarms_due_at() { return m.alarms[unit_silent].on ? m.escalate_due : -1; }

bool alarms_tick(const watch_moment &now, watch_sink sink) {
  alarm_state &a = m.alarms[unit_silent];
  // Nothing due is a success, so calling early or repeatedly does no harm.
  if (!a.on || m.escalate_due < 0 || watch_at(now) < m.escalate_due) return true;
  // Cleared before the record goes out, so a silence is raised once. The raise keeps began and
  // times: it is the same alarm going on, not a new one.
  m.escalate_due = -1;
  a.priority = alarm_priority::high;
  return sink(alarm_record(a, alarm_change::raised, now));
}

std::size_t alarms_summary(char *out, std::size_t room) {
  // snprintf returns the length the whole text would have had, so n can pass room when the text is
  // cut; the checks against room below rely on that.
  std::size_t n = static_cast<std::size_t>(snprintf(out, room, "alarms:"));
  bool any = false;
  // Read once, so every alarm still on is measured to the same moment.
  const watch_moment now = watch_now();
  for (const alarm_state &a : m.alarms) {
    // Skips alarms that never began, and everything further once the buffer is full.
    if (a.times == 0 || n + 1 >= room) continue;
    double longest = a.longest_s;
    // An alarm still on may already have outlasted the finished ones.
    if (a.on && watch_between(a.began, now) > longest) longest = watch_between(a.began, now);
    char lasted[48];
    time_span(longest, lasted, sizeof lasted);
    n += static_cast<std::size_t>(snprintf(out + n, room - n, "%s %s %llu (longest %s%s)",
                                           any ? "," : "", a.name, a.times, lasted,
                                           a.on ? ", still on" : ""));
    any = true;
  }
  if (!any && n + 1 < room) n += static_cast<std::size_t>(snprintf(out + n, room - n, " none"));
  // A cut text reports what the buffer holds: with room for 5, "alarms:" is kept as "alar" and the
  // length is 4.
  return n < room ? n : room - 1;
}
