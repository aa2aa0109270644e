#include <errno.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "monitor/numbers.h"
#include "monitor/readings.h"
#include "monitor/report.h"
#include "monitor/store.h"
#include "monitor/store_common.h"
#include "monitor/time_words.h"
#include "monitor/watch.h"
#include "monitor/watch_output.h"

namespace {

// A CSV field: quoted, its quotes doubled, where it needs it.  A field that
// a spreadsheet would take for a formula (=, +, -, @, a tab or a carriage
// return first: a stored text is the store's, not ours) is given as text,
// with a quote before it.
std::string csv_field(const char *s) {
  const bool formula = strchr("=+-@\t\r", s[0]) != nullptr && s[0] != '\0';
  if (!formula && strpbrk(s, ",\"\n\r") == nullptr) return s;
  std::string out = formula ? "\"'" : "\"";
  for (; *s != '\0'; ++s) out += *s == '"' ? std::string("\"\"") : std::string(1, *s);
  return out + "\"";
}

// The span's bounds in milliseconds: [0, the end of time] where not given.
bool span_of(const char *from_utc, const char *to_utc, long long *low, long long *high,
             std::string *why) {
  *low = 0;
  *high = 0x7fffffffffffffffLL;
  if ((from_utc != nullptr && from_utc[0] != '\0' && !parse_utc_ms(from_utc, low)) ||
      (to_utc != nullptr && to_utc[0] != '\0' && !parse_utc_ms(to_utc, high))) {
    *why = "from and to are ISO 8601 times with their zone, such as 2026-12-17T03:00:00Z";
    return false;
  }
  return true;
}

// A connection of its own, read-only, for a page's request: never the
// watch's, so that a slow export never holds up a commit.
sqlite3 *open_reader(std::string *why) {
  store_place place{};
  if (!store_place_now(&place)) {
    *why = "no store";
    return nullptr;
  }
  return store_open_read_only(place.path.c_str(), !place.reviewing, 200, why);
}

// A watch's period as the store keeps it, read as a period it could have
// had: the unit's own where it is not.
std::string period_kept_sql() {
  char sql[128];
  snprintf(sql, sizeof sql, "CASE WHEN w.period > 0 AND w.period <= %g THEN w.period ELSE %g END",
           longest_period_s, unit_period_s);
  return sql;
}

// A number of a summary: null where the span has none.
std::string json_number(sqlite3_stmt *s, int c, const char *format) {
  if (sqlite3_column_type(s, c) == SQLITE_NULL) return "null";
  char n[48];
  snprintf(n, sizeof n, format, sqlite3_column_double(s, c));
  return n;
}

}  // namespace

// An export under way: its own connection, and the rows of the span taken
// a batch at a time, each batch a read of its own, so that its memory is a
// batch's whatever the span, and the writer's checkpoints are never held
// back by a client that reads slowly.
struct store_export {
  sqlite3 *reader;
  sqlite3_stmt *rows;
  bool frames;
  long long after;  // the last record given
  bool header_given, ended;
  std::string text;  // the batch being given
  std::size_t at;
  std::string why;
  double deadline;
};

namespace {

// The next batch of rows into e->text; false when the store cannot be read.
bool next_batch(store_export *e) {
  e->text.clear();
  e->at = 0;
  if (!e->header_given) {
    e->header_given = true;
    e->text = e->frames
                  ? "local_time,utc_time,watch,frame," + readings_joined("@", ",") + ",interval_s\n"
                  : std::string("local_time,utc_time,watch,event,record\n");
    return true;
  }
  const store_read_turn turn;
  store_allow(e->reader, &e->deadline, store_query_s);
  sqlite3_bind_int64(e->rows, 3, e->after);
  int step = 0, given = 0;
  while ((step = sqlite3_step(e->rows)) == SQLITE_ROW) {
    const int last = sqlite3_column_count(e->rows) - 1;  // the record's id
    e->after = sqlite3_column_int64(e->rows, last);
    const long long at = sqlite3_column_int64(e->rows, 0);
    const timespec real{static_cast<time_t>(at / 1000), static_cast<long>(at % 1000) * 1000000};
    char local[32];
    time_local(real, local);
    e->text += local;
    for (int c = 1; c < last; ++c) {
      e->text += ',';
      if (sqlite3_column_type(e->rows, c) == SQLITE_NULL) continue;
      if (e->frames && c == 4 + static_cast<int>(reading_count)) {  // the interval
        char interval[32];
        snprintf(interval, sizeof interval, "%.3f", sqlite3_column_double(e->rows, c));
        e->text += interval;
      } else {
        e->text += csv_field(reinterpret_cast<const char *>(sqlite3_column_text(e->rows, c)));
      }
    }
    e->text += '\n';
    ++given;
  }
  if (step != SQLITE_DONE) e->why = sqlite3_errmsg(e->reader);
  // The read ends with the batch.
  sqlite3_reset(e->rows);
  if (step != SQLITE_DONE) return false;
  e->ended = given == 0;
  return true;
}

store_export *export_of(sqlite3 *reader, const char *what, const char *from_utc, const char *to_utc,
                        std::string *why) {
  long long low = 0, high = 0;
  const bool frames = strcmp(what, "frames") == 0;
  if (!frames && strcmp(what, "events") != 0) *why = "what is frames or events";
  if ((!frames && strcmp(what, "events") != 0) || !span_of(from_utc, to_utc, &low, &high, why)) {
    sqlite3_close(reader);
    return nullptr;
  }
  // In the records' order, from the last one given on, 512 at a time: the
  // table walked by its ids, never sorted (CROSS JOIN keeps the records the
  // outer loop).
  const std::string sql = store_sql_with_readings(
      frames ? "SELECT r.at_ms, r.utc, w.watch, r.frame, @READINGS@, "
               "r.interval, r.id FROM records r NOT INDEXED CROSS JOIN "
               "watches w ON w.id = r.watch WHERE r.id > ?3 AND r.kind = 'frame' AND "
               "r.at_ms >= ?1 AND r.at_ms <= ?2 ORDER BY r.id LIMIT 512"
             : "SELECT r.at_ms, r.utc, w.watch, r.kind, r.json, r.id FROM records r NOT INDEXED "
               "CROSS JOIN watches w ON w.id = r.watch WHERE r.id > ?3 AND r.kind <> 'frame' "
               "AND r.at_ms >= ?1 AND r.at_ms <= ?2 ORDER BY r.id LIMIT 512",
      "r.@");
  sqlite3_stmt *rows = nullptr;
  if (sqlite3_prepare_v2(reader, sql.c_str(), -1, &rows, nullptr) != SQLITE_OK) {
    *why = sqlite3_errmsg(reader);
    sqlite3_close(reader);
    return nullptr;
  }
  sqlite3_bind_int64(rows, 1, low);
  sqlite3_bind_int64(rows, 2, high);
  return new store_export{reader, rows, frames, 0, false, false, {}, 0, {}, 0};
}

}  // namespace

store_export *store_export_open(const char *path, const char *what, const char *from_utc,
                                const char *to_utc, std::string *why) {
  sqlite3 *reader =
      path != nullptr ? store_open_read_only(path, false, 1000, why) : open_reader(why);
  return reader != nullptr ? export_of(reader, what, from_utc, to_utc, why) : nullptr;
}

long store_export_read(store_export *e, char *out, std::size_t room) {
  if (e->at == e->text.size()) {
    if (e->ended) return 0;
    if (!next_batch(e)) return -1;
    if (e->ended) return 0;
  }
  const std::size_t n = e->text.size() - e->at < room ? e->text.size() - e->at : room;
  memcpy(out, e->text.data() + e->at, n);
  e->at += n;
  return static_cast<long>(n);
}

const char *store_export_failure(const store_export *e) { return e->why.c_str(); }

void store_export_close(store_export *e) {
  if (e == nullptr) return;
  sqlite3_finalize(e->rows);
  sqlite3_close(e->reader);
  delete e;
}

int store_export_csv(const char *path, const char *what, const char *from_utc, const char *to_utc,
                     FILE *out) {
  std::string why;
  store_export *e = store_export_open(path, what, from_utc, to_utc, &why);
  if (e == nullptr) {
    if (why.rfind("cannot read", 0) == 0) {
      report("%s", why.c_str());
    } else {
      report("cannot export the store %s: %s", path, why.c_str());
    }
    return 1;
  }
  char chunk[16 * 1024];
  long n = 0;
  bool written = true;
  while (written && (n = store_export_read(e, chunk, sizeof chunk)) > 0) {
    written = fwrite(chunk, 1, static_cast<std::size_t>(n), out) == static_cast<std::size_t>(n);
  }
  if (n < 0) report("cannot export the store %s: %s", path, store_export_failure(e));
  store_export_close(e);
  return n == 0 && written && fflush(out) == 0 ? 0 : 1;
}

bool store_review_open(const char *path, store_review_facts *facts, std::string *why) {
  bool through_log = false;
  sqlite3 *reader = store_open_read_only(path, false, 1000, why, &through_log);
  if (reader == nullptr) return false;
  const store_read_turn turn;
  double deadline = 0;
  store_allow(reader, &deadline, store_query_s);
  sqlite3_stmt *s = nullptr;
  bool done = sqlite3_prepare_v2(reader,
                                 "SELECT (SELECT device FROM watches ORDER BY id DESC LIMIT 1), "
                                 "(SELECT name FROM watches ORDER BY id DESC LIMIT 1), "
                                 "(SELECT period FROM watches ORDER BY id DESC LIMIT 1), "
                                 "(SELECT utc FROM records ORDER BY id LIMIT 1), "
                                 "(SELECT utc FROM records ORDER BY id DESC LIMIT 1), "
                                 "(SELECT count(*) FROM watches), (SELECT count(*) FROM records)",
                                 -1, &s, nullptr) == SQLITE_OK &&
              sqlite3_step(s) == SQLITE_ROW;
  if (done) {
    facts->device = store_column_text(s, 0);
    facts->name = store_column_text(s, 1);
    facts->period_s = sqlite3_column_double(s, 2);
    facts->first_utc = store_column_text(s, 3);
    facts->last_utc = store_column_text(s, 4);
    facts->watches = static_cast<unsigned long long>(sqlite3_column_int64(s, 5));
    facts->records = static_cast<unsigned long long>(sqlite3_column_int64(s, 6));
    if (facts->watches == 0) {
      *why = std::string("the store ") + path + " keeps no watch yet";
      done = false;
    }
    // The units the last watch was given (none in a store kept before the
    // watches' units were, nor where the file's are not text).
    sqlite3_stmt *u = nullptr;
    if (done &&
        sqlite3_prepare_v2(
            reader,
            store_sql_with_readings("SELECT @READINGS@ FROM watches ORDER BY id DESC "
                                    "LIMIT 1",
                                    "json_extract(units, '$.@')")
                .c_str(),
            -1, &u, nullptr) == SQLITE_OK &&
        sqlite3_step(u) == SQLITE_ROW) {
      for (std::size_t i = 0; i < reading_count; ++i) {
        if (sqlite3_column_type(u, static_cast<int>(i)) == SQLITE_TEXT) {
          facts->units[i] = store_column_text(u, static_cast<int>(i));
        }
      }
    }
    sqlite3_finalize(u);
  } else {
    *why = std::string("cannot read the store ") + path + ": " + sqlite3_errmsg(reader);
  }
  sqlite3_finalize(s);
  sqlite3_close(reader);
  if (!done) return false;
  // The file's word for what the page shows as its own: a period the watch
  // could have had, names no longer than a watch's.
  if (!(facts->period_s > 0 && facts->period_s <= longest_period_s)) {
    facts->period_s = unit_period_s;
  }
  if (facts->device.size() > 4096) facts->device.resize(4096);
  if (facts->name.size() > 4 * 64) facts->name.resize(4 * 64);
  if (through_log) {
    report(
        "the store %s has its log beside it (it is being written, or its monitor was cut "
        "off): read through it, which leaves SQLite's files beside it",
        path);
  }
  store_place_open(path, true);
  return true;
}

std::size_t store_kept_records(std::size_t most, std::size_t room, store_take take) {
  const std::string kept_period = period_kept_sql();
  if (most == 0) return 0;
  std::string why;
  sqlite3 *reader = open_reader(&why);
  if (reader == nullptr) return 0;
  sqlite3_busy_timeout(reader, 1000);
  const store_read_turn turn;
  double deadline = 0;
  store_allow(reader, &deadline, store_query_s);
  store_place place{};
  store_place_now(&place);
  const long long now_row = place.reviewing ? 0 : place.watch_row;
  std::size_t given = 0;
  // The oldest record given: the newest `most` of the earlier watches'.
  long long oldest = 0;
  sqlite3_stmt *s = nullptr;
  if (sqlite3_prepare_v2(reader,
                         "SELECT id FROM records WHERE watch <> ? AND kind NOT IN "
                         "('summary', 'restart') ORDER BY id DESC LIMIT 1 OFFSET ?",
                         -1, &s, nullptr) == SQLITE_OK) {
    sqlite3_bind_int64(s, 1, now_row);
    sqlite3_bind_int64(s, 2, static_cast<long long>(most) - 1);
    if (sqlite3_step(s) == SQLITE_ROW) oldest = sqlite3_column_int64(s, 0);
  }
  sqlite3_finalize(s);
  // Each watch with its marks: its own device and name at its beginning
  // (left out where they would not fit), the end at its ended_utc.
  // A period the watch could have had (JSON has no infinity).
  const std::string began =
      "json_object('event', 'watch_began', 'time', w.started_utc, 'watch', w.watch, "
      "'device', w.device, 'name', w.name, 'period', " +
      kept_period +
      "), "
      "json_object('event', 'watch_began', 'time', w.started_utc, 'watch', w.watch, "
      "'period', " +
      kept_period + ")";
  // Found by their last records (a watch's summary is its last) and by the
  // records from the oldest given on, never by walking every record of a
  // watch: a store of a million records starts its page as fast as one of
  // a thousand.
  const std::string last_of_watch =
      "(SELECT %s FROM records r WHERE r.watch = w.id ORDER BY r.number DESC LIMIT 1)";
  char last_kind[128], last_id[128];
  snprintf(last_kind, sizeof last_kind, last_of_watch.c_str(), "r.kind");
  snprintf(last_id, sizeof last_id, last_of_watch.c_str(), "r.id");
  const std::string watches_sql =
      "SELECT " + began +
      ", w.id, CASE WHEN w.ended_utc IS NULL AND ?3 = 0 THEN NULL ELSE json_object('event', "
      "'watch_ended', 'time', coalesce(w.ended_utc, (SELECT max(r.utc) FROM records r WHERE "
      "r.watch = w.id), w.started_utc), 'watch', w.watch, 'said', json(CASE WHEN " +
      last_kind + " = 'summary' THEN 'true' ELSE 'false' END)) END, " + last_id +
      " FROM watches w WHERE w.id <> ?1 AND w.id IN (SELECT watch FROM records NOT INDEXED "
      "WHERE id >= ?2 AND kind NOT IN ('summary', 'restart')) ORDER BY w.id";
  // The watch now: its row, or, before it is begun in the store, what its
  // row will say.
  const std::string now_sql =
      now_row != 0 ? "SELECT " + began + " FROM watches w WHERE w.id = ?1"
                   : "SELECT json_object('event', 'watch_began', 'time', ?2, 'watch', ?3, "
                     "'device', ?4, 'name', ?5, 'period', ?6), json_object('event', "
                     "'watch_began', 'time', ?2, 'watch', ?3, 'period', ?6)";
  sqlite3_stmt *watches = nullptr;
  sqlite3_stmt *records = nullptr;
  sqlite3_stmt *now = nullptr;
  if (sqlite3_prepare_v2(reader, watches_sql.c_str(), -1, &watches, nullptr) != SQLITE_OK ||
      sqlite3_prepare_v2(reader,
                         // One line of JSON each, whatever the file holds: a
                         // line end would end the page's event early.
                         "SELECT json(json) FROM records NOT INDEXED WHERE id >= ?2 AND "
                         "id <= ?3 AND watch = ?1 AND kind NOT IN ('summary', 'restart') AND "
                         "json_valid(json) ORDER BY id",
                         -1, &records, nullptr) != SQLITE_OK ||
      sqlite3_prepare_v2(reader, now_sql.c_str(), -1, &now, nullptr) != SQLITE_OK) {
    for (sqlite3_stmt *q : {watches, records, now}) sqlite3_finalize(q);
    sqlite3_close(reader);
    return 0;
  }
  const auto give = [&](const std::string &json, bool earlier) {
    if (json.size() + 1 > room) return;
    take(json.c_str(), json.size(), earlier);
    ++given;
  };
  const auto give_began = [&](sqlite3_stmt *q, bool earlier) {
    const std::string named = store_column_text(q, 0);
    give(named.size() + 1 <= room ? named : store_column_text(q, 1), earlier);
  };
  sqlite3_bind_int64(watches, 1, now_row);
  sqlite3_bind_int64(watches, 2, oldest);
  // Before the watch now is begun in the store, the watches before it are
  // taken as ended at their last records, as its beginning will mark them.
  const bool begun_soon = now_row == 0 && !place.reviewing && !place.watch.empty();
  sqlite3_bind_int(watches, 3, begun_soon ? 1 : 0);
  while (sqlite3_step(watches) == SQLITE_ROW) {
    give_began(watches, true);
    sqlite3_reset(records);
    sqlite3_bind_int64(records, 1, sqlite3_column_int64(watches, 2));
    sqlite3_bind_int64(records, 2, oldest);
    sqlite3_bind_int64(records, 3, sqlite3_column_int64(watches, 4));
    while (sqlite3_step(records) == SQLITE_ROW) give(store_column_text(records, 0), true);
    if (sqlite3_column_type(watches, 3) != SQLITE_NULL) give(store_column_text(watches, 3), true);
  }
  // The watch now begins where the earlier ones are marked.
  if (now_row != 0) {
    sqlite3_bind_int64(now, 1, now_row);
  } else {
    sqlite3_bind_text(now, 2, place.started_utc.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(now, 3, place.watch.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(now, 4, place.device.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(now, 5, place.name.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_double(now, 6, place.period_s);
  }
  if (given > 0 && (now_row != 0 || begun_soon) && sqlite3_step(now) == SQLITE_ROW) {
    give_began(now, false);
  }
  for (sqlite3_stmt *q : {watches, records, now}) sqlite3_finalize(q);
  sqlite3_close(reader);
  return given;
}

bool store_span_summary(const char *from_utc, const char *to_utc, std::string *out,
                        std::string *why) {
  long long low = 0, high = 0;
  if (!span_of(from_utc, to_utc, &low, &high, why)) return false;
  sqlite3 *reader = open_reader(why);
  if (reader == nullptr) return false;
  const store_read_turn turn;
  double deadline = 0;
  store_allow(reader, &deadline, store_query_s);
  // One pass over the span: the frames (only they have readings and
  // intervals), their intervals' median as the watch's summary takes it
  // (halfway between the two middle ones of an even count), the events and
  // the alarms begun.
  const std::string sql = store_sql_with_readings(
      "WITH gaps AS (SELECT interval FROM records WHERE kind = 'frame' AND interval IS NOT NULL "
      "AND at_ms >= ?1 AND at_ms <= ?2 ORDER BY interval) "
      "SELECT count(DISTINCT watch) FILTER (WHERE kind = 'frame'), "
      "count(*) FILTER (WHERE kind = 'frame'), min(utc) FILTER (WHERE kind = 'frame'), "
      "max(utc) FILTER (WHERE kind = 'frame'), count(interval), min(interval), "
      "(SELECT avg(interval) FROM (SELECT interval FROM gaps LIMIT 2 - (SELECT count(*) FROM "
      "gaps) % 2 OFFSET ((SELECT count(*) FROM gaps) - 1) / 2)), max(interval), "
      "@READINGS@, "
      "count(*) FILTER (WHERE kind = 'overdue'), "
      "coalesce(sum(json_extract(json, '$.missed')) FILTER (WHERE kind = 'resumed'), 0), "
      "count(*) FILTER (WHERE kind = 'hangup' AND "
      "coalesce(json_extract(json, '$.absent'), 0) = 0), "
      "coalesce(sum(json_extract(json, '$.bytes')) FILTER (WHERE kind IN ('discarded', "
      "'leftover')), 0), "
      "count(*) FILTER (WHERE kind = 'alarm' AND json_extract(json, '$.change') = 'begins' AND "
      "json_extract(json, '$.priority') = 'high'), "
      "count(*) FILTER (WHERE kind = 'alarm' AND json_extract(json, '$.change') = 'begins' AND "
      "json_extract(json, '$.priority') = 'medium'), "
      "count(*) FILTER (WHERE kind = 'alarm' AND json_extract(json, '$.change') = 'begins' AND "
      "json_extract(json, '$.priority') = 'low') "
      "FROM records WHERE at_ms >= ?1 AND at_ms <= ?2",
      "min(@), max(@), avg(@)");
  sqlite3_stmt *s = nullptr;
  bool done = sqlite3_prepare_v2(reader, sql.c_str(), -1, &s, nullptr) == SQLITE_OK;
  if (done) {
    sqlite3_bind_int64(s, 1, low);
    sqlite3_bind_int64(s, 2, high);
    done = sqlite3_step(s) == SQLITE_ROW;
  }
  if (!done) {
    *why = sqlite3_errmsg(reader);
    sqlite3_finalize(s);
    sqlite3_close(reader);
    return false;
  }
  const auto count_at = [&](int c) { return json_number(s, c, "%.0f"); };
  const auto moment = [&](int c) {
    if (sqlite3_column_type(s, c) == SQLITE_NULL) return std::string("null");
    std::string quoted(1, '"');
    quoted += store_column_text(s, c);
    quoted += '"';
    return quoted;
  };
  std::string json = "{\"watches\": " + count_at(0) + ", \"frames\": " + count_at(1) +
                     ", \"first\": " + moment(2) + ", \"last\": " + moment(3) +
                     ", \"intervals\": " + count_at(4) + ", \"min\": " + json_number(s, 5, "%.3f") +
                     ", \"median\": " + json_number(s, 6, "%.3f") +
                     ", \"max\": " + json_number(s, 7, "%.3f") + ", \"readings\": {";
  for (int i = 0; i < static_cast<int>(reading_count); ++i) {
    json += std::string(i > 0 ? ", " : "") + "\"" + readings[i].name +
            "\": {\"min\": " + count_at(8 + 3 * i) + ", \"max\": " + count_at(9 + 3 * i) +
            ", \"mean\": " + json_number(s, 10 + 3 * i, "%.2f") + "}";
  }
  const int then = 8 + 3 * static_cast<int>(reading_count);  // the columns after the readings'
  json += "}, \"silences\": " + count_at(then) + ", \"missed\": " + count_at(then + 1) +
          ", \"hangups\": " + count_at(then + 2) + ", \"dropped\": " + count_at(then + 3) +
          ", \"alarms\": {\"high\": " + count_at(then + 4) + ", \"medium\": " + count_at(then + 5) +
          ", \"low\": " + count_at(then + 6) + "}}";
  sqlite3_finalize(s);
  sqlite3_close(reader);
  *out = json;
  return true;
}

bool store_records_after(const char *watch_id, long long after, const char *since_utc,
                         std::size_t most, std::vector<store_missed> *out) {
  out->clear();
  if (most == 0) return true;
  std::string why;
  sqlite3 *reader = open_reader(&why);
  if (reader == nullptr) return false;
  sqlite3_busy_timeout(reader, 1000);
  const store_read_turn turn;
  double deadline = 0;
  store_allow(reader, &deadline, store_query_s);
  sqlite3_stmt *find = nullptr, *watches = nullptr, *records = nullptr;
  bool read = false;
  if (sqlite3_prepare_v2(
          reader,
          "SELECT * FROM (SELECT id, 1 AS asked FROM watches WHERE watch = ?1 "
          "UNION ALL SELECT * FROM (SELECT id, 0 FROM watches WHERE ended_utc IS "
          "NULL OR ended_utc >= ?2 ORDER BY id LIMIT 1)) ORDER BY asked DESC LIMIT 1",
          -1, &find, nullptr) == SQLITE_OK &&
      sqlite3_prepare_v2(
          reader,
          ("SELECT w.id, w.watch, json_object('event', 'watch_began', 'time', w.started_utc, "
           "'device', w.device, 'name', w.name, 'period', " +
           period_kept_sql() + ") FROM watches w WHERE w.id >= ? AND w.id <= ? ORDER BY w.id")
              .c_str(),
          -1, &watches, nullptr) == SQLITE_OK &&
      // One line of JSON each, whatever the file holds.
      sqlite3_prepare_v2(reader,
                         "SELECT number, json(json) FROM records WHERE watch = ? AND number > ? "
                         "AND json_valid(json) ORDER BY number LIMIT ?",
                         -1, &records, nullptr) == SQLITE_OK) {
    store_place place{};
    store_place_now(&place);
    long long from_row = place.watch_row;
    sqlite3_bind_text(find, 1, watch_id, -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(find, 2, since_utc, -1, SQLITE_TRANSIENT);
    // The watch asked for, else the first the bus would keep.
    if (sqlite3_step(find) == SQLITE_ROW) from_row = sqlite3_column_int64(find, 0);
    if (sqlite3_column_int(find, 1) == 0) after = -1;
    sqlite3_bind_int64(watches, 1, from_row);
    sqlite3_bind_int64(watches, 2, place.watch_row);
    int step = SQLITE_ROW;
    while (out->size() < most && step == SQLITE_ROW &&
           (step = sqlite3_step(watches)) == SQLITE_ROW) {
      const long long row = sqlite3_column_int64(watches, 0);
      const std::string watch = store_column_text(watches, 1);
      const long long first_after = row == from_row ? after : -1;
      if (first_after < 0) out->push_back({watch, 0, store_column_text(watches, 2)});
      sqlite3_reset(records);
      sqlite3_bind_int64(records, 1, row);
      sqlite3_bind_int64(records, 2, first_after < 0 ? 0 : first_after);
      sqlite3_bind_int64(records, 3, static_cast<long long>(most - out->size()));
      int r = SQLITE_ROW;
      while ((r = sqlite3_step(records)) == SQLITE_ROW) {
        out->push_back({watch, sqlite3_column_int64(records, 0), store_column_text(records, 1)});
      }
      if (r != SQLITE_DONE) step = r;
    }
    read = step == SQLITE_ROW || step == SQLITE_DONE;
  }
  for (sqlite3_stmt *q : {find, watches, records}) sqlite3_finalize(q);
  sqlite3_close(reader);
  return read;
}

bool store_readable() {
  store_place place{};
  return store_place_now(&place);
}
