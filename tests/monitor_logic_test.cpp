// The monitor's logic where it lives, without a line or a browser: the
// history the page reads, the metrics text, the alarm model and the option
// parsing.  The end-to-end tests keep to what only a whole watch shows.
#include <getopt.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "monitor/alarms.h"
#include "monitor/metrics.h"
#include "monitor/numbers.h"
#include "monitor/options.h"
#include "monitor/page_history.h"
#include "monitor/readings.h"
#include "monitor/report.h"
#include "monitor/watch.h"

namespace {

// A moment `s` seconds after an arbitrary start, on both clocks.
watch_moment at(double s) {
  watch_moment m{};
  const auto whole = static_cast<time_t>(s);
  // Adding 0.5 rounds to the nearest nanosecond. 29.9 is stored slightly low, so cutting its
  // fraction off would give 899999999 ns and a moment just before the one asked for. The
  // arithmetic expects s to be zero or more.
  const long ns = static_cast<long>((s - static_cast<double>(whole)) * 1e9 + 0.5);
  // The two clocks start far apart but advance together, so an interval between two of these
  // moments is the same whichever clock it is taken from.
  m.mono = {1000 + whole, ns};
  m.real = {1797465600 + whole, ns};  // 2026-12-17 00:00:00 UTC
  return m;
}

// Static, because frame_record stores only a pointer to it: records copied into said can still be
// read after the call that made them.
unsigned char picture[status_frame_size] = {};

// Only the heart rate varies; the other readings stay at 70, 12 and 16, so a limit on the heart
// rate is the only one these frames can be made to cross. The default arrival is zeroed, which
// does for the alarm tests; the histogram test passes what watch_frame returned, since it needs
// real intervals.
watch_record frame_record(const watch_moment &when, unsigned char heart_rate,
                          const frame_arrival &arrival = {}) {
  watch_record r{};
  r.kind = record_kind::frame;
  r.when = when;
  r.arrival = arrival;
  r.frame = {heart_rate, 70, 12, 16, true, 0};
  r.bytes = picture;
  return r;
}

// Sets watched and dropped whatever the kind, so one helper serves discarded bytes, hang-ups and
// reconnections alike. The silence and the time away stay zero, and for an alarm record the caller
// fills in the alarm itself.
watch_record event_record(record_kind kind, const watch_moment &when) {
  watch_record r{};
  r.kind = kind;
  r.when = when;
  r.watched = "/dev/ttyUSB0";
  r.dropped = 10;
  return r;
}

// The id of an event-stream message ("id: N\n...").
unsigned long long message_id(const char *message) {
  // EXPECT rather than ASSERT, since ASSERT returns without a value and would not compile in a
  // function that returns one. After a mismatch the parse still runs from the fifth character;
  // strtoull stops at the newline behind the number.
  EXPECT_EQ(strncmp(message, "id: ", 4), 0) << message;
  return strtoull(message + 4, nullptr, 10);
}

// --- the history -------------------------------------------------------------------

constexpr unsigned long long kept = 16384;

// The history is reached through free functions and so is shared by the tests of this process; the
// test therefore counts from the records already there instead of from zero. It adds 16390
// records, six more than are kept. If before is 0, last is 16390 and the oldest record kept is
// number 7.
TEST(PageHistory, KeepsTheNewestRecordsOnlyAndGivesThemInOrder) {
  watch_begin(at(0), 20);
  page_history_begin("/dev/ttyUSB0", "bed 1", 20);
  const unsigned long long before = page_history_snapshot().records;
  const unsigned long long added = kept + 6;
  for (unsigned long long i = 0; i < added; ++i) {
    page_history_add(event_record(record_kind::discarded, at(1)));
  }
  // Records are numbered one by one, so the running count is also the number of the newest record,
  // although the oldest ones are no longer held.
  const unsigned long long last = before + added;
  ASSERT_EQ(page_history_snapshot().records, last);
  static char out[8192];
  struct resume_case {
    const char *legend;
    unsigned long long after;  // the client's last record
    unsigned long long first;  // the first it is given
  };
  // With last at 16390 the rows read: after 0 comes 7; after 5 also comes 7, because 6 has been
  // dropped; after 7 comes 8; after 16387 comes 16388.
  const resume_case cases[] = {
      {"a new client: the oldest kept, the last minus 16383", 0, last - kept + 1},
      {"a client older than the oldest kept: the oldest kept", last - kept - 1, last - kept + 1},
      {"one just inside the history: the record after its own", last - kept + 1, last - kept + 2},
      {"one in the middle: the next, not its own again", last - 3, last - 2},
  };
  for (const resume_case &c : cases) {
    SCOPED_TRACE(c.legend);
    unsigned long long after = c.after;
    std::vector<unsigned long long> ids;
    // page_history_next moves after on to the record it has just written, so calling it again with
    // the same variable walks the history. Three steps are enough to show a run, and the second
    // condition keeps the loop from asking for a record past the newest.
    for (int i = 0; i < 3 && after < last; ++i) {
      ASSERT_GT(page_history_next(&after, out, sizeof out), 0);
      ids.push_back(message_id(out));
      EXPECT_EQ(after, ids.back());
    }
    // Stops here when nothing came back, since front() on an empty vector is undefined.
    ASSERT_FALSE(ids.empty());
    EXPECT_EQ(ids.front(), c.first);
    // Consecutive numbers show that no record is skipped or given twice between calls.
    for (std::size_t i = 1; i < ids.size(); ++i) EXPECT_EQ(ids[i], ids[i - 1] + 1);
  }
  // A client that has every record is given none until another comes.
  unsigned long long after = last;
  EXPECT_EQ(page_history_next(&after, out, sizeof out), 0);
  EXPECT_EQ(after, last);
}

// --- the metrics and the state -----------------------------------------------------

// The sample lines of a metrics text: {series with labels: value}.
std::map<std::string, std::string> samples_of(const char *text) {
  // Splits the text into lines and each sample line into series and value. A series that appears
  // twice keeps its later value, and a line with no space in it would be stored under itself.
  std::map<std::string, std::string> out;
  const char *line = text;
  while (*line != '\0') {
    const char *end = strchr(line, '\n');
    // A last line without a newline still counts: its end is then the terminating NUL.
    if (end == nullptr) end = line + strlen(line);
    const std::string l(line, end);
    if (!l.empty() && l[0] != '#') {
      // The last space is the separator, because label values may hold spaces too: in x{unit="bed
      // 1"} 14 the first space lies inside the label. This holds as long as no timestamp follows
      // the value.
      const std::size_t space = l.rfind(' ');
      out[l.substr(0, space)] = l.substr(space + 1);
    }
    // At the terminator line stays on it, which ends the loop; stepping over it would read past
    // the text.
    line = *end == '\0' ? end : end + 1;
  }
  return out;
}

// Feeds known intervals through the watch and the history, then recomputes each bucket from the
// same list and compares it with the text. The watch and the history are both begun with a 20 s
// period, the factor that turns the buckets' bounds from periods into seconds.
TEST(Metrics, TheIntervalsHistogramKeepsItsOwnLaws) {
  // Intervals of a 20 s unit on every side of the buckets' bounds: 10 s is
  // half a period exactly, 400 s past the last finite bucket.
  const double intervals[] = {3, 10, 10.001, 19.9, 20, 20.2, 25, 30, 39.99, 40, 99, 200, 400, 400};
  watch_begin(at(0), 20);
  page_history_begin("/dev/ttyUSB0", "bed 1", 20);
  double t = 1;
  // The first frame has none before it and adds no interval, so the 15 frames of this test must
  // give a count of 14.
  page_history_add(frame_record(at(t), 72, watch_frame(at(t))));
  for (const double i : intervals) {
    // The running sum can be off in its last bits, but at() rounds it to whole nanoseconds. The
    // frames at 43.901 s and 63.901 s are therefore exactly 20 s apart, and that interval falls on
    // its bound, not beside it.
    t += i;
    page_history_add(frame_record(at(t), 72, watch_frame(at(t))));
  }
  const std::string metrics = metrics_text(page_history_snapshot());
  const char *text = metrics.c_str();
  // Lookups go through at(), which throws when a series is missing and so fails the test, where a
  // default value could hide the gap.
  const auto s = samples_of(text);
  const std::string h = "status_monitor_frame_interval_seconds";
  const std::size_t count = sizeof intervals / sizeof intervals[0];
  ASSERT_EQ(s.at(h + "_count{unit=\"bed 1\"}"), std::to_string(count));
  unsigned long long previous_count = 0;
  double previous_le = 0;
  for (std::size_t b = 0; b < page_interval_buckets; ++b) {
    const double le = page_interval_bucket_periods[b] * 20;
    char key[128];
    // The bound is part of the series' name and is compared as text, so the metrics have to print
    // it as %g does: 10, not 10.0.
    snprintf(key, sizeof key, "%s_bucket{unit=\"bed 1\",le=\"%g\"}", h.c_str(), le);
    SCOPED_TRACE(key);
    ASSERT_EQ(s.count(key), 1u) << text;
    // Cumulative: each bucket counts every interval up to its bound.
    unsigned long long expected = 0;
    // The bound itself belongs to the bucket. For a bound of 10 s, the intervals 3 and 10 count
    // and 10.001 does not, which makes 2.
    for (const double i : intervals) expected += i <= le ? 1 : 0;
    const unsigned long long got = strtoull(s.at(key).c_str(), nullptr, 10);
    EXPECT_EQ(got, expected);
    EXPECT_GE(le, previous_le);
    EXPECT_GE(got, previous_count);
    previous_le = le;
    previous_count = got;
  }
  // The two 400 s intervals lie past the finite bounds and show up only here, so this bucket has
  // to equal the count.
  EXPECT_EQ(s.at(h + "_bucket{unit=\"bed 1\",le=\"+Inf\"}"), std::to_string(count));
  double sum = 0;
  for (const double i : intervals) sum += i;
  // The sum has gone through rounding to nanoseconds and through decimal text, so it is compared
  // within a microsecond, not for equality.
  EXPECT_NEAR(strtod(s.at(h + "_sum{unit=\"bed 1\"}").c_str(), nullptr), sum, 1e-6);
}

// The same raw text is given as device path and as name, so one case checks the label in the
// metrics and both strings in the JSON state.
TEST(Metrics, NamesAndPathsAreEscapedAsEachFormatWants) {
  struct escape_case {
    const char *legend;
    const char *raw;
    const char *label;  // in a Prometheus label value
    const char *json;   // in a JSON string
  };
  // The C++ literals double each backslash: the raw text of the second row is the three characters
  // a\b, and both formats must show it as the four characters a\\b. The bytes of the UTF-8 row are
  // negative where char is signed, so a plain comparison with the space character would wrongly
  // take them for control characters.
  const escape_case cases[] = {
      {"plain", "bed 1", "bed 1", "bed 1"},
      {"a backslash", "a\\b", "a\\\\b", "a\\\\b"},
      {"a quote", "a\"b", "a\\\"b", "a\\\"b"},
      {"a newline", "a\nb", "a\\nb", "a\\u000ab"},
      {"a tab: as it is in a label, escaped in JSON", "a\tb", "a\tb", "a\\u0009b"},
      {"all at once, at the ends", "\\\"x\n\"\\", "\\\\\\\"x\\n\\\"\\\\",
       "\\\\\\\"x\\u000a\\\"\\\\"},
      {"UTF-8 passes as it is", "lit \xc3\xa9", "lit \xc3\xa9", "lit \xc3\xa9"},
  };
  for (const escape_case &c : cases) {
    SCOPED_TRACE(c.legend);
    watch_begin(at(0), 20);
    page_history_begin(c.raw, c.raw, 20);
    const std::string metrics = metrics_text(page_history_snapshot());
    // The closing quote and brace are part of what is searched for, so a value that is cut short
    // or runs on does not match.
    const std::string want = std::string("status_monitor_frames_total{unit=\"") + c.label + "\"} ";
    EXPECT_NE(metrics.find(want), std::string::npos) << metrics;
    const std::string state = page_history_state();
    const std::string device = std::string("\"device\": \"") + c.json + "\", ";
    const std::string name = std::string("\"name\": \"") + c.json + "\", ";
    EXPECT_NE(state.find(device), std::string::npos) << state;
    EXPECT_NE(state.find(name), std::string::npos) << state;
  }
}

// Looks for truncation: the texts are made far longer than usual, and then their ends are checked
// as well as their contents.
TEST(Metrics, AreWholeWithTheLongestNamesAndEveryAlarmOn) {
  // 64 characters of four bytes each, the longest name; a device path of
  // four thousand bytes; every alarm on, at every priority it can show.
  std::string name;
  // Each turn adds one character of four UTF-8 bytes, so the name is 64 characters but 256 bytes
  // long; a bound counted in bytes would cut it.
  for (int i = 0; i < 64; ++i) name += "\xf0\x9f\x92\x93";
  const std::string device = "/dev/serial/by-id/" + std::string(4000, 'x');
  watch_begin(at(0), 20);
  page_history_begin(device.c_str(), name.c_str(), 20);
  const char *alarm_names[] = {"heart_rate",       "temperature", "battery",
                               "respiration_rate", "unit_silent", "line_away"};
  for (const char *a : alarm_names) {
    watch_record r = event_record(record_kind::alarm, at(1));
    r.alarm.change = alarm_change::begins;
    r.alarm.name = a;
    // True for unit_silent and line_away only. The underscore rules out temperature and battery,
    // and the two comparisons rule out the readings whose names contain one.
    r.alarm.technical = strchr(a, '_') != nullptr && strcmp(a, "heart_rate") != 0 &&
                        strcmp(a, "respiration_rate") != 0;
    r.alarm.priority = alarm_priority::high;
    page_history_add(r);
  }
  const std::string metrics = metrics_text(page_history_snapshot());
  // Makes sure the text really has grown past 8192 bytes; with a shorter one, the checks on its
  // end would say little about long texts.
  EXPECT_GT(metrics.size(), 8192u);
  const std::string last = "status_monitor_build_info{unit=\"" + name + "\",version=\"";
  // On failure only the last 200 bytes are printed, the part that shows where a cut fell.
  EXPECT_NE(metrics.find(last), std::string::npos) << metrics.substr(metrics.size() - 200);
  EXPECT_EQ(metrics.back(), '\n');
  std::size_t alarm_series = 0;
  // The leading newline keeps comment lines that mention the metric from matching, and the brace
  // keeps out metrics whose names merely begin the same way. Each search starts one past the last
  // match, so none is counted twice.
  for (std::size_t at_line = metrics.find("\nstatus_monitor_alarm{"); at_line != std::string::npos;
       at_line = metrics.find("\nstatus_monitor_alarm{", at_line + 1)) {
    ++alarm_series;
  }
  // A lower bound: six alarms are on, and how many series each of them gets is left open.
  EXPECT_GE(alarm_series, 6u);
  const std::string state = page_history_state();
  EXPECT_NE(state.find(device), std::string::npos);
  EXPECT_EQ(state.back(), '}');
}

// --- the alarm model ---------------------------------------------------------------

std::vector<watch_record> said;

// A watch_sink is a plain function pointer and cannot carry a container, so the records go into
// said at namespace scope. Returning true tells the alarm model that the output took the record.
bool keep(const watch_record &r) {
  said.push_back(r);
  return true;
}

// What the alarm model said for the records so far, as "name change" lines.
std::vector<std::string> alarm_lines() {
  std::vector<std::string> out;
  // Indexed by the value of alarm_change, so the words must stay in the order of that enumeration.
  const char *changes[] = {"begins", "raised", "unknown", "ends"};
  for (const watch_record &r : said) {
    if (r.kind != record_kind::alarm) continue;
    out.push_back(std::string(r.alarm.name) + " " + changes[static_cast<int>(r.alarm.change)]);
  }
  return out;
}

// One step of a watch for the alarm model: a frame with its heart rate, or
// an event, at a moment.
struct step {
  // Seconds since the watch began; the steps of a case are given in time order. The heart rate is
  // read for frames only and is 0 in the other steps.
  double at_s;
  record_kind kind;
  int heart_rate;
};

// Plays the steps through a newly begun watch and alarm model and returns what the model said. The
// limit is parsed first because alarms_begin takes the finished limits, and said is emptied before
// the first step so that an earlier case's alarms are not counted.
std::vector<std::string> run_alarms(const char *limit, const std::vector<step> &steps,
                                    double period_s = 20) {
  alarm_limit limits[reading_count] = {};
  std::string why;
  EXPECT_TRUE(alarm_limit_parse(limit, limits, &why)) << why;
  watch_begin(at(0), period_s);
  alarms_begin(limits, period_s, 1000);
  said.clear();
  for (const step &s : steps) {
    const watch_record r = s.kind == record_kind::frame
                               ? frame_record(at(s.at_s), static_cast<unsigned char>(s.heart_rate))
                               : event_record(s.kind, at(s.at_s));
    EXPECT_TRUE(alarms_take(r, keep));
  }
  return alarm_lines();
}

constexpr auto frame = record_kind::frame;
constexpr auto overdue = record_kind::overdue;
constexpr auto resumed = record_kind::resumed;

// The alarm model is judged by the records it hands to keep. The heart rate is limited to 60 to
// 100 throughout and the period is 20 s, so a limit without a delay of its own waits 10 s from the
// first frame past it.
TEST(Alarms, AReadingsAlarmBeginsAfterItsDelayAndEndsByItsHysteresis) {
  using lines = std::vector<std::string>;
  struct alarm_case {
    const char *legend;
    const char *limit;
    // A silence ends with two steps at the same moment, resumed and then the frame, in the order
    // the read loop hands them over.
    std::vector<step> steps;
    lines expected;
  };
  // In the silence cases the crossing that began at 0 is forgotten at 30, and a new one starts at
  // 35: at 44 it is 9 s old and says nothing, at 45 it is 10 s old and begins the alarm. For
  // hysteresis 5 on the low limit, 59 turns the alarm on, 64 is still below 60 + 5, and 65 turns
  // it off.
  const alarm_case cases[] = {
      {"the default delay is half the period: not yet at 9.9 s",
       "heart_rate=60:100",
       {{0, frame, 130}, {9.9, frame, 130}},
       {}},
      {"the default delay is half the period: on at 10 s",
       "heart_rate=60:100",
       {{0, frame, 130}, {10, frame, 130}},
       {"heart_rate begins"}},
      {"a delay given: on once it has lasted that long, not before",
       "heart_rate=60:100,delay=30",
       {{0, frame, 130}, {20, frame, 130}, {29.9, frame, 130}, {30, frame, 130}},
       {"heart_rate begins"}},
      {"no delay: on with the first frame past the limit",
       "heart_rate=60:100,delay=0",
       {{0, frame, 99}, {20, frame, 101}},
       {"heart_rate begins"}},
      {"a crossing does not live across a silence: its delay starts again",
       "heart_rate=60:100",
       {{0, frame, 130}, {30, overdue, 0}, {35, resumed, 0}, {35, frame, 130}, {44, frame, 130}},
       {}},
      {"... and the alarm begins once the new crossing has lasted the delay",
       "heart_rate=60:100",
       {{0, frame, 130}, {30, overdue, 0}, {35, resumed, 0}, {35, frame, 130}, {45, frame, 130}},
       {"heart_rate begins"}},
      {"unknown at every silence while on, not once for the alarm",
       "heart_rate=60:100,delay=0",
       {{0, frame, 130},
        {30, overdue, 0},
        {40, resumed, 0},
        {40, frame, 130},
        {70, overdue, 0},
        {80, resumed, 0},
        {80, frame, 90}},
       {"heart_rate begins", "heart_rate unknown", "heart_rate unknown", "heart_rate ends"}},
      {"hysteresis 1 (the default): still on at the limit, off one inside",
       "heart_rate=60:100,delay=0",
       {{0, frame, 101}, {20, frame, 100}, {40, frame, 99}},
       {"heart_rate begins", "heart_rate ends"}},
      {"hysteresis 0: off at the limit itself",
       "heart_rate=60:100,delay=0,hysteresis=0",
       {{0, frame, 101}, {20, frame, 100}},
       {"heart_rate begins", "heart_rate ends"}},
      {"hysteresis 5: still on 4 inside the low limit, off at 5",
       "heart_rate=60:100,delay=0,hysteresis=5",
       {{0, frame, 59}, {20, frame, 64}, {40, frame, 65}},
       {"heart_rate begins", "heart_rate ends"}},
  };
  for (const alarm_case &c : cases) {
    SCOPED_TRACE(c.legend);
    // The unit's silence is an alarm of its own; only the reading's are
    // judged here.
    lines got;
    for (const std::string &l : run_alarms(c.limit, c.steps)) {
      // rfind with position 0 tries only the start of the line, so this is a test for a prefix.
      if (l.rfind("unit_silent", 0) != 0) got.push_back(l);
    }
    EXPECT_EQ(got, c.expected);
  }
}

// The two technical alarms overlap and end separately. The hang-up at 1 turns line_away on at once
// and the overdue record at 30 adds unit_silent. The device's return at 50 ends only the first,
// since a line that is back has not yet brought a frame; resumed at 60 ends the second. The heart
// rate of 72 stays inside its limits, so no reading's alarm joins in.
TEST(Alarms, TheUnitSilentAndTheLineAwayAreOnWhileTheyLast) {
  const auto lines = run_alarms("heart_rate=60:100", {{0, frame, 72},
                                                      {1, record_kind::hangup, 0},
                                                      {30, overdue, 0},
                                                      {50, record_kind::reconnected, 0},
                                                      {60, resumed, 0},
                                                      {60, frame, 72}});
  EXPECT_EQ(lines, (std::vector<std::string>{"line_away begins", "unit_silent begins",
                                             "line_away ends", "unit_silent ends"}));
}

// --- the command line --------------------------------------------------------------

// parse_options on argv, from getopt's start; its result.
int parse(std::vector<const char *> args, options &o) {
  // Option parsing starts at the second argument, so the program's name has to be put in front or
  // the first option would be skipped.
  args.insert(args.begin(), "status_monitor");
  std::vector<char *> argv;
  // The pointers refer to the caller's strings, not to copies. The cast is there because the
  // getopt family takes char pointers; it may reorder the array, which is why the array is built
  // anew for each call.
  for (const char *a : args) argv.push_back(const_cast<char *>(a));
  // As in main, a null pointer follows the last argument. The count passed on comes from args and
  // leaves it out.
  argv.push_back(nullptr);
  // getopt keeps its place in a global between calls. Zero makes glibc's version start over
  // completely, including its internal scanning state, so one case does not go on where the last
  // one stopped.
  optind = 0;
  return parse_options(static_cast<int>(args.size()), argv.data(), o);
}

// Parses each text into an empty set of limits. The columns after taken matter only for texts that
// are accepted; in the refused rows they are fillers.
TEST(CommandLine, LimitsAreTakenAsWrittenOrRefused) {
  struct limit_case {
    const char *legend;
    const char *text;
    bool taken;
    int low, high;
    bool has_low, has_high;
    alarm_priority priority;
    // Minus one means that no delay was given; the alarm model then waits half the period, which
    // is not known while a limit is parsed.
    double delay_s;
    int hysteresis;
  };
  const auto medium = alarm_priority::medium;
  const limit_case cases[] = {
      {"both bounds", "heart_rate=60:100", true, 60, 100, true, true, medium, -1, 1},
      {"a low bound only", "battery=11:", true, 11, 0, true, false, medium, -1, 1},
      {"a high bound only", "temperature=:80", true, 0, 80, false, true, medium, -1, 1},
      {"every setting", "respiration_rate=8:30,priority=high,delay=2.5,hysteresis=0", true, 8, 30,
       true, true, alarm_priority::high, 2.5, 0},
      {"the bounds of a byte", "heart_rate=0:255", true, 0, 255, true, true, medium, -1, 1},
      {"one past a byte", "heart_rate=0:256", false, 0, 0, false, false, medium, 0, 0},
      {"the greatest hysteresis", "heart_rate=60:100,hysteresis=255", true, 60, 100, true, true,
       medium, -1, 255},
      {"one past it", "heart_rate=60:100,hysteresis=256", false, 0, 0, false, false, medium, 0, 0},
      {"a low priority", "heart_rate=60:100,priority=low", true, 60, 100, true, true,
       alarm_priority::low, -1, 1},
      {"no reading", "=60:100", false, 0, 0, false, false, medium, 0, 0},
      {"an unknown reading", "respiration=8:30", false, 0, 0, false, false, medium, 0, 0},
      {"no colon", "heart_rate=60", false, 0, 0, false, false, medium, 0, 0},
      {"no bound at all", "heart_rate=:", false, 0, 0, false, false, medium, 0, 0},
      {"low above high", "heart_rate=100:60", false, 0, 0, false, false, medium, 0, 0},
      {"not a whole number", "heart_rate=60.5:100", false, 0, 0, false, false, medium, 0, 0},
      {"an unknown priority", "heart_rate=60:100,priority=urgent", false, 0, 0, false, false,
       medium, 0, 0},
      {"an unknown setting", "heart_rate=60:100,colour=red", false, 0, 0, false, false, medium, 0,
       0},
      {"an empty setting", "heart_rate=60:100,", false, 0, 0, false, false, medium, 0, 0},
      {"a negative hysteresis", "heart_rate=60:100,hysteresis=-1", false, 0, 0, false, false,
       medium, 0, 0},
      {"a delay that is no number", "heart_rate=60:100,delay=soon", false, 0, 0, false, false,
       medium, 0, 0},
  };
  for (const limit_case &c : cases) {
    SCOPED_TRACE(c.legend);
    alarm_limit limits[reading_count] = {};
    std::string why;
    ASSERT_EQ(alarm_limit_parse(c.text, limits, &why), c.taken) << c.text;
    if (!c.taken) continue;
    const alarm_limit *l = nullptr;
    // The parser fills the entry of the reading named in the text, so the test looks for the one
    // that is set and need not know its index.
    for (const alarm_limit &each : limits) {
      if (each.set) l = &each;
    }
    ASSERT_NE(l, nullptr);
    EXPECT_EQ(l->has_low, c.has_low);
    EXPECT_EQ(l->has_high, c.has_high);
    // A bound that was not given is not compared, as its number has no meaning then.
    if (c.has_low) {
      EXPECT_EQ(l->low, c.low);
    }
    if (c.has_high) {
      EXPECT_EQ(l->high, c.high);
    }
    EXPECT_EQ(l->priority, c.priority);
    // Exact comparison is sound here, because 2.5, 0 and -1 have exact binary forms.
    EXPECT_EQ(l->delay_s, c.delay_s);
    EXPECT_EQ(l->hysteresis, c.hysteresis);
  }
  // A reading limited twice.
  options o;
  // The second limit is valid in itself and is refused only because the reading already has one.
  // Status 2 means the command line was refused.
  EXPECT_EQ(parse({"--limit", "heart_rate=60:100", "--limit", "heart_rate=50:90"}, o), 2);
}

TEST(CommandLine, EachRefusalNamesTheOptionWhatIsWrongAndWhatIsAllowed) {
  struct refusal_case {
    const char *legend;
    std::vector<const char *> args;
    const char *words;  // the whole line on standard error
  };
  // Where an option is repeated, the message quotes the second value, the one that was refused:
  // b.sqlite, or 115200 for a speed given first as -b and then as --baud.
  const refusal_case cases[] = {
      {"a reading there is not",
       {"--limit", "respiration=8:30"},
       "--limit needs READING=LOW:HIGH, READING one of heart_rate, temperature, battery and "
       "respiration_rate, not 'respiration': respiration=8:30"},
      {"a bound past a byte",
       {"--limit", "heart_rate=0:300"},
       "--limit bounds must be whole numbers from 0 to 255 (a reading is a byte): "
       "heart_rate=0:300"},
      {"a bound with a sign",
       {"--limit", "heart_rate=-5:100"},
       "--limit bounds must be whole numbers from 0 to 255 (a reading is a byte): "
       "heart_rate=-5:100"},
      {"a bound with a point",
       {"--limit", "heart_rate=60.5:100"},
       "--limit bounds must be whole numbers from 0 to 255 (a reading is a byte): "
       "heart_rate=60.5:100"},
      {"no colon",
       {"--limit", "heart_rate=60"},
       "--limit needs READING=LOW:HIGH: the colon between the bounds: heart_rate=60"},
      {"no bound", {"--limit", "heart_rate=:"}, "--limit needs LOW, HIGH or both: heart_rate=:"},
      {"low above high",
       {"--limit", "heart_rate=100:60"},
       "--limit needs LOW at most HIGH: heart_rate=100:60"},
      {"a priority twice",
       {"--limit", "heart_rate=60:100,priority=high,priority=low"},
       "--limit gives priority= twice: heart_rate=60:100,priority=high,priority=low"},
      {"a priority there is not",
       {"--limit", "heart_rate=60:100,priority=urgent"},
       "--limit needs priority=high, medium or low: heart_rate=60:100,priority=urgent"},
      {"a delay past a day",
       {"--limit", "heart_rate=60:100,delay=86401"},
       "--limit needs delay= seconds from 0 to 86400: heart_rate=60:100,delay=86401"},
      {"a delay twice",
       {"--limit", "heart_rate=60:100,delay=1,delay=2"},
       "--limit gives delay= twice: heart_rate=60:100,delay=1,delay=2"},
      {"a hysteresis past a byte",
       {"--limit", "heart_rate=60:100,hysteresis=256"},
       "--limit needs hysteresis= a whole number from 0 to 255: "
       "heart_rate=60:100,hysteresis=256"},
      {"a setting there is not",
       {"--limit", "heart_rate=60:100,colour=red"},
       "--limit knows the settings priority=, delay= and hysteresis= only: "
       "heart_rate=60:100,colour=red"},
      {"a reading limited twice",
       {"--limit", "heart_rate=60:100", "--limit", "heart_rate=50:90"},
       "--limit: heart_rate has its limits already: heart_rate=50:90"},
      {"a port past 65535",
       {"--listen", "65536"},
       "--listen needs [ADDRESS:]PORT, and the port must be a whole number from 0 (any free one) "
       "to 65535: 65536"},
      {"a name that is no address",
       {"--listen", "ward3-pc:8020"},
       "--listen needs [ADDRESS:]PORT, and the address must be an IPv4 address, [an IPv6 "
       "address] or localhost: ward3-pc:8020"},
      {"an empty address",
       {"--listen", ":8020"},
       "--listen needs [ADDRESS:]PORT, and the address before the port is empty or too long: "
       ":8020"},
      {"a host name with a slash",
       {"--allow-host", "ward/3"},
       "--allow-host needs a host name (letters, digits, '-' and '.'), at most 8 of them: ward/3"},
      {"a name that is not UTF-8",
       {"--name", "bed \xff"},
       "--name needs 1 to 64 printable characters, in UTF-8: bed \xff"},
      {"a review that neither exports nor serves",
       {"--review", "night.sqlite"},
       "--review PATH goes with either --export-csv frames|events (the rows on standard "
       "output) or --listen PORT (the page)"},
      {"a review that does both",
       {"--review", "night.sqlite", "--listen", "0", "--export-csv", "frames"},
       "--review PATH goes with either --export-csv frames|events (the rows on standard "
       "output) or --listen PORT (the page)"},
      {"an export of no store",
       {"--export-csv", "frames", "/dev/ttyUSB0"},
       "--export-csv goes with --review PATH"},
      {"a served review given a span",
       {"--review", "night.sqlite", "--listen", "0", "--from", "2026-12-17T03:00:00Z"},
       "--from and --to go with --export-csv: the page chooses its own span"},
      {"a review that would also keep a watch",
       {"--review", "night.sqlite", "--listen", "0", "--store", "other.sqlite"},
       "--review reads a store; --store keeps a watch"},
      {"a review given a line",
       {"--review", "night.sqlite", "--listen", "0", "/dev/ttyUSB0"},
       "--review reads a store, no line: /dev/ttyUSB0"},
      {"a reading's unit given twice",
       {"--unit", "heart_rate=/min", "--unit", "heart_rate=bpm"},
       "--unit gives that reading's unit twice: heart_rate=bpm"},
      {"a unit one character past its bound",
       {"--unit", "temperature=abcdefghijklmnopq"},
       "--unit needs a unit of 1 to 16 printable characters, in UTF-8: "
       "temperature=abcdefghijklmnopq"},
      {"a period given twice (a service's options and a person's)",
       {"--period", "20", "--period", "2"},
       "--period is given twice: give it once: 2"},
      {"a store given twice",
       {"--store", "a.sqlite", "--store", "b.sqlite"},
       "--store is given twice: give it once: b.sqlite"},
      {"a speed given by both its names",
       {"-b", "9600", "--baud", "115200"},
       "--baud is given twice: give it once: 115200"},
      {"a span from month 13",
       {"--review", "night.sqlite", "--export-csv", "frames", "--from", "2026-13-01T00:00:00Z"},
       "--from needs an ISO 8601 time with its zone, such as 2026-12-17T03:00:00Z: "
       "2026-13-01T00:00:00Z"},
      {"a span to 30 February",
       {"--review", "night.sqlite", "--export-csv", "frames", "--to", "2026-02-30T00:00:00Z"},
       "--to needs an ISO 8601 time with its zone, such as 2026-12-17T03:00:00Z: "
       "2026-02-30T00:00:00Z"},
      {"a time without its zone",
       {"--review", "night.sqlite", "--export-csv", "frames", "--from", "2026-12-17T03:00:00"},
       "--from needs an ISO 8601 time with its zone, such as 2026-12-17T03:00:00Z: "
       "2026-12-17T03:00:00"},
  };
  for (const refusal_case &c : cases) {
    SCOPED_TRACE(c.legend);
    // New for each case, so an option set by an earlier case cannot count as given already.
    options o;
    // gtest allows one capture of standard error at a time, so each has to be collected before the
    // next begins. Only the parse runs in between, which keeps other output from mixing with the
    // message.
    testing::internal::CaptureStderr();
    const int status = parse(c.args, o);
    const std::string said = testing::internal::GetCapturedStderr();
    EXPECT_EQ(status, 2);
    // The whole output is compared for equality: the program's name, the words of the case, and
    // the pointer to --help. A second complaint about the same command line would therefore fail
    // the case.
    EXPECT_EQ(said, std::string("status_monitor: ") + c.words +
                        "\nTry 'status_monitor --help' for the options.\n");
  }
}

// Both units are 16 characters long, the most that is allowed. The letters take 16 bytes, while
// each degree sign takes two in UTF-8, so the second unit takes 32 and would be refused by a bound
// in bytes.
TEST(CommandLine, AUnitIsTakenUpToItsBoundInCharactersNotBytes) {
  options o;
  ASSERT_EQ(parse({"--unit", "temperature=abcdefghijklmnop", "--unit",
                   "heart_rate="
                   "\u00b0\u00b0\u00b0\u00b0\u00b0\u00b0\u00b0\u00b0\u00b0\u00b0\u00b0\u00b0\u00b0"
                   "\u00b0\u00b0\u00b0"},
                  o),
            -1);
  // The units are indexed in the order of the readings, not of the options: temperature is 1 and
  // heart_rate 0, although temperature was given first.
  EXPECT_STREQ(o.units[1], "abcdefghijklmnop");
  EXPECT_EQ(strlen(o.units[0]), 32u);
}

TEST(CommandLine, ListenAcceptsLocalhostAndTellsLoopbackFromEveryAddress) {
  struct listen_case {
    const char *legend;
    const char *text;
    const char *host;
    unsigned short port;
    // An address can be neither, as the last row shows, so a false loopback does not mean that the
    // monitor listens on every address.
    bool loopback, wildcard;
  };
  const listen_case cases[] = {
      {"a port alone: the loopback address", "8020", "127.0.0.1", 8020, true, false},
      {"localhost", "localhost:8020", "127.0.0.1", 8020, true, false},
      {"another loopback address", "127.0.0.2:0", "127.0.0.2", 0, true, false},
      {"IPv6 loopback", "[::1]:8020", "[::1]", 8020, true, false},
      {"every IPv4 address", "0.0.0.0:8020", "0.0.0.0", 8020, false, true},
      {"every IPv6 address", "[::]:8020", "[::]", 8020, false, true},
      {"an address of the ward's network", "192.0.2.7:8020", "192.0.2.7", 8020, false, false},
  };
  for (const listen_case &c : cases) {
    SCOPED_TRACE(c.legend);
    options o;
    ASSERT_EQ(parse({"--listen", c.text}, o), -1);
    EXPECT_STREQ(o.listen_at.host, c.host);
    EXPECT_EQ(o.listen_at.port, c.port);
    EXPECT_EQ(o.listen_at.loopback, c.loopback);
    EXPECT_EQ(o.listen_at.wildcard, c.wildcard);
  }
}

// The default gap is a quarter of the period but at most 5 s: 20 s gives 5, 2 s gives 0.5, and 60
// s would give 15 and is held at 5. A given gap replaces the default but has to be shorter than
// the period.
TEST(CommandLine, TheGapFollowsThePeriodUnlessGiven) {
  struct gap_case {
    const char *legend;
    std::vector<const char *> args;
    int status;  // -1: the watch goes on
    double gap_s;
  };
  const gap_case cases[] = {
      {"the unit's period: the longest default gap", {}, -1, 5},
      {"a short period: a quarter of it", {"--period", "2"}, -1, 0.5},
      {"a long period: still at most 5 s", {"--period", "60"}, -1, 5},
      {"a gap given is kept", {"--period", "2", "--gap", "1.5"}, -1, 1.5},
      {"a gap as long as the period is refused", {"--period", "2", "--gap", "2"}, 2, 0},
  };
  for (const gap_case &c : cases) {
    SCOPED_TRACE(c.legend);
    options o;
    ASSERT_EQ(parse(c.args, o), c.status);
    if (c.status < 0) {
      EXPECT_DOUBLE_EQ(o.gap_s, c.gap_s);
    }
  }
}

// The first row is midnight of 17 December, 1797465600 s, plus 11647 s for 03:14:07, in
// milliseconds. The two rows with offsets name the same instant: 04:14:07 less one hour, and
// 22:14:07 on the day before plus five. A fraction is read by its place, so .5 is 500 ms, not 5.
TEST(Numbers, AMomentIsTakenOnlyWithItsZoneAndWithinItsCalendar) {
  struct moment_case {
    const char *legend;
    const char *text;
    bool taken;
    long long ms;  // since the epoch, where taken
  };
  const moment_case cases[] = {
      {"UTC, whole seconds", "2026-12-17T03:14:07Z", true, 1797477247000},
      {"UTC, milliseconds as a browser gives them", "2026-12-17T03:14:07.250Z", true,
       1797477247250},
      {"a tenth of a second", "2026-12-17T03:14:07.5Z", true, 1797477247500},
      {"an offset east of Greenwich", "2026-12-17T04:14:07+01:00", true, 1797477247000},
      {"an offset west of it", "2026-12-16T22:14:07-05:00", true, 1797477247000},
      {"29 February of a leap year", "2028-02-29T00:00:00Z", true, 1835395200000},
      {"29 February of a year that is not", "2026-02-29T00:00:00Z", false, 0},
      {"29 February of a century that is not", "2100-02-29T00:00:00Z", false, 0},
      {"30 February", "2026-02-30T00:00:00Z", false, 0},
      {"31 April", "2026-04-31T00:00:00Z", false, 0},
      {"month 13", "2026-13-01T00:00:00Z", false, 0},
      {"month 0", "2026-00-01T00:00:00Z", false, 0},
      {"hour 24", "2026-12-17T24:00:00Z", false, 0},
      {"minute 60", "2026-12-17T03:60:00Z", false, 0},
      {"no zone", "2026-12-17T03:14:07", false, 0},
      {"a zone without its colon", "2026-12-17T03:14:07+0100", false, 0},
      {"a point without digits", "2026-12-17T03:14:07.Z", false, 0},
      {"a space for the T", "2026-12-17 03:14:07Z", false, 0},
      {"something after the zone", "2026-12-17T03:14:07Zx", false, 0},
      {"a short year", "226-12-17T03:14:07Z", false, 0},
      {"empty", "", false, 0},
  };
  for (const moment_case &c : cases) {
    SCOPED_TRACE(c.legend);
    // No row expects -1, so a parser that accepts a text without storing a moment is caught.
    long long ms = -1;
    EXPECT_EQ(parse_utc_ms(c.text, &ms), c.taken);
    if (c.taken) {
      EXPECT_EQ(ms, c.ms);
    }
  }
}

// A line break in text from outside could pass for a report of its own. Each carriage return and
// each newline becomes one space, so the pair \r\n leaves two.
TEST(Report, EachReportIsOneLineWhateverItCarries) {
  struct line_case {
    const char *legend;
    std::string carried;  // text from outside: a path, a name, a library's words
    std::string shown;    // as the line shows it
  };
  const line_case cases[] = {
      {"a newline", "/dev/usb\nstatus_monitor: forged", "/dev/usb status_monitor: forged"},
      {"a carriage return", "bed\r3", "bed 3"},
      {"both, as a network sends them", "a\r\nb", "a  b"},
      {"plain text, as it is", "/dev/serial/by-id/usb-FTDI", "/dev/serial/by-id/usb-FTDI"},
  };
  for (const line_case &c : cases) {
    SCOPED_TRACE(c.legend);
    testing::internal::CaptureStderr();
    report("hung up: %s", c.carried.c_str());
    const std::string said = testing::internal::GetCapturedStderr();
    ASSERT_EQ(std::count(said.begin(), said.end(), '\n'), 1) << said;
    EXPECT_EQ(said.back(), '\n');
    // The line begins with a time that changes from run to run, so the test searches for the part
    // after it. The newline in the searched text shows that nothing follows the carried words.
    EXPECT_NE(said.find("  hung up: " + c.shown + "\n"), std::string::npos) << said;
    EXPECT_EQ(said.find('\r'), std::string::npos);
  }
  // Past the longest line, cut where it is seen to be.
  testing::internal::CaptureStderr();
  // The cut has to leave room for the dots and the newline, or the next report would continue on
  // the same line.
  report("%s", std::string(10000, 'x').c_str());
  const std::string long_one = testing::internal::GetCapturedStderr();
  EXPECT_EQ(std::count(long_one.begin(), long_one.end(), '\n'), 1);
  EXPECT_EQ(long_one.substr(long_one.size() - 4), "...\n");
}

// A result of reading_count, one past the last index, means that no reading has the name. The name
// is passed with its length and has to match in full: comparing only the given length would find
// heart, and comparing only the known name's length would find batteryx.
TEST(Readings, EachIsFoundByItsWholeNameAndNamedWhereverTheyAllAre) {
  struct name_case {
    const char *legend;
    std::string name;
    std::size_t found;
  };
  const name_case cases[] = {
      {"the first", "heart_rate", 0},
      {"the last", "respiration_rate", 3},
      {"a name's start only", "heart", reading_count},
      {"a name with more after it", "batteryx", reading_count},
      {"a person's words, not the name", "heart rate", reading_count},
      {"nothing", "", reading_count},
  };
  for (const name_case &c : cases) {
    SCOPED_TRACE(c.legend);
    EXPECT_EQ(reading_of(c.name.data(), c.name.size()), c.found);
  }
  decoded_frame f{};
  f.heart_rate = 72;
  f.resp_rate = 16;
  // The indexes follow the order of the names, so 0 is the heart rate and 3 the respiration rate;
  // a swap would show as 16 and 72.
  EXPECT_EQ(reading_value(f, 0), 72);
  EXPECT_EQ(reading_value(f, 3), 16);
  // The pattern is repeated once for each reading, with each @ in it replaced by the name, and the
  // separator stands between the repeats but not after the last. Other characters, such as quotes
  // and the question mark, pass through unchanged.
  EXPECT_EQ(readings_joined("min(@), max(@)", ", "),
            "min(heart_rate), max(heart_rate), min(temperature), max(temperature), "
            "min(battery), max(battery), min(respiration_rate), max(respiration_rate)");
  EXPECT_EQ(readings_joined("'@', ?", ", "),
            "'heart_rate', ?, 'temperature', ?, 'battery', ?, 'respiration_rate', ?");
  EXPECT_STREQ(readings_listed(), "heart_rate, temperature, battery and respiration_rate");
}

}  // namespace
