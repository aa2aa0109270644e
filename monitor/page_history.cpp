#include "monitor/page_history.h"

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>

#include "monitor/readings.h"
#include "monitor/text.h"
#include "monitor/time_words.h"
#include "monitor/watch_output.h"

namespace {

constexpr std::size_t kept_records = page_history_kept;
constexpr std::size_t kept_pictures = 16;
constexpr std::size_t json_room = watch_json_room;

struct kept_record {
  unsigned long long id;
  std::size_t length;
  bool earlier;  // of a watch before this one, read back from the store
  char json[json_room];
};

// A picture kept as the streams send it: encoded once, at its frame, not
// once for each client.
constexpr std::size_t picture_base64_size = (frame_picture_size + 2) / 3 * 4;

struct kept_picture {
  unsigned long long id;  // the frame record's number; 0: none
  char base64[picture_base64_size];
};

std::mutex lock;
std::condition_variable added;
kept_record records[kept_records];
kept_picture pictures[kept_pictures];
unsigned long long last_id = 0;  // the newest record's number; 0: none yet
bool ended = false;
// This watch's identity: a page that comes back to the same address after
// a restart is told apart from one that missed a few records.
char watch_id[17] = "";
// An ended watch's length, fixed at its end.
double ended_length_s = 0;
// A review's span: its first and last records' times.
char review_first[40] = "", review_last[40] = "";

// The state now, as the records have left it.
page_snapshot state{};

void note_alarm(const alarm_event &a, const timespec &when) {
  std::size_t i = 0;
  while (i < state.alarm_count && strcmp(state.alarms[i].name, a.name) != 0) ++i;
  if (i == state.alarm_count) {
    if (i == sizeof state.alarms / sizeof state.alarms[0]) return;
    state.alarms[i] = {a.name, a.technical, false, a.priority, {}};
    ++state.alarm_count;
  }
  const bool on = a.change != alarm_change::ends;
  // A raised or unknown alarm is the condition that began it, still on.
  if (on && !state.alarms[i].on) state.alarms[i].since = when;
  state.alarms[i].on = on;
  state.alarms[i].priority = a.priority;
}
char last_frame[json_room];  // empty: none yet

// The next record, numbered; the lock held.
unsigned long long keep(const char *json, std::size_t length, bool earlier) {
  const unsigned long long id = ++last_id;
  kept_record &k = records[id % kept_records];
  k.id = id;
  k.length = length;
  k.earlier = earlier;
  memcpy(k.json, json, length + 1);
  return id;
}

const kept_record &record_numbered(unsigned long long id) { return records[id % kept_records]; }

std::size_t put_base64(const unsigned char *in, std::size_t len, char *out) {
  static const char digits[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::size_t n = 0;
  for (std::size_t i = 0; i < len; i += 3) {
    const unsigned v = (unsigned{in[i]} << 16) | (i + 1 < len ? unsigned{in[i + 1]} << 8 : 0) |
                       (i + 2 < len ? unsigned{in[i + 2]} : 0);
    out[n++] = digits[(v >> 18) & 63];
    out[n++] = digits[(v >> 12) & 63];
    out[n++] = i + 1 < len ? digits[(v >> 6) & 63] : '=';
    out[n++] = i + 2 < len ? digits[v & 63] : '=';
  }
  return n;
}

}  // namespace

void page_history_begin(const char *watched, const char *name, double period_s,
                        const reading_units &units) {
  unsigned char random[8] = {};
  FILE *source = fopen("/dev/urandom", "rb");
  const bool drawn = source != nullptr && fread(random, 1, sizeof random, source) == sizeof random;
  if (source != nullptr) fclose(source);
  if (!drawn) {
    // No randomness to be had: the start's moment still tells two watches
    // of one machine apart.
    const watch_moment now = watch_now();
    const unsigned long long mix =
        static_cast<unsigned long long>(now.real.tv_sec) * 1000000007ull ^
        static_cast<unsigned long long>(now.real.tv_nsec);
    memcpy(random, &mix, sizeof random);
  }
  const std::lock_guard<std::mutex> hold(lock);
  for (std::size_t i = 0; i < sizeof random; ++i) {
    snprintf(watch_id + 2 * i, 3, "%02x", random[i]);
  }
  // The whole history made anew: nothing of a watch before (a test's, in
  // one process) is this one's.  Only a history that was used is wiped: a
  // new process's is all zero already, and left untouched, costs no memory.
  if (last_id != 0) {
    for (kept_record &k : records) k.id = 0;
  }
  for (kept_picture &p : pictures) p.id = 0;
  last_id = 0;
  ended = false;
  ended_length_s = 0;
  review_first[0] = review_last[0] = '\0';
  last_frame[0] = '\0';
  state = page_snapshot{};
  state.connected = true;
  state.device = watched;
  state.name = name;
  state.period_s = period_s;
  for (std::size_t i = 0; i < reading_count; ++i) state.units[i] = units[i];
  state.started = watch_started().real;
}

void page_history_add(const watch_record &r) {
  char json[json_room];
  const std::size_t length = watch_json(r, json, sizeof json);
  page_history_add(r, json, length);
}

void page_history_add(const watch_record &r, const char *json, std::size_t length) {
  const watch_figures now = watch_figures_now();
  {
    const std::lock_guard<std::mutex> hold(lock);
    const unsigned long long id = keep(json, length, false);
    switch (r.kind) {
      case record_kind::frame: {
        kept_picture &p = pictures[id % kept_pictures];
        p.id = id;
        put_base64(r.bytes, frame_picture_size, p.base64);
        memcpy(last_frame, json, length + 1);
        state.have_frame = true;
        state.last_frame = r.when.real;
        state.frame = r.frame;
        state.overdue = false;
        if (r.arrival.interval_s >= 0) {
          for (std::size_t b = 0; b < page_interval_buckets; ++b) {
            if (r.arrival.interval_s <= page_interval_bucket_periods[b] * state.period_s) {
              ++state.interval_buckets[b];
            }
          }
          state.interval_sum_s += r.arrival.interval_s;
        }
        break;
      }
      case record_kind::overdue:
        state.overdue = true;
        state.overdue_since = r.when.real;
        break;
      case record_kind::hangup:
        state.connected = false;
        state.away = r.waiting;
        state.away_since = r.when.real;
        break;
      case record_kind::reconnected:
        state.connected = true;
        state.away = false;
        ++state.reconnects;
        break;
      case record_kind::summary:
        // Over: nothing of it is overdue, away or alarming now, whatever was
        // at its end (the summary says what was).
        state.ended = true;
        ended_length_s = watch_at(r.when);
        state.overdue = false;
        state.away = false;
        for (std::size_t i = 0; i < state.alarm_count; ++i) state.alarms[i].on = false;
        break;
      case record_kind::alarm:
        note_alarm(r.alarm, r.when.real);
        break;
      default:
        break;
    }
    state.figures = now;
    state.records = id;
  }
}

void page_history_wake() { added.notify_all(); }

void page_history_add_kept(const char *json, std::size_t length, bool earlier) {
  if (length + 1 > json_room) return;
  {
    const std::lock_guard<std::mutex> hold(lock);
    state.records = keep(json, length, earlier);
  }
  added.notify_all();
}

void page_history_review(const char *first_utc, const char *last_utc) {
  const std::lock_guard<std::mutex> hold(lock);
  state.review = true;
  state.ended = true;
  state.connected = false;
  snprintf(review_first, sizeof review_first, "%s", first_utc);
  snprintf(review_last, sizeof review_last, "%s", last_utc);
  ended = true;
}

long page_history_next(unsigned long long *after, char *out, std::size_t room) {
  kept_record k{};
  char picture[picture_base64_size];
  bool with_picture = false;
  {
    const std::lock_guard<std::mutex> hold(lock);
    if (last_id <= *after) return ended ? -1 : 0;
    const unsigned long long oldest = last_id > kept_records ? last_id - kept_records + 1 : 1;
    const unsigned long long id = *after + 1 > oldest ? *after + 1 : oldest;
    k = record_numbered(id);
    const kept_picture &p = pictures[id % kept_pictures];
    if (p.id == id) {
      with_picture = true;
      memcpy(picture, p.base64, sizeof picture);
    }
    *after = id;
  }
  // A frame's object ends with its picture's and its own closing brace: the
  // picture's bytes go in before the last.
  std::size_t json_length = k.length;
  if (with_picture && json_length > 0) --json_length;
  // An earlier watch's record is an event of its own kind: a page that
  // knows it plots it and lists it without taking it for the watch now.
  int n = snprintf(out, room, "%sid: %llu/%s\ndata: %.*s", k.earlier ? "event: earlier\n" : "",
                   k.id, watch_id, static_cast<int>(json_length), k.json);
  if (n < 0 || static_cast<std::size_t>(n) + picture_base64_size + 64 > room) return 0;
  std::size_t at = static_cast<std::size_t>(n);
  if (with_picture) {
    const char key[] = ", \"picture_bytes\": \"";
    memcpy(out + at, key, sizeof key - 1);
    at += sizeof key - 1;
    memcpy(out + at, picture, sizeof picture);
    at += sizeof picture;
    memcpy(out + at, "\"}", 2);
    at += 2;
  }
  memcpy(out + at, "\n\n", 2);
  return static_cast<long>(at + 2);
}

int page_history_wait(unsigned long long *seen, int wait_ms) {
  std::unique_lock<std::mutex> hold(lock);
  const auto news = [&] { return last_id != *seen || ended; };
  if (!news()) added.wait_for(hold, std::chrono::milliseconds(wait_ms), news);
  if (ended) return -1;
  if (last_id == *seen) return 0;
  *seen = last_id;
  return 1;
}

unsigned long long page_history_newest(bool *ended_now) {
  const std::lock_guard<std::mutex> hold(lock);
  *ended_now = ended;
  return last_id;
}

std::string page_history_state() {
  char now_utc[32];
  const watch_moment now = watch_now();
  time_utc(now.real, now_utc);
  const std::lock_guard<std::mutex> hold(lock);
  const watch_figures &figures = state.figures;
  // The moments as JSON strings, or null.
  char started[32], overdue[48] = "null", away[48] = "null";
  time_utc(state.started, started);
  if (state.overdue) {
    overdue[0] = '"';
    strcpy(overdue + 1 + time_utc(state.overdue_since, overdue + 1), "\"");
  }
  if (state.away) {
    away[0] = '"';
    strcpy(away + 1 + time_utc(state.away_since, away + 1), "\"");
  }
  // The frames the silence now has missed so far, as the watch will count
  // them when it ends: the page's banner and figures say this count.
  unsigned long long missed_now = 0;
  if (state.overdue && !ended && !state.ended) {
    const timespec &since = state.have_frame ? state.last_frame : state.started;
    const double silence_s = static_cast<double>(now.real.tv_sec - since.tv_sec) +
                             static_cast<double>(now.real.tv_nsec - since.tv_nsec) / 1e9;
    missed_now = watch_frames_missed(silence_s, state.period_s, !state.have_frame);
  }
  char rest[1024];
  snprintf(rest, sizeof rest,
           "\"period\": %.3f, \"overdue_after\": %.3f, \"started\": \"%s\", "
           "\"now\": \"%s\", \"length\": %.3f, \"ended\": %s, \"records\": %llu, "
           "\"overdue_since\": %s, \"missed_now\": %llu, \"away_since\": %s, \"last_frame\": ",
           state.period_s, overdue_periods * state.period_s, started, now_utc,
           state.ended ? ended_length_s : watch_at(now), ended || state.ended ? "true" : "false",
           state.records, overdue, missed_now, away);
  char figures_json[512];
  snprintf(figures_json, sizeof figures_json,
           ", \"figures\": {\"frames\": %llu, \"dropped\": %llu, \"silences\": %llu, "
           "\"missed\": %llu, \"hangups\": %llu, \"intervals\": %llu, \"min\": %.3f, "
           "\"median\": %.3f, \"max\": %.3f}}",
           figures.frames, figures.dropped, figures.silences, figures.missed, figures.hang_ups,
           figures.intervals, figures.shortest, figures.median, figures.longest);
  std::string out = "{\"watch\": \"";
  out += watch_id;
  out += "\", \"device\": \"";
  out += text_json_string(state.device);
  out += "\", \"name\": \"";
  out += text_json_string(state.name);
  out += "\", \"units\": {";
  bool first = true;
  for (std::size_t i = 0; i < reading_count; ++i) {
    if (state.units[i] == nullptr) continue;
    out += first ? "\"" : ", \"";
    out += readings[i].name;
    out += "\": \"";
    out += text_json_string(state.units[i]);
    out += "\"";
    first = false;
  }
  out += "}, \"readings\": [";
  // Each reading's name and words, in the frame's order, with its unit or
  // null: the page's tiles and plots are made from them.
  for (std::size_t i = 0; i < reading_count; ++i) {
    out += i > 0 ? ", {\"name\": \"" : "{\"name\": \"";
    out += readings[i].name;
    out += "\", \"words\": \"";
    out += readings[i].words;
    out += "\", \"unit\": ";
    if (state.units[i] != nullptr) {
      out += "\"";
      out += text_json_string(state.units[i]);
      out += "\"";
    } else {
      out += "null";
    }
    out += "}";
  }
  out += "], ";
  if (state.review) {
    out += "\"review\": {\"first\": \"";
    out += text_json_string(review_first);
    out += "\", \"last\": \"";
    out += text_json_string(review_last);
    out += "\"}, ";
  }
  out += rest;
  out += last_frame[0] != '\0' ? last_frame : "null";
  out += figures_json;
  return out;
}

const char *page_history_watch() { return watch_id; }

page_snapshot page_history_snapshot() {
  const std::lock_guard<std::mutex> hold(lock);
  return state;
}

void page_history_end() {
  {
    const std::lock_guard<std::mutex> hold(lock);
    ended = true;
  }
  added.notify_all();
}
