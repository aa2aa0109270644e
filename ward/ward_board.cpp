/*
 * Holds the latest state of each bed and of the bus in one process-wide board under one mutex, and
 * gives it out as JSON, whole or as a stream of events. Every change gives the changed bed or the
 * view the next number of a shared count; a reader names the last number it had and gets the next
 * item as it is now, so changes it missed merge into one. board_begin comes first, since it resets
 * everything. Puts, bus changes and ticks then alter the board and wake board_wait, and board_end
 * lets readers finish what is pending before they stop.
 */
#include "ward/ward_board.h"

#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <vector>

#include "monitor/bus.h"
#include "monitor/report.h"
#include "monitor/time_words.h"

namespace {

// The longest state taken from the bus: a station's is about 2 KB; the
// stream's messages are 8 KB.
constexpr std::size_t state_most = 6 * 1024;
// Deep enough for any state a station puts, shallow enough for the stack.
constexpr int json_depth_most = 16;

// A bed is silent only once heard and never only while unheard, so the two marks are not set
// together.
struct bed_entry {
  std::string name;
  bool expected = false;
  bool heard = false;
  std::string state;  // the station's JSON, checked
  std::uint64_t revision = 0;
  // Nanoseconds since the epoch. Together with the revision it decides whether a put is new.
  std::int64_t put_ns = 0;
  double heard_mono = 0;  // when it was put, on this view's monotonic clock
  timespec heard_real{};
  bool silent = false;
  timespec silent_since{};
  bool never = false;
  timespec never_since{};
  unsigned long long number = 0;  // the board's count when it last changed
};

struct board_state {
  std::string ward;
  double silent_after_s = 15;
  char view_id[40] = "";
  std::vector<bed_entry> beds;
  bool bus_up = false, bus_ever = false;
  // The wait for a bed not yet heard is counted from here, so time without the bus is not held
  // against it.
  double bus_up_mono = 0;
  timespec bus_since{};
  std::string bus_words;
  // Drawn from the same count as the beds' numbers, so no two items share one and the stream has a
  // single order.
  unsigned long long view_number = 0;
  unsigned long long newest = 0;
  bool ended = false;
};

board_state board;
// Guards the board. The helpers below that use the board expect it held and must not take it
// themselves, as a std::mutex cannot be locked twice by one thread.
std::mutex lock;
std::condition_variable changed;

// For measuring spans: setting the date does not move this clock, while real_now is for moments
// shown to people.
double mono_now() {
  timespec t{};
  clock_gettime(CLOCK_MONOTONIC, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

timespec real_now() {
  timespec t{};
  clock_gettime(CLOCK_REALTIME, &t);
  return t;
}

// A moment as a JSON string.
std::string moment(const timespec &t) {
  char words[32];
  time_utc(t, words);
  return std::string("\"") + words + "\"";
}

// --- JSON checked, for what comes from the bus is input like any other ---

struct json_reader {
  // The text from at up to, not including, end; no closing zero is needed. A check that succeeds
  // leaves at just past what it read, and one that fails ends the whole reading.
  const char *at, *end;
};

void skip_space(json_reader &r) {
  while (r.at < r.end && (*r.at == ' ' || *r.at == '\t' || *r.at == '\n' || *r.at == '\r')) ++r.at;
}

bool json_value(json_reader &r, int depth);

bool json_string(json_reader &r) {
  if (r.at == r.end || *r.at != '"') return false;
  for (++r.at; r.at < r.end; ++r.at) {
    // Without the cast, bytes from 0x80 up would be negative where char is signed and be refused
    // as control characters.
    const auto c = static_cast<unsigned char>(*r.at);
    if (c < 0x20) return false;
    if (c == '"') {
      ++r.at;
      return true;
    }
    if (c == '\\') {
      if (++r.at == r.end) return false;
      if (*r.at == 'u') {
        // Each turn steps first and then looks, so at ends on the fourth digit and the outer loop
        // steps past it.
        for (int i = 0; i < 4; ++i) {
          if (++r.at == r.end || isxdigit(static_cast<unsigned char>(*r.at)) == 0) return false;
        }
      } else if (strchr("\"\\/bfnrt", *r.at) == nullptr) {
        return false;
      }
    }
  }
  return false;
}

bool json_number(json_reader &r) {
  const char *start = r.at;
  if (r.at < r.end && *r.at == '-') ++r.at;
  const char *digits = r.at;
  while (r.at < r.end && strchr("0123456789.eE+-", *r.at) != nullptr) ++r.at;
  return r.at > digits && r.at > start;
}

bool json_word(json_reader &r, const char *word) {
  const std::size_t n = strlen(word);
  // The length is compared first so that strncmp does not read beyond the end.
  if (static_cast<std::size_t>(r.end - r.at) < n || strncmp(r.at, word, n) != 0) return false;
  r.at += n;
  return true;
}

// Entered with at on the opening bracket. With keyed set, each value needs a string and a colon
// before it.
bool json_items(json_reader &r, int depth, char close, bool keyed) {
  ++r.at;
  skip_space(r);
  // An empty list is accepted only here, before the first item. After a comma the loop demands
  // another item, so {"a": 1,} fails at the brace.
  if (r.at < r.end && *r.at == close) {
    ++r.at;
    return true;
  }
  for (;;) {
    skip_space(r);
    if (keyed) {
      if (!json_string(r)) return false;
      skip_space(r);
      if (r.at == r.end || *r.at != ':') return false;
      ++r.at;
    }
    if (!json_value(r, depth + 1)) return false;
    skip_space(r);
    if (r.at == r.end) return false;
    if (*r.at == close) {
      ++r.at;
      return true;
    }
    if (*r.at != ',') return false;
    ++r.at;
  }
}

bool json_value(json_reader &r, int depth) {
  // The outermost value has depth 0 and one at depth 17 is refused, which bounds the recursion
  // whatever the input.
  if (depth > json_depth_most) return false;
  skip_space(r);
  if (r.at == r.end) return false;
  switch (*r.at) {
    case '{':
      return json_items(r, depth, '}', true);
    case '[':
      return json_items(r, depth, ']', false);
    case '"':
      return json_string(r);
    case 't':
      return json_word(r, "true");
    case 'f':
      return json_word(r, "false");
    case 'n':
      return json_word(r, "null");
    default:
      return json_number(r);
  }
}

// --- the board ---

bed_entry *find_bed(const char *name) {
  for (bed_entry &b : board.beds) {
    if (b.name == name) return &b;
  }
  return nullptr;
}

// The new number moves the bed to the end of the stream. Call it under the same hold of the lock
// as the change itself, so no reader sees one without the other.
void touch(bed_entry &b) {
  b.number = ++board.newest;
  changed.notify_all();
}

void touch_view() {
  board.view_number = ++board.newest;
  changed.notify_all();
}

// The beds in their places: those listed first, in their order, then the
// others by name as they come.
std::string bed_names() {
  std::string out = "[";
  for (std::size_t i = 0; i < board.beds.size(); ++i) {
    out += (i > 0 ? ", \"" : "\"") + board.beds[i].name + "\"";
  }
  return out + "]";
}

// The state goes in as it stands, so it must already have passed ward_json_object. A bed not yet
// heard has null there.
std::string bed_json(const bed_entry &b) {
  std::string out = "{\"kind\": \"bed\", \"bed\": \"" + b.name + "\", \"expected\": ";
  out += b.expected ? "true" : "false";
  out += ", \"heard\": " + (b.heard ? moment(b.heard_real) : std::string("null"));
  out += ", \"silent_since\": " + (b.silent ? moment(b.silent_since) : std::string("null"));
  out += ", \"never\": " + (b.never ? moment(b.never_since) : std::string("null"));
  out += ", \"state\": " + (b.heard ? b.state : std::string("null")) + "}";
  return out;
}

std::string view_json() {
  char after[32];
  snprintf(after, sizeof after, "%.3f", board.silent_after_s);
  std::string out = "{\"kind\": \"view\", \"ward\": \"" + board.ward + "\", \"view\": \"" +
                    board.view_id + "\", \"now\": " + moment(real_now()) +
                    ", \"bus\": {\"up\": " + (board.bus_up ? "true" : "false") +
                    ", \"ever\": " + (board.bus_ever ? "true" : "false") +
                    ", \"since\": " + moment(board.bus_since) + ", \"words\": \"";
  for (const char c : board.bus_words) {
    // The words are free text, so quotes and backslashes are escaped and control characters become
    // spaces, keeping the string valid JSON.
    if (c == '"' || c == '\\') out += '\\';
    out += static_cast<unsigned char>(c) < 0x20 ? ' ' : c;
  }
  out += "\"}, \"silent_after\": ";
  out += after;
  out += ", \"beds\": " + bed_names() + "}";
  return out;
}

// A bed heard again, or judged silent or never heard by now; the lock held.
void judge(bed_entry &b, double now) {
  if (b.heard) {
    // heard_mono was set back by the state's age when it was put, so a state already 60 seconds
    // old counts as 60 seconds of quiet at once.
    const double quiet = now - b.heard_mono;
    if (!b.silent && board.bus_up && quiet > board.silent_after_s) {
      b.silent = true;
      const timespec real = real_now();
      b.silent_since = b.heard_real;
      // Silence is dated from when the bound ran out, not from when it was noticed: put at
      // 12:00:00 with a bound of 15 gives 12:00:15.
      b.silent_since.tv_sec += static_cast<time_t>(board.silent_after_s);
      // If the wall clock was set back meanwhile, that moment could lie ahead of now, so it is
      // held to now.
      if (b.silent_since.tv_sec > real.tv_sec) b.silent_since = real;
      report("bed %s is silent on the bus: nothing from its station for %.0f s", b.name.c_str(),
             quiet);
      touch(b);
    }
    return;
  }
  const bool never = b.expected && board.bus_up && now - board.bus_up_mono > board.silent_after_s;
  // Only the step into the mark is reported and numbered; later ticks leave the bed alone.
  if (never && !b.never) {
    b.never = true;
    b.never_since = real_now();
    report("bed %s has never been heard on the bus", b.name.c_str());
    touch(b);
  }
}

}  // namespace

bool ward_json_object(const char *json, std::size_t length) {
  json_reader r{json, json + length};
  skip_space(r);
  // An array or a bare number is valid JSON too, so the brace is asked for separately.
  if (r.at == r.end || *r.at != '{' || !json_value(r, 0)) return false;
  skip_space(r);
  return r.at == r.end;
}

void board_begin(const board_settings &s) {
  const std::lock_guard<std::mutex> hold(lock);
  board = board_state{};
  board.ward = s.ward;
  board.silent_after_s = s.silent_after_s;
  const timespec real = real_now();
  // The start time in milliseconds and the process id tell one run from another: second
  // 1700000000, 45 ms and process 812 give 1700000000045-812. board_resume relies on this to turn
  // away numbers from an earlier count.
  snprintf(board.view_id, sizeof board.view_id, "%lld%03ld-%d", static_cast<long long>(real.tv_sec),
           real.tv_nsec / 1000000, static_cast<int>(getpid()));
  board.bus_since = real;
  board.bus_words = "not yet reached";
  for (std::size_t i = 0; i < s.bed_count && board.beds.size() < ward_bed_room; ++i) {
    // find_bed returns the first match, so a second entry of the same name would get no puts and
    // end up marked as never heard. Beds beyond the room are left out.
    if (find_bed(s.beds[i]) != nullptr) continue;
    bed_entry b;
    b.name = s.beds[i];
    b.expected = true;
    board.beds.push_back(b);
  }
  // Numbers start at 1, so a reader starting from 0 gets every bed in order and then the view.
  for (bed_entry &b : board.beds) b.number = ++board.newest;
  board.view_number = ++board.newest;
}

bool board_bed_name_ok(const char *bed) { return bus_name_is_plain(bed); }

board_taken board_put(const char *bed, const char *json, std::size_t length, std::uint64_t revision,
                      std::int64_t put_ns) {
  // These checks need nothing from the board, so they run before the lock is taken, and an
  // overlong text is refused without being parsed.
  if (!board_bed_name_ok(bed) || length > state_most || !ward_json_object(json, length)) {
    return board_taken::refused;
  }
  // Both clocks are read together, so an age found on one can be subtracted from the other.
  const double now = mono_now();
  const timespec real = real_now();
  const std::lock_guard<std::mutex> hold(lock);
  bed_entry *b = find_bed(bed);
  if (b == nullptr) {
    // A full board turns away only new names; beds already on it go on being updated.
    if (board.beds.size() >= ward_bed_room) return board_taken::refused;
    bed_entry fresh;
    fresh.name = bed;
    board.beds.push_back(fresh);
    // Unlisted beds after the listed ones, by name.
    const auto first_unlisted = std::find_if(board.beds.begin(), board.beds.end(),
                                             [](const bed_entry &e) { return !e.expected; });
    std::sort(first_unlisted, board.beds.end(),
              [](const bed_entry &x, const bed_entry &y) { return x.name < y.name; });
    // The sort may have put the new bed anywhere among the unlisted ones, so it is looked up
    // again.
    b = find_bed(bed);
    // The view's message lists the bed names, so it has to be sent again too.
    touch_view();
  }
  // Known only if neither the revision nor the put time is later. With revision 6 held, revision 1
  // put later is still taken, as happens when the bucket is made anew and counts from the start.
  if (b->heard && revision <= b->revision && put_ns <= b->put_ns) return board_taken::known;
  // Its age by the server's clock: a state read long after it was put (a
  // view started, or the bus back) is as old as it is, never fresh.
  const double real_s = static_cast<double>(real.tv_sec) + static_cast<double>(real.tv_nsec) / 1e9;
  // A put time ahead of this clock gives age 0, not a negative one. The upper bound, about 31
  // years, catches times such as 0.
  const double age = std::clamp(real_s - static_cast<double>(put_ns) / 1e9, 0.0, 1e9);
  const bool was_silent = b->silent, was_never = b->never;
  b->state.assign(json, length);
  b->revision = revision;
  b->put_ns = put_ns;
  b->heard_mono = now - age;
  // Now less the age: the put time itself, or now if that lay ahead.
  const auto put_at = static_cast<long long>(real_s * 1e9 - age * 1e9);
  b->heard_real = {static_cast<time_t>(put_at / 1000000000),
                   static_cast<long>(put_at % 1000000000)};
  b->heard = true;
  b->never = false;
  // An old state read again (the bus back) leaves a silent bed silent.
  if (age <= board.silent_after_s) b->silent = false;
  if (was_silent && !b->silent) report("bed %s is heard again on the bus", b->name.c_str());
  if (was_never) report("bed %s is heard on the bus at last", b->name.c_str());
  // Judged before the lock is let go, so with the bus up an old state is not shown as fresh even
  // briefly. If judge numbers the bed, touch numbers it again, and readers meet only the later
  // number.
  judge(*b, now);
  touch(*b);
  return board_taken::taken;
}

void board_bus(bool up, const std::string &words) {
  const std::lock_guard<std::mutex> hold(lock);
  // Telling the same thing again takes no number and wakes no reader.
  if (up == board.bus_up && words == board.bus_words) return;
  if (up != board.bus_up) {
    // The moment changes only when the bus goes up or down; new words alone keep it.
    board.bus_since = real_now();
    if (up) board.bus_up_mono = mono_now();
  }
  board.bus_up = up;
  board.bus_ever = board.bus_ever || up;
  board.bus_words = words;
  touch_view();
}

// A station that stops brings no put, so its silence is found only by calling this regularly.
void board_tick() {
  const double now = mono_now();
  const std::lock_guard<std::mutex> hold(lock);
  for (bed_entry &b : board.beds) judge(b, now);
}

std::string board_json() {
  // One hold for the whole text, so the view and the beds belong to the same moment.
  const std::lock_guard<std::mutex> hold(lock);
  std::string out = "{\"view\": " + view_json() + ", \"beds\": [";
  for (std::size_t i = 0; i < board.beds.size(); ++i) {
    out += (i > 0 ? ", " : "") + bed_json(board.beds[i]);
  }
  return out + "]}";
}

long board_next(unsigned long long *after, char *out, std::size_t room) {
  const std::lock_guard<std::mutex> hold(lock);
  // The item changed soonest after the client's number.
  unsigned long long best = ~0ull;
  const bed_entry *bed = nullptr;
  // No past messages are kept: the next one is found by scanning for the lowest number above the
  // reader's, so a reader far behind gets at most one message for each item.
  for (const bed_entry &b : board.beds) {
    if (b.number > *after && b.number < best) {
      best = b.number;
      bed = &b;
    }
  }
  const bool view = board.view_number > *after && board.view_number < best;
  // The end is told only when nothing newer is left, so the last changes still go out.
  if (!view && bed == nullptr) return board.ended ? -1 : 0;
  if (view) best = board.view_number;
  const std::string data = view ? view_json() : bed_json(*bed);
  // A browser sends the id line back as Last-Event-ID when it reconnects, and board_resume reads
  // it. The empty line closes the event.
  const int n = snprintf(out, room, "id: %llu/%s\ndata: %s\n\n", best, board.view_id, data.c_str());
  *after = best;
  // A message past the room cannot be (the states are bounded); sent as
  // nothing rather than cut.
  if (n < 0 || static_cast<std::size_t>(n) >= room) return snprintf(out, room, ":\n\n");
  return n;
}

int board_wait(unsigned long long *seen, int wait_ms) {
  std::unique_lock<std::mutex> hold(lock);
  // The condition is tested before sleeping, so a change made just before the call is not missed.
  changed.wait_for(hold, std::chrono::milliseconds(wait_ms),
                   [seen] { return board.newest > *seen || board.ended; });
  // Tested ahead of the end mark, so changes are told first. The number jumps to the newest, so
  // keep it apart from the one given to board_next, or the items between would be skipped.
  if (board.newest > *seen) {
    *seen = board.newest;
    return 1;
  }
  return board.ended ? -1 : 0;
}

unsigned long long board_newest(bool *ended) {
  const std::lock_guard<std::mutex> hold(lock);
  *ended = board.ended;
  return board.newest;
}

unsigned long long board_resume(const char *last_event_id) {
  const std::lock_guard<std::mutex> hold(lock);
  const char *slash = strchr(last_event_id, '/');
  // From another run the numbers mean nothing here, so the reader starts again from 0 and gets
  // everything.
  if (slash == nullptr || strcmp(slash + 1, board.view_id) != 0) return 0;
  char *end = nullptr;
  const unsigned long long n = strtoull(last_event_id, &end, 10);
  // The digits must reach right up to the slash, so 5a is refused. A number too large for the type
  // comes back as the largest value and fails the second test.
  if (end != slash || n > board.newest) return 0;
  return n;
}

void board_end() {
  {
    // Set under the lock, so a waiter cannot test the condition, miss the mark and then sleep
    // through the wake-up.
    const std::lock_guard<std::mutex> hold(lock);
    board.ended = true;
  }
  // Done after the lock is released, so the woken readers need not wait for this thread to let it
  // go.
  changed.notify_all();
}
