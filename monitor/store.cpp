#include "monitor/store.h"

#include <errno.h>
#include <fcntl.h>
#include <sqlite3.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "monitor/numbers.h"
#include "monitor/readings.h"
#include "monitor/report.h"
#include "monitor/watch_output.h"

namespace {

constexpr int busy_wait_ms = 100;  // a store another program holds: never the line's wait
constexpr double commit_every_s = 1.0;
// A crash of the machine loses at most the last second: what is committed
// (before it is shown) reaches the disk at least this often, after it is
// shown, and a commit does not wait for the disk.
constexpr double sync_every_s = 1.0;
// What a flood commits at once at most: its checkpoint, some 2 MB, is
// copied in a few tens of milliseconds.
constexpr unsigned long long flood_commit_records = 4096;
constexpr double retry_every_s = 1.0;
constexpr int removed_a_commit = 200;
constexpr std::size_t kept_pictures = 16;
// The log is copied into the database at the second's sync once it has 32
// pages, and at once when it reaches its room (SQLite's default is 1000
// pages: 4 MiB of log, which a store that failed for want of room would
// grow into as soon as room was made, and fail again; a frame writes a few
// pages), and cut back to its room after; that room is taken on the disk at
// the start, so that a disk that fills up later leaves the store its log.
constexpr int log_pages = 32;
constexpr off_t log_room = 256 * 1024;
constexpr off_t log_page_bytes = 4096 + 24;  // SQLite's page and its frame's head
// What a reader takes from a file it does not trust: no text or blob
// longer than this (the longest a record of the watch's own makes is a few
// hundred bytes, a picture 1024), no query longer than its time.
constexpr int longest_value = 64 * 1024;
constexpr double reader_query_s = 10;
// Reads of the store at once (an export's batch, a summary, the page's
// start): each holds one of SQLite's few read marks while it lasts, and
// when readers take them all, the watch's next commit waits for one, in
// sleeps that grow; the others wait their turn here instead.
constexpr int reads_at_once = 2;
// All that SQLite may hold in this process, readers and writer together.
constexpr sqlite3_int64 heap_limit = 256LL * 1024 * 1024;

// `sql` with "@READINGS@" in it made for the readings (readings.h): each
// reading's `pattern` ('@' its name), joined by ", ".
std::string with_readings(const char *sql, const char *pattern) {
  std::string out = sql;
  const std::size_t at = out.find("@READINGS@");
  if (at != std::string::npos)
    out.replace(at, strlen("@READINGS@"), readings_joined(pattern, ", "));
  return out;
}

const char schema[] =
    "CREATE TABLE IF NOT EXISTS watches ("
    "  id INTEGER PRIMARY KEY, watch TEXT NOT NULL, device TEXT NOT NULL, name TEXT NOT NULL,"
    "  period REAL NOT NULL, started_utc TEXT NOT NULL, ended_utc TEXT, units TEXT);"
    "CREATE TABLE IF NOT EXISTS records ("
    "  id INTEGER PRIMARY KEY, watch INTEGER NOT NULL REFERENCES watches(id),"
    "  number INTEGER NOT NULL, kind TEXT NOT NULL, at_ms INTEGER NOT NULL, utc TEXT NOT NULL,"
    "  json TEXT NOT NULL, frame INTEGER, @READINGS@, interval REAL, crc32 TEXT,"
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
const char *units_kept[reading_count] = {};  // the readings' units, where given
double period_kept = 0;
long long watch_row = 0;
unsigned long long number = 0;  // the watch's records so far, stored or not
bool in_transaction = false;
unsigned long long pending = 0;  // records in the open transaction
watch_moment transaction_began{};
bool unsynced = false;     // committed since the disk was last given the log
watch_moment last_sync{};  // the zero moment: never
int log_frames = 0;        // the log's pages at its last commit
bool failing = false;
bool corrupt = false;  // failing for good: never written again
watch_moment last_try{};
// The file the store was opened as: one removed or put in its place is
// a store lost, however the open database goes on writing.
dev_t kept_device = 0;
ino_t kept_inode = 0;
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
unsigned long long failures = 0;  // times the store began to fail
bool failing_now = false;

std::mutex reads_lock;
std::condition_variable read_ended;
int reads_now = 0;

// One read of the store, for as long as it is alive.
struct read_turn {
  read_turn() {
    std::unique_lock<std::mutex> hold(reads_lock);
    read_ended.wait(hold, [] { return reads_now < reads_at_once; });
    ++reads_now;
  }
  ~read_turn() {
    {
      const std::lock_guard<std::mutex> hold(reads_lock);
      --reads_now;
    }
    read_ended.notify_one();
  }
  read_turn(const read_turn &) = delete;
  read_turn &operator=(const read_turn &) = delete;
};

void count(unsigned long long *figure, unsigned long long n) {
  const std::lock_guard<std::mutex> hold(figures_lock);
  *figure += n;
}

void set_failing(bool now) {
  const std::lock_guard<std::mutex> hold(figures_lock);
  if (now && !failing_now) ++failures;
  failing_now = now;
}

long long ms_of(const timespec &t) {
  return static_cast<long long>(t.tv_sec) * 1000 + t.tv_nsec / 1000000;
}

// Once each time it begins to fail, with the reason (SQLite's, unless
// given), and the watch goes on.
void fail(const char *doing, const char *reason = nullptr) {
  // The reason first: a rollback after a full disk (which SQLite has rolled
  // back already) would put its own "no transaction" in its place.
  const std::string why = reason != nullptr ? reason
                          : db != nullptr   ? sqlite3_errmsg(db)
                                            : "cannot open";
  if (in_transaction && db != nullptr) sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr);
  in_transaction = false;
  count(&not_stored, pending);
  pending = 0;
  last_try = watch_now();
  if (!failing) {
    report(
        "the store %s fails %s: %s; the watch goes on without it, and the records it cannot "
        "keep are counted",
        path_kept.c_str(), doing, why.c_str());
  }
  failing = true;
  set_failing(true);
}

// The writer's connection and its statements ended, so that the next try
// opens the store anew.
void close_writer() {
  for (sqlite3_stmt *q : {insert, insert_picture, drop_picture}) sqlite3_finalize(q);
  insert = insert_picture = drop_picture = nullptr;
  sqlite3_close_v2(db);
  db = nullptr;
  if (lock_fd >= 0) close(lock_fd);
  lock_fd = -1;
}

bool run(const char *sql) { return sqlite3_exec(db, sql, nullptr, nullptr, nullptr) == SQLITE_OK; }

// The disk's room for the log taken now, while there is room: the log's
// blocks are kept for it (its length unchanged), so that its writes never
// need more of the disk.
void keep_log_room() {
  const int fd = open((path_kept + "-wal").c_str(), O_WRONLY | O_CLOEXEC);
  if (fd < 0) return;
  fallocate(fd, FALLOC_FL_KEEP_SIZE, 0, log_room);
  close(fd);
}

// A connection that trusts the file no more than any input: no SQL the
// file carries (a view's, a trigger's) runs with the program's rights, no
// value longer than any record of a watch, no query past its time.
int past_its_time(void *deadline) {
  timespec t{};
  clock_gettime(CLOCK_MONOTONIC, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9 >
         *static_cast<double *>(deadline);
}

void distrust(sqlite3 *c) {
  sqlite3_db_config(c, SQLITE_DBCONFIG_DEFENSIVE, 1, nullptr);
  sqlite3_db_config(c, SQLITE_DBCONFIG_TRUSTED_SCHEMA, 0, nullptr);
  sqlite3_db_config(c, SQLITE_DBCONFIG_ENABLE_TRIGGER, 0, nullptr);
  sqlite3_db_config(c, SQLITE_DBCONFIG_ENABLE_VIEW, 0, nullptr);
  sqlite3_limit(c, SQLITE_LIMIT_LENGTH, longest_value);
}

// Bounds what `c` runs from now on to `seconds`.
void allow(sqlite3 *c, double *deadline, double seconds) {
  timespec t{};
  clock_gettime(CLOCK_MONOTONIC, &t);
  *deadline = static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9 + seconds;
  sqlite3_progress_handler(c, 10000, past_its_time, deadline);
}

// What makes the database at `c` no store of this program's (another
// program's tables, a view or a trigger where a table should be, a table
// without its columns), or empty when it is one or is empty; "" too when
// its tables cannot be read, which the next query says.
std::string schema_problem(sqlite3 *c) {
  static const char *const ours[][2] = {{"table", "watches"},
                                        {"table", "records"},
                                        {"table", "pictures"},
                                        {"index", "records_at"},
                                        {"index", "sqlite_autoindex_records_1"}};
  // Each table's columns, in order.
  struct table_columns {
    const char *table;
    std::string columns;
  };
  static const table_columns tables[] = {
      {"watches", "id, watch, device, name, period, started_utc, ended_utc, units"},
      {"records", with_readings("id, watch, number, kind, at_ms, utc, json, frame, @READINGS@, "
                                "interval, crc32",
                                "@")},
      {"pictures", "record, bytes"}};
  sqlite3_stmt *q = nullptr;
  if (sqlite3_prepare_v2(c, "SELECT type, name FROM sqlite_schema", -1, &q, nullptr) != SQLITE_OK) {
    return "";
  }
  std::string problem;
  while (problem.empty() && sqlite3_step(q) == SQLITE_ROW) {
    const auto *type = reinterpret_cast<const char *>(sqlite3_column_text(q, 0));
    const auto *name = reinterpret_cast<const char *>(sqlite3_column_text(q, 1));
    bool known = false;
    for (const auto &o : ours) {
      known = known || (type != nullptr && name != nullptr && strcmp(type, o[0]) == 0 &&
                        strcmp(name, o[1]) == 0);
    }
    if (!known) {
      problem = std::string("it holds a ") + (type != nullptr ? type : "thing") + " \"" +
                (name != nullptr ? name : "") + "\" that no store of status_monitor has";
    }
  }
  sqlite3_finalize(q);
  for (const auto &t : tables) {
    if (!problem.empty()) break;
    std::vector<std::string> wanted;
    for (std::size_t from = 0, comma = 0; comma != std::string::npos; from = comma + 2) {
      comma = t.columns.find(", ", from);
      wanted.push_back(t.columns.substr(from, comma - from));
    }
    const std::string sql = std::string("SELECT name FROM pragma_table_info('") + t.table + "')";
    if (sqlite3_prepare_v2(c, sql.c_str(), -1, &q, nullptr) != SQLITE_OK) return problem;
    std::size_t at = 0;
    bool right = true;
    for (; sqlite3_step(q) == SQLITE_ROW; ++at) {
      const auto *name = reinterpret_cast<const char *>(sqlite3_column_text(q, 0));
      right = right && at < wanted.size() && name != nullptr && wanted[at] == name;
    }
    sqlite3_finalize(q);
    // A table not there yet is made; one there has every column, in order
    // (a store kept before the watches' units were has every one but them,
    // which its next watch adds).
    const bool older = strcmp(t.table, "watches") == 0 && at + 1 == wanted.size();
    if (at > 0 && (!right || (at < wanted.size() && !older))) {
      problem = std::string("its table \"") + t.table + "\" is not the store's";
    }
  }
  return problem;
}

int log_grew(void * /*cls*/, sqlite3 * /*c*/, const char * /*name*/, int pages) {
  log_frames = pages;
  return SQLITE_OK;
}

// Makes the tables, ends the watches that did not say so (at their last
// record), and starts this one: false when the store cannot be written.
bool begin_watch(const char *watch_id, const char *watched, const char *name, double period_s) {
  char room[64];
  snprintf(room, sizeof room, "PRAGMA journal_size_limit=%lld", static_cast<long long>(log_room));
  if (!run("PRAGMA journal_mode=WAL") || !run("PRAGMA synchronous=NORMAL") || !run(room) ||
      !run(with_readings(schema, "@ INTEGER").c_str())) {
    return false;
  }
  // The log's checkpoints made by store_sync, after standard output, in
  // place of SQLite's own at the commit, before it.
  sqlite3_wal_hook(db, log_grew, nullptr);
  unsynced = true;
  last_sync = {};
  keep_log_room();
  // A store kept before the watches' units were: given their column.
  sqlite3_exec(db, "ALTER TABLE watches ADD COLUMN units TEXT", nullptr, nullptr, nullptr);
  if (!run("UPDATE watches SET ended_utc = coalesce((SELECT max(utc) FROM records "
           "WHERE records.watch = watches.id), started_utc) WHERE ended_utc IS NULL")) {
    return false;
  }
  sqlite3_stmt *s = nullptr;
  char started[32];
  watch_utc_time(watch_started().real, started);
  if (sqlite3_prepare_v2(db,
                         with_readings("INSERT INTO watches (watch, device, name, period, "
                                       "started_utc, units) VALUES (?1, ?2, ?3, ?4, ?5, "
                                       "json_object(@READINGS@))",
                                       "'@', ?")
                             .c_str(),
                         -1, &s, nullptr) != SQLITE_OK) {
    return false;
  }
  sqlite3_bind_text(s, 1, watch_id, -1, SQLITE_TRANSIENT);
  sqlite3_bind_text(s, 2, watched, -1, SQLITE_TRANSIENT);
  sqlite3_bind_text(s, 3, name, -1, SQLITE_TRANSIENT);
  sqlite3_bind_double(s, 4, period_s);
  sqlite3_bind_text(s, 5, started, -1, SQLITE_TRANSIENT);
  for (std::size_t i = 0; i < reading_count; ++i) {
    if (units_kept[i] != nullptr) {
      sqlite3_bind_text(s, 6 + static_cast<int>(i), units_kept[i], -1, SQLITE_TRANSIENT);
    }
  }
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
    // The time the store gives is the store's text: quoted by SQLite.
    const watch_moment now = watch_now();
    char utc[32];
    watch_utc_time(now.real, utc);
    sqlite3_stmt *restart = nullptr;
    if (sqlite3_prepare_v2(db,
                           "INSERT INTO records (watch, number, kind, at_ms, utc, json) VALUES "
                           "(?1, ?2, 'restart', ?3, ?4, json_object('event', 'restart', 'time', "
                           "?4, 'previous_ended', ?5))",
                           -1, &restart, nullptr) != SQLITE_OK) {
      return false;
    }
    sqlite3_bind_int64(restart, 1, watch_row);
    sqlite3_bind_int64(restart, 2, static_cast<long long>(++number));
    sqlite3_bind_int64(restart, 3, ms_of(now.real));
    sqlite3_bind_text(restart, 4, utc, -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(restart, 5, previous.c_str(), -1, SQLITE_TRANSIENT);
    const bool kept = sqlite3_step(restart) == SQLITE_DONE;
    sqlite3_finalize(restart);
    if (!kept) return false;
    count(&stored, 1);
  }
  return sqlite3_prepare_v2(db,
                            (with_readings("INSERT INTO records (watch, number, kind, at_ms, "
                                           "utc, json, frame, @READINGS@, interval, crc32) ",
                                           "@") +
                             with_readings("VALUES (?, ?, ?, ?, ?, ?, ?, @READINGS@, ?, ?)", "?"))
                                .c_str(),
                            -1, &insert, nullptr) == SQLITE_OK &&
         sqlite3_prepare_v2(db, "INSERT INTO pictures (record, bytes) VALUES (?, ?)", -1,
                            &insert_picture, nullptr) == SQLITE_OK &&
         sqlite3_prepare_v2(db, "DELETE FROM pictures WHERE record = ?", -1, &drop_picture,
                            nullptr) == SQLITE_OK;
}

// Removes a little of what is older than the store keeps, the oldest
// first, found by their time's index: its cost the same in a store of a
// thousand records or of a million (ordered by id, the planner would walk
// the whole table at every commit).
void remove_old(const watch_moment &now) {
  sqlite3_stmt *s = nullptr;
  if (sqlite3_prepare_v2(db,
                         "DELETE FROM records WHERE id IN (SELECT id FROM records INDEXED BY "
                         "records_at WHERE at_ms < ? ORDER BY at_ms LIMIT ?)",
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

// Whether the file at the store's path is still the one opened: a store
// removed, or another file put in its place, would take the records into a
// file nobody can find.
bool still_the_file() {
  struct stat now {};
  return stat(path_kept.c_str(), &now) == 0 && now.st_dev == kept_device &&
         now.st_ino == kept_inode;
}

bool commit() {
  if (!in_transaction) return true;
  if (!still_the_file()) {
    fail("to keep its file", "it was removed or replaced: a new one is made");
    close_writer();
    return false;
  }
  remove_old(watch_now());
  if (!run("COMMIT")) {
    fail("to commit");
    return false;
  }
  in_transaction = false;
  unsynced = true;
  count(&stored, pending);
  pending = 0;
  if (failing) {
    failing = false;
    set_failing(false);
    report("the store %s works again", path_kept.c_str());
  }
  return true;
}

// The disk given the committed log, when its second is up (or `now`): a
// log of 32 pages or more is copied into the database (a checkpoint, which
// syncs them both), a shorter one is synced alone.  Not more often, at any
// pace of the line, unless the log reaches its room first.
void sync_log(bool now) {
  if (!unsynced || failing) return;
  const watch_moment at = watch_now();
  // A log at its room is copied at once, whatever the second: past it, its
  // writes would need more of the disk than was kept for it.
  const bool at_its_room = log_frames >= log_room / log_page_bytes;
  if (!now && !at_its_room && watch_between(last_sync, at) < sync_every_s) return;
  if (log_frames >= log_pages && !in_transaction) {
    int pages = 0, copied = 0;
    if (sqlite3_wal_checkpoint_v2(db, "main", SQLITE_CHECKPOINT_PASSIVE, &pages, &copied) ==
            SQLITE_OK &&
        copied == pages) {
      // Whole: the log was synced before it was copied.  The log begins
      // again at its next write, whose new head SQLite syncs: that write
      // made now, one that changes nothing (the file's header written as
      // it is), and not the next frame's.
      sqlite3_stmt *version = nullptr;
      if (sqlite3_prepare_v2(db, "PRAGMA user_version", -1, &version, nullptr) == SQLITE_OK &&
          sqlite3_step(version) == SQLITE_ROW) {
        char again[64];
        snprintf(again, sizeof again, "PRAGMA user_version = %d", sqlite3_column_int(version, 0));
        sqlite3_finalize(version);
        version = nullptr;
        run(again);
      }
      sqlite3_finalize(version);
      log_frames = 0;
      last_sync = at;
      // The header written again is in the log, and synced at the next
      // second like any write.
      unsynced = true;
      return;
    }
  }
  sqlite3_file *log = nullptr;
  if (sqlite3_file_control(db, "main", SQLITE_FCNTL_JOURNAL_POINTER, &log) != SQLITE_OK ||
      log == nullptr || log->pMethods == nullptr) {
    unsynced = false;  // no log open: nothing committed to it
    return;
  }
  if (log->pMethods->xSync(log, SQLITE_SYNC_NORMAL) != SQLITE_OK) {
    fail("to sync its log", strerror(errno));
    return;
  }
  unsynced = false;
  last_sync = at;
}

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

// A path as an SQLite URI's, its own %, ? and # escaped.
std::string uri_of(const char *path, const char *query) {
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
  return uri + query;
}

// The store read, never written.  A reader of a WAL database makes its
// -wal and -shm files beside it, which a store taken home on a medium
// mounted read-only cannot have, and a review must not leave: a store with
// no -wal file beside it was closed whole, nothing is pending in a log, and
// it is opened as the unchanging file it is.  One with a -wal file is being
// written, or was cut off, and so is the store of the watch going on: only a
// reader that takes part in its locking may read it (`*through_log` then).
sqlite3 *open_read_only(const char *path, bool live, int wait_ms, std::string *why,
                        bool *through_log = nullptr) {
  const std::string cannot = std::string("cannot read the store ") + path + ": ";
  struct stat is {};
  if (stat(path, &is) != 0) {
    *why = cannot + strerror(errno);
    return nullptr;
  }
  if (!S_ISREG(is.st_mode)) {
    *why = cannot + "not a file";
    return nullptr;
  }
  const bool logged = live || access((std::string(path) + "-wal").c_str(), F_OK) == 0;
  if (through_log != nullptr) *through_log = logged;
  sqlite3 *reader = nullptr;
  const std::string uri = uri_of(path, logged ? "?mode=ro" : "?mode=ro&immutable=1");
  if (sqlite3_open_v2(uri.c_str(), &reader, SQLITE_OPEN_READONLY | SQLITE_OPEN_URI, nullptr) ==
      SQLITE_OK) {
    distrust(reader);
    sqlite3_busy_timeout(reader, wait_ms);
    const read_turn turn;
    double deadline = 0;
    allow(reader, &deadline, reader_query_s);
    if (sqlite3_exec(reader, "SELECT count(*) FROM sqlite_schema", nullptr, nullptr, nullptr) ==
        SQLITE_OK) {
      const std::string problem = schema_problem(reader);
      sqlite3_progress_handler(reader, 0, nullptr, nullptr);
      if (problem.empty()) return reader;
      *why = cannot + problem;
      sqlite3_close(reader);
      return nullptr;
    }
  }
  *why = cannot + sqlite3_errmsg(reader);
  sqlite3_close(reader);
  return nullptr;
}

// A connection of its own, read-only, for a page's request: never the
// watch's, so that a slow export never holds up a commit.
sqlite3 *open_reader(std::string *why) {
  if (!store_readable()) {
    *why = "no store";
    return nullptr;
  }
  return open_read_only(path_kept.c_str(), !reviewing, 200, why);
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

// Opens the store at path_kept for writing and begins the watch in it.
// Returns -1 when it is open or failing (said: a store that cannot be
// written now, or is corrupt, never stops the watch); or the status to end
// with, and why, when the file is no store at all or another monitor's.
int open_writer(std::string *why) {
  const char *path = path_kept.c_str();
  struct stat is {};
  if (stat(path, &is) == 0 && !S_ISREG(is.st_mode)) {
    *why = std::string(path) + " is no store: not a file (--store needs the path of a database)";
    return 2;
  }
  // One monitor for each store, as for each device: a second is refused
  // before it touches it.
  lock_fd = open(path, O_RDWR | O_CREAT | O_CLOEXEC, 0640);
  if (lock_fd < 0) lock_fd = open(path, O_RDONLY | O_CLOEXEC);
  if (lock_fd >= 0 && flock(lock_fd, LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK) {
    *why = std::string(path) + " is the store of another monitor: one monitor for each store";
    close(lock_fd);
    lock_fd = -1;
    return 1;
  }
  if (lock_fd >= 0 && fstat(lock_fd, &is) == 0) {
    kept_device = is.st_dev;
    kept_inode = is.st_ino;
    char head[16] = {};
    if (is.st_size > 0 && (pread(lock_fd, head, sizeof head, 0) != sizeof head ||
                           memcmp(head, "SQLite format 3", 16) != 0)) {
      *why = std::string(path) + " is no store: not an SQLite database";
      close_writer();
      return 2;
    }
  }
  // A shared-memory file that cannot be written (left by a monitor killed,
  // then made immutable) would be mapped as it is, and the first write
  // past its end would end the program (SIGBUS).
  const int shm = open((path_kept + "-shm").c_str(), O_RDWR | O_CLOEXEC);
  if (shm >= 0) close(shm);
  if (shm < 0 && errno != ENOENT) {
    const std::string reason =
        "its file " + path_kept + "-shm cannot be written: " + strerror(errno);
    close_writer();
    fail("to open", reason.c_str());
    return -1;
  }
  if (sqlite3_open_v2(path, &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr) !=
      SQLITE_OK) {
    fail("to open");
    close_writer();
    return -1;
  }
  distrust(db);
  sqlite3_busy_timeout(db, busy_wait_ms);
  const std::string problem = schema_problem(db);
  if (!problem.empty()) {
    *why = std::string(path) + " is no store of status_monitor: " + problem;
    close_writer();
    return 2;
  }
  // A store damaged (a disk's fault, a copy cut short) is said before the
  // watch writes into it, and never written: what it holds stays to be read.
  sqlite3_stmt *check = nullptr;
  std::string verdict = "ok";
  if (sqlite3_prepare_v2(db, "PRAGMA quick_check(1)", -1, &check, nullptr) == SQLITE_OK) {
    if (sqlite3_step(check) == SQLITE_ROW) {
      verdict = column_text(check, 0);
    } else {
      verdict = sqlite3_errmsg(db);
    }
    sqlite3_finalize(check);
  }
  if (sqlite3_errcode(db) == SQLITE_NOTADB) {
    *why = std::string(path) + " is no store: not an SQLite database";
    close_writer();
    return 2;
  }
  if (verdict != "ok" && sqlite3_errcode(db) != SQLITE_BUSY) {
    const std::string reason = "it is corrupt (" + verdict + "), and is not written into";
    fail("to open", reason.c_str());
    close_writer();
    corrupt = true;
    return -1;
  }
  if (!begin_watch(watch_id_kept.c_str(), watched_kept.c_str(), name_kept.c_str(), period_kept)) {
    fail("to start the watch");
  }
  return -1;
}

}  // namespace

int store_open(const char *path, const char *watch_id, const char *watched, const char *name,
               double period_s, const reading_units &units, double keep_hours, std::string *why) {
  for (std::size_t i = 0; i < reading_count; ++i) units_kept[i] = units[i];
  path_kept = path;
  watch_id_kept = watch_id;
  watched_kept = watched;
  name_kept = name;
  period_kept = period_s;
  keep_ms = keep_hours * 3600 * 1000;
  sqlite3_hard_heap_limit64(heap_limit);
  const int refused = open_writer(why);
  if (refused >= 0) return refused;
  const std::lock_guard<std::mutex> hold(figures_lock);
  opened = true;
  readable = true;
  return -1;
}

unsigned long long store_add(const watch_record &r, const char *json) {
  if (!opened) return 0;
  const unsigned long long n = ++number;
  if (corrupt) {
    // Written into no more: what it holds may still be read back.
    count(&not_stored, 1);
    return n;
  }
  if (failing) {
    // Tried again once a second, and the watch never waits for it.
    if (watch_between(last_try, watch_now()) < retry_every_s) {
      count(&not_stored, 1);
      return n;
    }
    if (insert == nullptr) {
      // The watch was never started in it (a read-only or missing store
      // at the start, one removed): started now, or the record is lost.
      // Opened anew: one opened on a read-only file stays read-only.
      last_try = watch_now();
      std::string refusal;
      close_writer();
      if (open_writer(&refusal) >= 0 || insert == nullptr) {
        count(&not_stored, 1);
        return n;
      }
    }
  }
  if (!in_transaction) {
    if (!run("BEGIN")) {
      count(&not_stored, 1);
      fail("to begin");
      return n;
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
    for (std::size_t i = 0; i < reading_count; ++i) {
      sqlite3_bind_int(insert, 8 + static_cast<int>(i), reading_value(r.frame, i));
    }
    const int after = 8 + static_cast<int>(reading_count);
    if (r.arrival.interval_s >= 0) sqlite3_bind_double(insert, after, r.arrival.interval_s);
    sqlite3_bind_text(insert, after + 1, crc, -1, SQLITE_TRANSIENT);
  }
  if (sqlite3_step(insert) != SQLITE_DONE) {
    count(&not_stored, 1);
    fail("to store a record");
    return n;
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
  // Input that pours in leaves the read loop no wait to commit before: its
  // records are committed, and the log copied into the database, each
  // second or each few thousand records, whichever comes first, so that no
  // checkpoint is long enough to keep a stop waiting.
  if ((pending >= flood_commit_records ||
       watch_between(transaction_began, watch_now()) >= commit_every_s) &&
      commit()) {
    sync_log(true);
  }
  return n;
}

void store_flush() {
  if (opened && db != nullptr) commit();
}

void store_sync() {
  if (opened && db != nullptr) sync_log(false);
}

double store_sync_due_at() {
  if (!opened || db == nullptr || !unsynced || failing) return -1;
  const double due = watch_at(last_sync) + sync_every_s;
  return due > 0 ? due : 0;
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
    unsynced = true;
    // Readers may keep the store open past the writer, and SQLite gives
    // the disk its log at the close of the last connection only.
    sync_log(true);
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
  return {opened, stored, not_stored, failures, failing_now};
}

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
  const read_turn turn;
  allow(e->reader, &e->deadline, reader_query_s);
  sqlite3_bind_int64(e->rows, 3, e->after);
  int step = 0, given = 0;
  while ((step = sqlite3_step(e->rows)) == SQLITE_ROW) {
    const int last = sqlite3_column_count(e->rows) - 1;  // the record's id
    e->after = sqlite3_column_int64(e->rows, last);
    const long long at = sqlite3_column_int64(e->rows, 0);
    const timespec real{static_cast<time_t>(at / 1000), static_cast<long>(at % 1000) * 1000000};
    char local[32];
    watch_local_time(real, local);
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
  const std::string sql = with_readings(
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
  sqlite3 *reader = path != nullptr ? open_read_only(path, false, 1000, why) : open_reader(why);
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

bool store_readable() {
  const std::lock_guard<std::mutex> hold(figures_lock);
  return readable;
}

bool store_review_open(const char *path, store_review_facts *facts, std::string *why) {
  bool through_log = false;
  sqlite3 *reader = open_read_only(path, false, 1000, why, &through_log);
  if (reader == nullptr) return false;
  const read_turn turn;
  double deadline = 0;
  allow(reader, &deadline, reader_query_s);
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
    // The units the last watch was given (none in a store kept before the
    // watches' units were, nor where the file's are not text).
    sqlite3_stmt *u = nullptr;
    if (done &&
        sqlite3_prepare_v2(reader,
                           with_readings("SELECT @READINGS@ FROM watches ORDER BY id DESC "
                                         "LIMIT 1",
                                         "json_extract(units, '$.@')")
                               .c_str(),
                           -1, &u, nullptr) == SQLITE_OK &&
        sqlite3_step(u) == SQLITE_ROW) {
      for (std::size_t i = 0; i < reading_count; ++i) {
        if (sqlite3_column_type(u, static_cast<int>(i)) == SQLITE_TEXT) {
          facts->units[i] = column_text(u, static_cast<int>(i));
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
  if (!(facts->period_s > 0 && facts->period_s <= 86400)) facts->period_s = 20;
  if (facts->device.size() > 4096) facts->device.resize(4096);
  if (facts->name.size() > 4 * 64) facts->name.resize(4 * 64);
  if (through_log) {
    report(
        "the store %s has its log beside it (it is being written, or its monitor was cut "
        "off): read through it, which leaves SQLite's files beside it",
        path);
  }
  path_kept = path;
  reviewing = true;
  const std::lock_guard<std::mutex> hold(figures_lock);
  readable = true;
  return true;
}

std::size_t store_kept_records(std::size_t most, std::size_t room, store_take take) {
  const std::string kept_period =
      "CASE WHEN w.period > 0 AND w.period <= 86400 THEN w.period ELSE 20 END";
  if (most == 0) return 0;
  std::string why;
  sqlite3 *reader = open_reader(&why);
  if (reader == nullptr) return 0;
  sqlite3_busy_timeout(reader, 1000);
  const read_turn turn;
  double deadline = 0;
  allow(reader, &deadline, reader_query_s);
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
      ", w.id, CASE WHEN w.ended_utc IS NULL THEN NULL ELSE json_object('event', "
      "'watch_ended', 'time', w.ended_utc, 'watch', w.watch, 'said', json(CASE WHEN " +
      last_kind + " = 'summary' THEN 'true' ELSE 'false' END)) END, " + last_id +
      " FROM watches w WHERE w.id <> ?1 AND w.id IN (SELECT watch FROM records NOT INDEXED "
      "WHERE id >= ?2 AND kind NOT IN ('summary', 'restart')) ORDER BY w.id";
  const std::string now_sql = "SELECT " + began + " FROM watches w WHERE w.id = ?";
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
    sqlite3_bind_int64(records, 3, sqlite3_column_int64(watches, 4));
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
  sqlite3 *reader = open_reader(out);
  if (reader == nullptr) return false;
  const read_turn turn;
  double deadline = 0;
  allow(reader, &deadline, reader_query_s);
  // One pass over the span: the frames (only they have readings and
  // intervals), their intervals' median as the watch's summary takes it
  // (halfway between the two middle ones of an even count), the events and
  // the alarms begun.
  const std::string sql = with_readings(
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
  const read_turn turn;
  double deadline = 0;
  allow(reader, &deadline, reader_query_s);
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
          "SELECT w.id, w.watch, json_object('event', 'watch_began', 'time', w.started_utc, "
          "'device', w.device, 'name', w.name, 'period', CASE WHEN w.period > 0 AND w.period <= "
          "86400 THEN w.period ELSE 20 END) FROM watches w WHERE w.id >= ? AND w.id <= ? "
          "ORDER BY w.id",
          -1, &watches, nullptr) == SQLITE_OK &&
      // One line of JSON each, whatever the file holds.
      sqlite3_prepare_v2(reader,
                         "SELECT number, json(json) FROM records WHERE watch = ? AND number > ? "
                         "AND json_valid(json) ORDER BY number LIMIT ?",
                         -1, &records, nullptr) == SQLITE_OK) {
    long long from_row = watch_row;
    sqlite3_bind_text(find, 1, watch_id, -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(find, 2, since_utc, -1, SQLITE_TRANSIENT);
    // The watch asked for, else the first the bus would keep.
    if (sqlite3_step(find) == SQLITE_ROW) from_row = sqlite3_column_int64(find, 0);
    if (sqlite3_column_int(find, 1) == 0) after = -1;
    sqlite3_bind_int64(watches, 1, from_row);
    sqlite3_bind_int64(watches, 2, watch_row);
    int step = SQLITE_ROW;
    while (out->size() < most && step == SQLITE_ROW &&
           (step = sqlite3_step(watches)) == SQLITE_ROW) {
      const long long row = sqlite3_column_int64(watches, 0);
      const std::string watch = column_text(watches, 1);
      const long long first_after = row == from_row ? after : -1;
      if (first_after < 0) out->push_back({watch, 0, column_text(watches, 2)});
      sqlite3_reset(records);
      sqlite3_bind_int64(records, 1, row);
      sqlite3_bind_int64(records, 2, first_after < 0 ? 0 : first_after);
      sqlite3_bind_int64(records, 3, static_cast<long long>(most - out->size()));
      int r = SQLITE_ROW;
      while ((r = sqlite3_step(records)) == SQLITE_ROW) {
        out->push_back({watch, sqlite3_column_int64(records, 0), column_text(records, 1)});
      }
      if (r != SQLITE_DONE) step = r;
    }
    read = step == SQLITE_ROW || step == SQLITE_DONE;
  }
  for (sqlite3_stmt *q : {find, watches, records}) sqlite3_finalize(q);
  sqlite3_close(reader);
  return read;
}
