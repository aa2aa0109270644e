#include "monitor/store.h"

#include <errno.h>
#include <fcntl.h>
#include <sqlite3.h>
#include <sys/file.h>
#include <time.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <mutex>

#include "monitor/report.h"
#include "monitor/watch_output.h"

namespace {

constexpr int busy_wait_ms = 100;  // a store another program holds: never the line's wait
constexpr double commit_every_s = 1.0;
constexpr double retry_every_s = 1.0;
constexpr int removed_a_commit = 200;
constexpr std::size_t kept_pictures = 16;

const char schema[] =
    "CREATE TABLE IF NOT EXISTS watches ("
    "  id INTEGER PRIMARY KEY, watch TEXT NOT NULL, device TEXT NOT NULL, name TEXT NOT NULL,"
    "  period REAL NOT NULL, started_utc TEXT NOT NULL, ended_utc TEXT);"
    "CREATE TABLE IF NOT EXISTS records ("
    "  id INTEGER PRIMARY KEY, watch INTEGER NOT NULL REFERENCES watches(id),"
    "  number INTEGER NOT NULL, kind TEXT NOT NULL, at_ms INTEGER NOT NULL, utc TEXT NOT NULL,"
    "  json TEXT NOT NULL, frame INTEGER, heart_rate INTEGER, temperature INTEGER,"
    "  battery INTEGER, respiration_rate INTEGER, interval REAL, crc32 TEXT,"
    "  UNIQUE (watch, number));"
    // The last frames' pictures, a table of their own: one pushed out frees
    // its whole page for the next.
    "CREATE TABLE IF NOT EXISTS pictures (record INTEGER PRIMARY KEY, bytes BLOB NOT NULL);"
    "CREATE INDEX IF NOT EXISTS records_at ON records (at_ms);";

sqlite3 *db = nullptr;
sqlite3_stmt *insert = nullptr;
sqlite3_stmt *insert_picture = nullptr;
sqlite3_stmt *drop_picture = nullptr;
int lock_fd = -1;
std::string path_kept;
// What the watch is, kept to start it again in a store that could not be
// written at first.
std::string watch_id_kept, watched_kept, name_kept;
double period_kept = 0;
long long watch_row = 0;
unsigned long long number = 0;  // the watch's records so far, stored or not
bool in_transaction = false;
unsigned long long pending = 0;  // records in the open transaction
watch_moment transaction_began{};
bool failing = false;
watch_moment last_try{};
double keep_ms = 72 * 3600 * 1000.0;
long long pictures[kept_pictures] = {};  // the rows holding the last frames' pictures
std::size_t next_picture = 0;
// The figures the page server's threads read: behind a lock (a 64-bit
// atomic is a library call on the boards' 32-bit ARM).
std::mutex figures_lock;
bool opened = false;
bool readable = false;   // path_kept names a store the page may read
bool reviewing = false;  // --review: every watch in it is an earlier one
unsigned long long stored = 0;
unsigned long long not_stored = 0;
bool failing_now = false;

void count(unsigned long long *figure, unsigned long long n) {
  const std::lock_guard<std::mutex> hold(figures_lock);
  *figure += n;
}

void set_failing(bool now) {
  const std::lock_guard<std::mutex> hold(figures_lock);
  failing_now = now;
}

long long ms_of(const timespec &t) {
  return static_cast<long long>(t.tv_sec) * 1000 + t.tv_nsec / 1000000;
}

// Once, with the reason, and the watch goes on.
void fail(const char *doing) {
  if (in_transaction && db != nullptr) sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr);
  in_transaction = false;
  count(&not_stored, pending);
  pending = 0;
  last_try = watch_now();
  if (!failing) {
    report(
        "the store %s fails %s: %s; the watch goes on without it, and the records it cannot "
        "keep are counted",
        path_kept.c_str(), doing, db != nullptr ? sqlite3_errmsg(db) : "cannot open");
  }
  failing = true;
  set_failing(true);
}

bool run(const char *sql) { return sqlite3_exec(db, sql, nullptr, nullptr, nullptr) == SQLITE_OK; }

// Makes the tables, ends the watches that did not say so (at their last
// record), and starts this one: false when the store cannot be written.
bool begin_watch(const char *watch_id, const char *watched, const char *name, double period_s) {
  if (!run("PRAGMA journal_mode=WAL") || !run("PRAGMA synchronous=FULL") || !run(schema)) {
    return false;
  }
  if (!run("UPDATE watches SET ended_utc = coalesce((SELECT max(utc) FROM records "
           "WHERE records.watch = watches.id), started_utc) WHERE ended_utc IS NULL")) {
    return false;
  }
  sqlite3_stmt *s = nullptr;
  char started[32];
  watch_utc_time(watch_started().real, started);
  if (sqlite3_prepare_v2(db,
                         "INSERT INTO watches (watch, device, name, period, started_utc) "
                         "VALUES (?, ?, ?, ?, ?)",
                         -1, &s, nullptr) != SQLITE_OK) {
    return false;
  }
  sqlite3_bind_text(s, 1, watch_id, -1, SQLITE_TRANSIENT);
  sqlite3_bind_text(s, 2, watched, -1, SQLITE_TRANSIENT);
  sqlite3_bind_text(s, 3, name, -1, SQLITE_TRANSIENT);
  sqlite3_bind_double(s, 4, period_s);
  sqlite3_bind_text(s, 5, started, -1, SQLITE_TRANSIENT);
  const bool done = sqlite3_step(s) == SQLITE_DONE;
  sqlite3_finalize(s);
  if (!done) return false;
  watch_row = sqlite3_last_insert_rowid(db);
  // A restart is an event of the new watch: when the one before it ended.
  sqlite3_stmt *before = nullptr;
  std::string previous;
  if (sqlite3_prepare_v2(db, "SELECT ended_utc FROM watches WHERE id < ? ORDER BY id DESC LIMIT 1",
                         -1, &before, nullptr) == SQLITE_OK) {
    sqlite3_bind_int64(before, 1, watch_row);
    if (sqlite3_step(before) == SQLITE_ROW && sqlite3_column_text(before, 0) != nullptr) {
      previous = reinterpret_cast<const char *>(sqlite3_column_text(before, 0));
    }
    sqlite3_finalize(before);
  }
  if (!previous.empty()) {
    const watch_moment now = watch_now();
    char utc[32], sql[512];
    watch_utc_time(now.real, utc);
    snprintf(sql, sizeof sql,
             "INSERT INTO records (watch, number, kind, at_ms, utc, json) VALUES (%lld, %llu, "
             "'restart', %lld, '%s', '{\"event\": \"restart\", \"time\": \"%s\", "
             "\"previous_ended\": \"%s\"}')",
             watch_row, ++number, ms_of(now.real), utc, utc, previous.c_str());
    if (!run(sql)) return false;
    count(&stored, 1);
  }
  return sqlite3_prepare_v2(db,
                            "INSERT INTO records (watch, number, kind, at_ms, utc, json, frame, "
                            "heart_rate, temperature, battery, respiration_rate, interval, crc32) "
                            "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
                            -1, &insert, nullptr) == SQLITE_OK &&
         sqlite3_prepare_v2(db, "INSERT INTO pictures (record, bytes) VALUES (?, ?)", -1,
                            &insert_picture, nullptr) == SQLITE_OK &&
         sqlite3_prepare_v2(db, "DELETE FROM pictures WHERE record = ?", -1, &drop_picture,
                            nullptr) == SQLITE_OK;
}

// Removes a little of what is older than the store keeps.
void remove_old(const watch_moment &now) {
  sqlite3_stmt *s = nullptr;
  if (sqlite3_prepare_v2(db,
                         "DELETE FROM records WHERE id IN (SELECT id FROM records WHERE at_ms < ? "
                         "ORDER BY id LIMIT ?)",
                         -1, &s, nullptr) != SQLITE_OK) {
    return;
  }
  sqlite3_bind_int64(s, 1, ms_of(now.real) - static_cast<long long>(keep_ms));
  sqlite3_bind_int(s, 2, removed_a_commit);
  sqlite3_step(s);
  sqlite3_finalize(s);
  run("DELETE FROM pictures WHERE NOT EXISTS (SELECT 1 FROM records WHERE records.id = "
      "pictures.record)");
  run("DELETE FROM watches WHERE ended_utc IS NOT NULL AND NOT EXISTS "
      "(SELECT 1 FROM records WHERE records.watch = watches.id)");
}

bool commit() {
  if (!in_transaction) return true;
  remove_old(watch_now());
  if (!run("COMMIT")) {
    fail("to commit");
    return false;
  }
  in_transaction = false;
  count(&stored, pending);
  pending = 0;
  if (failing) {
    failing = false;
    set_failing(false);
    report("the store %s works again", path_kept.c_str());
  }
  return true;
}

// ISO 8601 UTC ("2026-12-17T03:14:07Z", with or without milliseconds) as
// milliseconds since the epoch; false when it is no such thing.
bool ms_of_utc(const char *text, long long *out) {
  int y = 0, mo = 0, d = 0, h = 0, mi = 0, s = 0, ms = 0, used = 0;
  if (sscanf(text, "%4d-%2d-%2dT%2d:%2d:%2d%n", &y, &mo, &d, &h, &mi, &s, &used) != 6) return false;
  const char *rest = text + used;
  if (*rest == '.') {
    int digits = 0;
    for (++rest; *rest >= '0' && *rest <= '9'; ++rest, ++digits) {
      if (digits < 3) ms = ms * 10 + (*rest - '0');
    }
    for (; digits < 3; ++digits) ms *= 10;
  }
  if (strcmp(rest, "Z") != 0 && *rest != '\0') return false;
  tm t{};
  t.tm_year = y - 1900;
  t.tm_mon = mo - 1;
  t.tm_mday = d;
  t.tm_hour = h;
  t.tm_min = mi;
  t.tm_sec = s;
  *out = static_cast<long long>(timegm(&t)) * 1000 + ms;
  return true;
}

// A CSV field: quoted, its quotes doubled, where it needs it.
std::string csv_field(const char *s) {
  if (strpbrk(s, ",\"\n\r") == nullptr) return s;
  std::string out = "\"";
  for (; *s != '\0'; ++s) out += *s == '"' ? std::string("\"\"") : std::string(1, *s);
  return out + "\"";
}

// The span's bounds in milliseconds: [0, the end of time] where not given.
bool span_of(const char *from_utc, const char *to_utc, long long *low, long long *high,
             std::string *why) {
  *low = 0;
  *high = 0x7fffffffffffffffLL;
  if ((from_utc != nullptr && from_utc[0] != '\0' && !ms_of_utc(from_utc, low)) ||
      (to_utc != nullptr && to_utc[0] != '\0' && !ms_of_utc(to_utc, high))) {
    *why = "from and to are UTC times such as 2026-12-17T03:00:00Z";
    return false;
  }
  return true;
}

bool export_rows(sqlite3 *from, const char *what, const char *from_utc, const char *to_utc,
                 std::string *out, std::string *why) {
  long long low = 0, high = 0;
  if (!span_of(from_utc, to_utc, &low, &high, why)) return false;
  const bool frames = strcmp(what, "frames") == 0;
  if (!frames && strcmp(what, "events") != 0) {
    *why = "what is frames or events";
    return false;
  }
  const char *sql =
      frames ? "SELECT r.at_ms, r.utc, w.watch, r.frame, r.heart_rate, r.temperature, r.battery, "
               "r.respiration_rate, r.interval FROM records r JOIN watches w ON w.id = r.watch "
               "WHERE r.kind = 'frame' AND r.at_ms >= ? AND r.at_ms <= ? ORDER BY r.id"
             : "SELECT r.at_ms, r.utc, w.watch, r.kind, r.json FROM records r JOIN watches w "
               "ON w.id = r.watch WHERE r.kind <> 'frame' AND r.at_ms >= ? AND r.at_ms <= ? "
               "ORDER BY r.id";
  sqlite3_stmt *s = nullptr;
  if (sqlite3_prepare_v2(from, sql, -1, &s, nullptr) != SQLITE_OK) {
    *why = sqlite3_errmsg(from);
    return false;
  }
  sqlite3_bind_int64(s, 1, low);
  sqlite3_bind_int64(s, 2, high);
  *out = frames ? "local_time,utc_time,watch,frame,heart_rate,temperature,battery,"
                  "respiration_rate,interval_s\n"
                : "local_time,utc_time,watch,event,record\n";
  int step = 0;
  while ((step = sqlite3_step(s)) == SQLITE_ROW) {
    const long long at = sqlite3_column_int64(s, 0);
    const timespec real{static_cast<time_t>(at / 1000), static_cast<long>(at % 1000) * 1000000};
    char local[32];
    watch_local_time(real, local);
    *out += local;
    for (int c = 1; c < sqlite3_column_count(s); ++c) {
      *out += ',';
      if (sqlite3_column_type(s, c) == SQLITE_NULL) continue;
      if (frames && c == 8) {
        char interval[32];
        snprintf(interval, sizeof interval, "%.3f", sqlite3_column_double(s, c));
        *out += interval;
      } else {
        *out += csv_field(reinterpret_cast<const char *>(sqlite3_column_text(s, c)));
      }
    }
    *out += '\n';
  }
  sqlite3_finalize(s);
  if (step != SQLITE_DONE) {
    *why = sqlite3_errmsg(from);
    return false;
  }
  return true;
}

// The store read, never written.  A reader of a WAL database makes its
// -shm file beside it, which a store taken home on a medium mounted
// read-only cannot have: a store with no -wal file beside it was closed
// whole, nothing is pending in a log, and it is opened as the unchanging
// file it is there.  One with a -wal file is being written, or was cut off:
// only a reader that takes part in its locking may read it.
sqlite3 *open_read_only(const char *path, int wait_ms, std::string *why) {
  sqlite3 *reader = nullptr;
  if (sqlite3_open_v2(path, &reader, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
    sqlite3_busy_timeout(reader, wait_ms);
    if (sqlite3_exec(reader, "SELECT count(*) FROM sqlite_master", nullptr, nullptr, nullptr) ==
        SQLITE_OK) {
      return reader;
    }
  }
  *why = std::string("cannot read the store ") + path + ": " + sqlite3_errmsg(reader);
  const int code = sqlite3_extended_errcode(reader) & 0xff;
  sqlite3_close(reader);
  reader = nullptr;
  if (code != SQLITE_CANTOPEN || access((std::string(path) + "-wal").c_str(), F_OK) == 0 ||
      access(path, R_OK) != 0) {
    return nullptr;
  }
  std::string uri = "file:";
  for (const char *c = path; *c != '\0'; ++c) {
    if (*c == '%' || *c == '?' || *c == '#') {
      char escaped[4];
      snprintf(escaped, sizeof escaped, "%%%02X", static_cast<unsigned char>(*c));
      uri += escaped;
    } else {
      uri += *c;
    }
  }
  uri += "?immutable=1";
  if (sqlite3_open_v2(uri.c_str(), &reader, SQLITE_OPEN_READONLY | SQLITE_OPEN_URI, nullptr) ==
          SQLITE_OK &&
      sqlite3_exec(reader, "SELECT count(*) FROM sqlite_master", nullptr, nullptr, nullptr) ==
          SQLITE_OK) {
    why->clear();
    return reader;
  }
  sqlite3_close(reader);
  return nullptr;
}

// A connection of its own, read-only, for a page's request: never the
// watch's, so that a slow export never holds up a commit.
sqlite3 *open_reader() {
  if (!store_readable()) return nullptr;
  std::string why;
  return open_read_only(path_kept.c_str(), 200, &why);
}

std::string column_text(sqlite3_stmt *s, int c) {
  const unsigned char *t = sqlite3_column_text(s, c);
  return t != nullptr ? reinterpret_cast<const char *>(t) : "";
}

// A number of a summary: null where the span has none.
std::string json_number(sqlite3_stmt *s, int c, const char *format) {
  if (sqlite3_column_type(s, c) == SQLITE_NULL) return "null";
  char n[48];
  snprintf(n, sizeof n, format, sqlite3_column_double(s, c));
  return n;
}

}  // namespace

bool store_open(const char *path, const char *watch_id, const char *watched, const char *name,
                double period_s, double keep_hours, std::string *why) {
  path_kept = path;
  watch_id_kept = watch_id;
  watched_kept = watched;
  name_kept = name;
  period_kept = period_s;
  keep_ms = keep_hours * 3600 * 1000;
  // One monitor for each store, as for each device: a second is refused
  // before it touches it.
  lock_fd = open(path, O_RDWR | O_CREAT | O_CLOEXEC, 0640);
  if (lock_fd < 0) lock_fd = open(path, O_RDONLY | O_CLOEXEC);
  if (lock_fd >= 0 && flock(lock_fd, LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK) {
    *why = std::string(path) + " is the store of another monitor: one monitor for each store";
    close(lock_fd);
    lock_fd = -1;
    return false;
  }
  {
    const std::lock_guard<std::mutex> hold(figures_lock);
    opened = true;
    readable = true;
  }
  if (sqlite3_open_v2(path, &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr) !=
      SQLITE_OK) {
    fail("to open");
    sqlite3_close(db);
    db = nullptr;
    return true;
  }
  sqlite3_busy_timeout(db, busy_wait_ms);
  if (!begin_watch(watch_id, watched, name, period_s)) fail("to start the watch");
  return true;
}

void store_add(const watch_record &r, const char *json) {
  if (!opened) return;
  const unsigned long long n = ++number;
  if (failing) {
    // Tried again once a second, and the watch never waits for it.
    if (watch_between(last_try, watch_now()) < retry_every_s) {
      count(&not_stored, 1);
      return;
    }
    if (insert == nullptr) {
      // The watch was never started in it (a read-only or missing store
      // at the start): started now, or the record is lost.
      // Opened anew: one opened on a read-only file stays read-only.
      last_try = watch_now();
      sqlite3_finalize(insert_picture);
      sqlite3_finalize(drop_picture);
      insert_picture = drop_picture = nullptr;
      sqlite3_close_v2(db);
      db = nullptr;
      if (sqlite3_open_v2(path_kept.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE,
                          nullptr) != SQLITE_OK) {
        sqlite3_close(db);
        db = nullptr;
      }
      if (db != nullptr) sqlite3_busy_timeout(db, busy_wait_ms);
      if (db == nullptr || !begin_watch(watch_id_kept.c_str(), watched_kept.c_str(),
                                        name_kept.c_str(), period_kept)) {
        count(&not_stored, 1);
        return;
      }
    }
  }
  if (!in_transaction) {
    if (!run("BEGIN")) {
      count(&not_stored, 1);
      fail("to begin");
      return;
    }
    in_transaction = true;
    transaction_began = watch_now();
  }
  char utc[32];
  watch_utc_time(r.when.real, utc);
  sqlite3_reset(insert);
  sqlite3_clear_bindings(insert);
  sqlite3_bind_int64(insert, 1, watch_row);
  sqlite3_bind_int64(insert, 2, static_cast<long long>(n));
  sqlite3_bind_text(insert, 3, watch_kind_name(r.kind), -1, SQLITE_STATIC);
  sqlite3_bind_int64(insert, 4, ms_of(r.when.real));
  sqlite3_bind_text(insert, 5, utc, -1, SQLITE_TRANSIENT);
  sqlite3_bind_text(insert, 6, json, -1, SQLITE_TRANSIENT);
  if (r.kind == record_kind::frame) {
    char crc[16];
    snprintf(crc, sizeof crc, "%08x", r.frame.picture_crc32);
    sqlite3_bind_int64(insert, 7, static_cast<long long>(r.arrival.number));
    sqlite3_bind_int(insert, 8, r.frame.heart_rate);
    sqlite3_bind_int(insert, 9, r.frame.temperature);
    sqlite3_bind_int(insert, 10, r.frame.battery);
    sqlite3_bind_int(insert, 11, r.frame.resp_rate);
    if (r.arrival.interval_s >= 0) sqlite3_bind_double(insert, 12, r.arrival.interval_s);
    sqlite3_bind_text(insert, 13, crc, -1, SQLITE_TRANSIENT);
  }
  if (sqlite3_step(insert) != SQLITE_DONE) {
    count(&not_stored, 1);
    fail("to store a record");
    return;
  }
  ++pending;
  if (r.kind == record_kind::frame) {
    // The pictures of the last frames only: the one pushed out goes.
    const long long row = sqlite3_last_insert_rowid(db);
    sqlite3_reset(insert_picture);
    sqlite3_bind_int64(insert_picture, 1, row);
    sqlite3_bind_blob(insert_picture, 2, r.bytes + frame_picture_offset, frame_picture_size,
                      SQLITE_STATIC);
    sqlite3_step(insert_picture);
    const long long old = pictures[next_picture];
    pictures[next_picture] = row;
    next_picture = (next_picture + 1) % kept_pictures;
    if (old != 0) {
      sqlite3_reset(drop_picture);
      sqlite3_bind_int64(drop_picture, 1, old);
      sqlite3_step(drop_picture);
    }
  }
  if (watch_between(transaction_began, watch_now()) >= commit_every_s) commit();
}

void store_flush() {
  if (opened && db != nullptr) commit();
}

void store_close() {
  if (!opened) return;
  store_flush();
  if (db != nullptr && !failing) {
    char sql[160];
    char ended[32];
    watch_utc_time(watch_now().real, ended);
    snprintf(sql, sizeof sql, "UPDATE watches SET ended_utc = '%s' WHERE id = %lld", ended,
             watch_row);
    run(sql);
  }
  for (sqlite3_stmt *s : {insert, insert_picture, drop_picture}) {
    if (s != nullptr) sqlite3_finalize(s);
  }
  insert = insert_picture = drop_picture = nullptr;
  if (db != nullptr) sqlite3_close(db);
  db = nullptr;
  if (lock_fd >= 0) close(lock_fd);
  lock_fd = -1;
  // Still readable: the page of an ended watch is served on.
  const std::lock_guard<std::mutex> hold(figures_lock);
  opened = false;
}

store_figures store_figures_now() {
  const std::lock_guard<std::mutex> hold(figures_lock);
  return {opened, stored, not_stored, failing_now};
}

int store_export_csv(const char *path, const char *what, const char *from_utc, const char *to_utc,
                     FILE *out) {
  std::string text, why;
  sqlite3 *reader = open_read_only(path, 1000, &why);
  if (reader == nullptr) {
    report("%s", why.c_str());
    return 1;
  }
  const bool done = export_rows(reader, what, from_utc, to_utc, &text, &why);
  sqlite3_close(reader);
  if (!done) {
    report("cannot export the store %s: %s", path, why.c_str());
    return 1;
  }
  return fwrite(text.data(), 1, text.size(), out) == text.size() && fflush(out) == 0 ? 0 : 1;
}

bool store_readable() {
  const std::lock_guard<std::mutex> hold(figures_lock);
  return readable;
}

bool store_export_text(const char *what, const char *from_utc, const char *to_utc,
                       std::string *out) {
  sqlite3 *reader = open_reader();
  if (reader == nullptr) return false;
  std::string why;
  const bool done = export_rows(reader, what, from_utc, to_utc, out, &why);
  sqlite3_close(reader);
  if (!done) *out = why + "\n";
  return done;
}

bool store_review_open(const char *path, store_review_facts *facts, std::string *why) {
  sqlite3 *reader = open_read_only(path, 1000, why);
  if (reader == nullptr) return false;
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
    facts->device = column_text(s, 0);
    facts->name = column_text(s, 1);
    facts->period_s = sqlite3_column_double(s, 2);
    facts->first_utc = column_text(s, 3);
    facts->last_utc = column_text(s, 4);
    facts->watches = static_cast<unsigned long long>(sqlite3_column_int64(s, 5));
    facts->records = static_cast<unsigned long long>(sqlite3_column_int64(s, 6));
    if (facts->watches == 0) {
      *why = std::string("the store ") + path + " keeps no watch yet";
      done = false;
    }
  } else {
    *why = std::string("cannot read the store ") + path + ": " + sqlite3_errmsg(reader);
  }
  sqlite3_finalize(s);
  sqlite3_close(reader);
  if (!done) return false;
  if (facts->period_s <= 0) facts->period_s = 20;
  path_kept = path;
  reviewing = true;
  const std::lock_guard<std::mutex> hold(figures_lock);
  readable = true;
  return true;
}

std::size_t store_kept_records(std::size_t most, std::size_t room, store_take take) {
  if (most == 0) return 0;
  sqlite3 *reader = open_reader();
  if (reader == nullptr) return 0;
  sqlite3_busy_timeout(reader, 1000);
  const long long now_row = reviewing ? 0 : watch_row;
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
  const std::string began =
      "json_object('event', 'watch_began', 'time', w.started_utc, 'watch', w.watch, "
      "'device', w.device, 'name', w.name, 'period', w.period), "
      "json_object('event', 'watch_began', 'time', w.started_utc, 'watch', w.watch, "
      "'period', w.period)";
  const std::string watches_sql =
      "SELECT " + began +
      ", w.id, CASE WHEN w.ended_utc IS NULL THEN NULL ELSE json_object('event', "
      "'watch_ended', 'time', w.ended_utc, 'watch', w.watch, 'said', json(CASE WHEN EXISTS "
      "(SELECT 1 FROM records r WHERE r.watch = w.id AND r.kind = 'summary') THEN 'true' ELSE "
      "'false' END)) END "
      "FROM watches w WHERE w.id <> ?1 AND EXISTS (SELECT 1 FROM records r WHERE r.watch = w.id "
      "AND r.id >= ?2 AND r.kind NOT IN ('summary', 'restart')) ORDER BY w.id";
  const std::string now_sql = "SELECT " + began + " FROM watches w WHERE w.id = ?";
  sqlite3_stmt *watches = nullptr;
  sqlite3_stmt *records = nullptr;
  sqlite3_stmt *now = nullptr;
  if (sqlite3_prepare_v2(reader, watches_sql.c_str(), -1, &watches, nullptr) != SQLITE_OK ||
      sqlite3_prepare_v2(reader,
                         "SELECT json FROM records WHERE watch = ? AND id >= ? AND kind NOT IN "
                         "('summary', 'restart') ORDER BY id",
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
    const std::string named = column_text(q, 0);
    give(named.size() + 1 <= room ? named : column_text(q, 1), earlier);
  };
  sqlite3_bind_int64(watches, 1, now_row);
  sqlite3_bind_int64(watches, 2, oldest);
  while (sqlite3_step(watches) == SQLITE_ROW) {
    give_began(watches, true);
    sqlite3_reset(records);
    sqlite3_bind_int64(records, 1, sqlite3_column_int64(watches, 2));
    sqlite3_bind_int64(records, 2, oldest);
    while (sqlite3_step(records) == SQLITE_ROW) give(column_text(records, 0), true);
    if (sqlite3_column_type(watches, 3) != SQLITE_NULL) give(column_text(watches, 3), true);
  }
  // The watch now begins where the earlier ones are marked.
  sqlite3_bind_int64(now, 1, now_row);
  if (given > 0 && now_row != 0 && sqlite3_step(now) == SQLITE_ROW) give_began(now, false);
  for (sqlite3_stmt *q : {watches, records, now}) sqlite3_finalize(q);
  sqlite3_close(reader);
  return given;
}

bool store_span_summary(const char *from_utc, const char *to_utc, std::string *out) {
  long long low = 0, high = 0;
  if (!span_of(from_utc, to_utc, &low, &high, out)) return false;
  sqlite3 *reader = open_reader();
  if (reader == nullptr) {
    *out = "the store cannot be read";
    return false;
  }
  // One pass over the span: the frames (only they have readings and
  // intervals), their intervals' median as the watch's summary takes it
  // (halfway between the two middle ones of an even count), the events and
  // the alarms begun.
  const char *sql =
      "WITH gaps AS (SELECT interval FROM records WHERE kind = 'frame' AND interval IS NOT NULL "
      "AND at_ms >= ?1 AND at_ms <= ?2 ORDER BY interval) "
      "SELECT count(DISTINCT watch) FILTER (WHERE kind = 'frame'), "
      "count(*) FILTER (WHERE kind = 'frame'), min(utc) FILTER (WHERE kind = 'frame'), "
      "max(utc) FILTER (WHERE kind = 'frame'), count(interval), min(interval), "
      "(SELECT avg(interval) FROM (SELECT interval FROM gaps LIMIT 2 - (SELECT count(*) FROM "
      "gaps) % 2 OFFSET ((SELECT count(*) FROM gaps) - 1) / 2)), max(interval), "
      "min(heart_rate), max(heart_rate), avg(heart_rate), "
      "min(temperature), max(temperature), avg(temperature), "
      "min(battery), max(battery), avg(battery), "
      "min(respiration_rate), max(respiration_rate), avg(respiration_rate), "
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
      "FROM records WHERE at_ms >= ?1 AND at_ms <= ?2";
  sqlite3_stmt *s = nullptr;
  bool done = sqlite3_prepare_v2(reader, sql, -1, &s, nullptr) == SQLITE_OK;
  if (done) {
    sqlite3_bind_int64(s, 1, low);
    sqlite3_bind_int64(s, 2, high);
    done = sqlite3_step(s) == SQLITE_ROW;
  }
  if (!done) {
    *out = sqlite3_errmsg(reader);
    sqlite3_finalize(s);
    sqlite3_close(reader);
    return false;
  }
  const auto count_at = [&](int c) { return json_number(s, c, "%.0f"); };
  const auto moment = [&](int c) {
    if (sqlite3_column_type(s, c) == SQLITE_NULL) return std::string("null");
    std::string quoted(1, '"');
    quoted += column_text(s, c);
    quoted += '"';
    return quoted;
  };
  std::string json = "{\"watches\": " + count_at(0) + ", \"frames\": " + count_at(1) +
                     ", \"first\": " + moment(2) + ", \"last\": " + moment(3) +
                     ", \"intervals\": " + count_at(4) + ", \"min\": " + json_number(s, 5, "%.3f") +
                     ", \"median\": " + json_number(s, 6, "%.3f") +
                     ", \"max\": " + json_number(s, 7, "%.3f") + ", \"readings\": {";
  static const char *const names[] = {"heart_rate", "temperature", "battery", "respiration_rate"};
  for (int i = 0; i < 4; ++i) {
    json += std::string(i > 0 ? ", " : "") + "\"" + names[i] +
            "\": {\"min\": " + count_at(8 + 3 * i) + ", \"max\": " + count_at(9 + 3 * i) +
            ", \"mean\": " + json_number(s, 10 + 3 * i, "%.2f") + "}";
  }
  json += "}, \"silences\": " + count_at(20) + ", \"missed\": " + count_at(21) +
          ", \"hangups\": " + count_at(22) + ", \"dropped\": " + count_at(23) +
          ", \"alarms\": {\"high\": " + count_at(24) + ", \"medium\": " + count_at(25) +
          ", \"low\": " + count_at(26) + "}}";
  sqlite3_finalize(s);
  sqlite3_close(reader);
  *out = json;
  return true;
}
