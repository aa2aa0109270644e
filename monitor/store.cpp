#include "monitor/store.h"

#include <errno.h>
#include <fcntl.h>
#include <sqlite3.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "monitor/numbers.h"
#include "monitor/readings.h"
#include "monitor/report.h"
#include "monitor/store_common.h"
#include "monitor/time_words.h"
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

// The writer's state: one value, made anew by each store_open.
struct writer_state {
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
};
writer_state w;

// The figures the page server's threads read: behind a lock (a 64-bit
// atomic is a library call on the boards' 32-bit ARM).
std::mutex figures_lock;
store_figures figures{};

void count(unsigned long long *figure, unsigned long long n) {
  const std::lock_guard<std::mutex> hold(figures_lock);
  *figure += n;
}

void set_failing(bool now) {
  const std::lock_guard<std::mutex> hold(figures_lock);
  if (now && !figures.failing) ++figures.failures;
  figures.failing = now;
}

// Once each time it begins to fail, with the reason (SQLite's, unless
// given), and the watch goes on.
void fail(const char *doing, const char *reason = nullptr) {
  // The reason first: a rollback after a full disk (which SQLite has rolled
  // back already) would put its own "no transaction" in its place.
  const std::string why = reason != nullptr ? reason
                          : w.db != nullptr ? sqlite3_errmsg(w.db)
                                            : "cannot open";
  if (w.in_transaction && w.db != nullptr)
    sqlite3_exec(w.db, "ROLLBACK", nullptr, nullptr, nullptr);
  w.in_transaction = false;
  count(&figures.not_stored, w.pending);
  w.pending = 0;
  w.last_try = watch_now();
  if (!w.failing) {
    report(
        "the store %s fails %s: %s; the watch goes on without it, and the records it cannot "
        "keep are counted",
        w.path_kept.c_str(), doing, why.c_str());
  }
  w.failing = true;
  set_failing(true);
}

// The writer's connection and its statements ended, so that the next try
// opens the store anew.
void close_writer() {
  for (sqlite3_stmt *q : {w.insert, w.insert_picture, w.drop_picture}) sqlite3_finalize(q);
  w.insert = w.insert_picture = w.drop_picture = nullptr;
  sqlite3_close_v2(w.db);
  w.db = nullptr;
  if (w.lock_fd >= 0) close(w.lock_fd);
  w.lock_fd = -1;
}

bool run(const char *sql) {
  return sqlite3_exec(w.db, sql, nullptr, nullptr, nullptr) == SQLITE_OK;
}

// The disk's room for the log taken now, while there is room: the log's
// blocks are kept for it (its length unchanged), so that its writes never
// need more of the disk.
void keep_log_room() {
  const int fd = open((w.path_kept + "-wal").c_str(), O_WRONLY | O_CLOEXEC);
  if (fd < 0) return;
  fallocate(fd, FALLOC_FL_KEEP_SIZE, 0, log_room);
  close(fd);
}

int log_grew(void * /*cls*/, sqlite3 * /*c*/, const char * /*name*/, int pages) {
  w.log_frames = pages;
  return SQLITE_OK;
}

// Makes the tables, ends the watches that did not say so (at their last
// record), and starts this one: false when the store cannot be written.
bool begin_watch(const char *watch_id, const char *watched, const char *name, double period_s) {
  char room[64];
  snprintf(room, sizeof room, "PRAGMA journal_size_limit=%lld", static_cast<long long>(log_room));
  if (!run("PRAGMA journal_mode=WAL") || !run("PRAGMA synchronous=NORMAL") || !run(room) ||
      !run(store_sql_with_readings(schema, "@ INTEGER").c_str())) {
    return false;
  }
  // The log's checkpoints made by store_sync, after standard output, in
  // place of SQLite's own at the commit, before it.
  sqlite3_wal_hook(w.db, log_grew, nullptr);
  w.unsynced = true;
  w.last_sync = {};
  keep_log_room();
  // A store kept before the watches' units were: given their column.
  sqlite3_exec(w.db, "ALTER TABLE watches ADD COLUMN units TEXT", nullptr, nullptr, nullptr);
  if (!run("UPDATE watches SET ended_utc = coalesce((SELECT max(utc) FROM records "
           "WHERE records.watch = watches.id), started_utc) WHERE ended_utc IS NULL")) {
    return false;
  }
  sqlite3_stmt *s = nullptr;
  char started[32];
  time_utc(watch_started().real, started);
  if (sqlite3_prepare_v2(
          w.db,
          store_sql_with_readings("INSERT INTO watches (watch, device, name, period, "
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
    if (w.units_kept[i] != nullptr) {
      sqlite3_bind_text(s, 6 + static_cast<int>(i), w.units_kept[i], -1, SQLITE_TRANSIENT);
    }
  }
  const bool done = sqlite3_step(s) == SQLITE_DONE;
  sqlite3_finalize(s);
  if (!done) return false;
  w.watch_row = sqlite3_last_insert_rowid(w.db);
  store_place_watch(w.watch_row);
  // A restart is an event of the new watch: when the one before it ended.
  sqlite3_stmt *before = nullptr;
  std::string previous;
  if (sqlite3_prepare_v2(w.db,
                         "SELECT ended_utc FROM watches WHERE id < ? ORDER BY id DESC LIMIT 1", -1,
                         &before, nullptr) == SQLITE_OK) {
    sqlite3_bind_int64(before, 1, w.watch_row);
    if (sqlite3_step(before) == SQLITE_ROW && sqlite3_column_text(before, 0) != nullptr) {
      previous = reinterpret_cast<const char *>(sqlite3_column_text(before, 0));
    }
    sqlite3_finalize(before);
  }
  if (!previous.empty()) {
    // The time the store gives is the store's text: quoted by SQLite.
    const watch_moment now = watch_now();
    char utc[32];
    time_utc(now.real, utc);
    sqlite3_stmt *restart = nullptr;
    if (sqlite3_prepare_v2(w.db,
                           "INSERT INTO records (watch, number, kind, at_ms, utc, json) VALUES "
                           "(?1, ?2, 'restart', ?3, ?4, json_object('event', 'restart', 'time', "
                           "?4, 'previous_ended', ?5))",
                           -1, &restart, nullptr) != SQLITE_OK) {
      return false;
    }
    sqlite3_bind_int64(restart, 1, w.watch_row);
    sqlite3_bind_int64(restart, 2, static_cast<long long>(++w.number));
    sqlite3_bind_int64(restart, 3, store_ms_of(now.real));
    sqlite3_bind_text(restart, 4, utc, -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(restart, 5, previous.c_str(), -1, SQLITE_TRANSIENT);
    const bool kept = sqlite3_step(restart) == SQLITE_DONE;
    sqlite3_finalize(restart);
    if (!kept) return false;
    count(&figures.stored, 1);
  }
  return sqlite3_prepare_v2(
             w.db,
             (store_sql_with_readings("INSERT INTO records (watch, number, kind, at_ms, "
                                      "utc, json, frame, @READINGS@, interval, crc32) ",
                                      "@") +
              store_sql_with_readings("VALUES (?, ?, ?, ?, ?, ?, ?, @READINGS@, ?, ?)", "?"))
                 .c_str(),
             -1, &w.insert, nullptr) == SQLITE_OK &&
         sqlite3_prepare_v2(w.db, "INSERT INTO pictures (record, bytes) VALUES (?, ?)", -1,
                            &w.insert_picture, nullptr) == SQLITE_OK &&
         sqlite3_prepare_v2(w.db, "DELETE FROM pictures WHERE record = ?", -1, &w.drop_picture,
                            nullptr) == SQLITE_OK;
}

// Removes a little of what is older than the store keeps, the oldest
// first, found by their time's index: its cost the same in a store of a
// thousand records or of a million (ordered by id, the planner would walk
// the whole table at every commit).
void remove_old(const watch_moment &now) {
  sqlite3_stmt *s = nullptr;
  if (sqlite3_prepare_v2(w.db,
                         "DELETE FROM records WHERE id IN (SELECT id FROM records INDEXED BY "
                         "records_at WHERE at_ms < ? ORDER BY at_ms LIMIT ?)",
                         -1, &s, nullptr) != SQLITE_OK) {
    return;
  }
  sqlite3_bind_int64(s, 1, store_ms_of(now.real) - static_cast<long long>(w.keep_ms));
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
  return stat(w.path_kept.c_str(), &now) == 0 && now.st_dev == w.kept_device &&
         now.st_ino == w.kept_inode;
}

bool commit() {
  if (!w.in_transaction) return true;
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
  w.in_transaction = false;
  w.unsynced = true;
  count(&figures.stored, w.pending);
  w.pending = 0;
  if (w.failing) {
    w.failing = false;
    set_failing(false);
    report("the store %s works again", w.path_kept.c_str());
  }
  return true;
}

// The disk given the committed log, when its second is up (or `now`): a
// log of 32 pages or more is copied into the database (a checkpoint, which
// syncs them both), a shorter one is synced alone.  Not more often, at any
// pace of the line, unless the log reaches its room first.
void sync_log(bool now) {
  if (!w.unsynced || w.failing) return;
  const watch_moment at = watch_now();
  // A log at its room is copied at once, whatever the second: past it, its
  // writes would need more of the disk than was kept for it.
  const bool at_its_room = w.log_frames >= log_room / log_page_bytes;
  if (!now && !at_its_room && watch_between(w.last_sync, at) < sync_every_s) return;
  if (w.log_frames >= log_pages && !w.in_transaction) {
    int pages = 0, copied = 0;
    if (sqlite3_wal_checkpoint_v2(w.db, "main", SQLITE_CHECKPOINT_PASSIVE, &pages, &copied) ==
            SQLITE_OK &&
        copied == pages) {
      // Whole: the log was synced before it was copied.  The log begins
      // again at its next write, whose new head SQLite syncs: that write
      // made now, one that changes nothing (the file's header written as
      // it is), and not the next frame's.
      sqlite3_stmt *version = nullptr;
      if (sqlite3_prepare_v2(w.db, "PRAGMA user_version", -1, &version, nullptr) == SQLITE_OK &&
          sqlite3_step(version) == SQLITE_ROW) {
        char again[64];
        snprintf(again, sizeof again, "PRAGMA user_version = %d", sqlite3_column_int(version, 0));
        sqlite3_finalize(version);
        version = nullptr;
        run(again);
      }
      sqlite3_finalize(version);
      w.log_frames = 0;
      w.last_sync = at;
      // The header written again is in the log, and synced at the next
      // second like any write.
      w.unsynced = true;
      return;
    }
  }
  sqlite3_file *log = nullptr;
  if (sqlite3_file_control(w.db, "main", SQLITE_FCNTL_JOURNAL_POINTER, &log) != SQLITE_OK ||
      log == nullptr || log->pMethods == nullptr) {
    w.unsynced = false;  // no log open: nothing committed to it
    return;
  }
  if (log->pMethods->xSync(log, SQLITE_SYNC_NORMAL) != SQLITE_OK) {
    fail("to sync its log", strerror(errno));
    return;
  }
  w.unsynced = false;
  w.last_sync = at;
}

// Opens the store at path_kept for writing and begins the watch in it.
// Returns -1 when it is open or failing (said: a store that cannot be
// written now, or is corrupt, never stops the watch); or the status to end
// with, and why, when the file is no store at all or another monitor's.
int open_writer(std::string *why) {
  const char *path = w.path_kept.c_str();
  struct stat is {};
  if (stat(path, &is) == 0 && !S_ISREG(is.st_mode)) {
    *why = std::string(path) + " is no store: not a file (--store needs the path of a database)";
    return 2;
  }
  // One monitor for each store, as for each device: a second is refused
  // before it touches it.
  w.lock_fd = open(path, O_RDWR | O_CREAT | O_CLOEXEC, 0640);
  if (w.lock_fd < 0) w.lock_fd = open(path, O_RDONLY | O_CLOEXEC);
  if (w.lock_fd >= 0 && flock(w.lock_fd, LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK) {
    *why = std::string(path) + " is the store of another monitor: one monitor for each store";
    close(w.lock_fd);
    w.lock_fd = -1;
    return 1;
  }
  if (w.lock_fd >= 0 && fstat(w.lock_fd, &is) == 0) {
    w.kept_device = is.st_dev;
    w.kept_inode = is.st_ino;
    char head[16] = {};
    if (is.st_size > 0 && (pread(w.lock_fd, head, sizeof head, 0) != sizeof head ||
                           memcmp(head, "SQLite format 3", 16) != 0)) {
      *why = std::string(path) + " is no store: not an SQLite database";
      close_writer();
      return 2;
    }
  }
  // A shared-memory file that cannot be written (left by a monitor killed,
  // then made immutable) would be mapped as it is, and the first write
  // past its end would end the program (SIGBUS).
  const int shm = open((w.path_kept + "-shm").c_str(), O_RDWR | O_CLOEXEC);
  if (shm >= 0) close(shm);
  if (shm < 0 && errno != ENOENT) {
    const std::string reason =
        "its file " + w.path_kept + "-shm cannot be written: " + strerror(errno);
    close_writer();
    fail("to open", reason.c_str());
    return -1;
  }
  if (sqlite3_open_v2(path, &w.db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr) !=
      SQLITE_OK) {
    fail("to open");
    close_writer();
    return -1;
  }
  store_distrust(w.db);
  sqlite3_busy_timeout(w.db, busy_wait_ms);
  const std::string problem = store_schema_problem(w.db);
  if (!problem.empty()) {
    *why = std::string(path) + " is no store of status_monitor: " + problem;
    close_writer();
    return 2;
  }
  return -1;
}

// A store damaged (a disk's fault, a copy cut short) is said before the
// watch writes into it, and never written: what it holds stays to be read.
// The verdict of SQLite's quick check on `c`: "ok", or what is wrong.
std::string integrity_of(sqlite3 *c, bool *not_a_database) {
  sqlite3_stmt *check = nullptr;
  std::string verdict = "ok";
  if (sqlite3_prepare_v2(c, "PRAGMA quick_check(1)", -1, &check, nullptr) == SQLITE_OK) {
    if (sqlite3_step(check) == SQLITE_ROW) {
      verdict = store_column_text(check, 0);
    } else {
      verdict = sqlite3_errmsg(c);
    }
    sqlite3_finalize(check);
  }
  *not_a_database = sqlite3_errcode(c) == SQLITE_NOTADB;
  // A store another program holds now is judged at the next try.
  if (sqlite3_errcode(c) == SQLITE_BUSY) verdict = "ok";
  return verdict;
}

// The watch begun in the store opened, once its check's verdict is in:
// -1 to go on (a corrupt store said, and never written into), or the
// status to end with, and why, for a file that is no database at all.
int begin_on(const std::string &verdict, bool not_a_database, std::string *why) {
  if (not_a_database) {
    *why = w.path_kept + " is no store: not an SQLite database";
    close_writer();
    return 2;
  }
  if (verdict != "ok") {
    const std::string reason = "it is corrupt (" + verdict + "), and is not written into";
    fail("to open", reason.c_str());
    close_writer();
    w.corrupt = true;
    return -1;
  }
  if (!begin_watch(w.watch_id_kept.c_str(), w.watched_kept.c_str(), w.name_kept.c_str(),
                   w.period_kept)) {
    fail("to start the watch");
  }
  return -1;
}

// The store opened anew and checked on the writer's own connection (a try
// again after a failure), and the watch begun in it.
int open_and_begin(std::string *why) {
  const int refused = open_writer(why);
  if (refused >= 0 || w.db == nullptr) return refused;
  bool not_a_database = false;
  const std::string verdict = integrity_of(w.db, &not_a_database);
  return begin_on(verdict, not_a_database, why);
}

// The first open's check, on a connection and a thread of its own, while
// the page is given what the store keeps: a large store's check reads the
// whole file, which the page need not wait for.
struct first_check {
  std::thread thread;
  bool running = false;
  std::string verdict = "ok";
  bool not_a_database = false;
};
first_check checking;

void start_check() {
  checking.running = true;
  checking.verdict = "ok";
  checking.not_a_database = false;
  const std::string path = w.path_kept;
  checking.thread = std::thread([path] {
    sqlite3 *c = nullptr;
    if (sqlite3_open_v2(path.c_str(), &c, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
      store_distrust(c);
      sqlite3_busy_timeout(c, busy_wait_ms);
      checking.verdict = integrity_of(c, &checking.not_a_database);
    }
    sqlite3_close(c);
  });
}

void end_check() {
  if (!checking.running) return;
  checking.thread.join();
  checking.running = false;
}

}  // namespace

int store_open(const char *path, const char *watch_id, const char *watched, const char *name,
               double period_s, const reading_units &units, double keep_hours, std::string *why) {
  w = writer_state{};
  {
    const std::lock_guard<std::mutex> hold(figures_lock);
    figures = store_figures{};
  }
  for (std::size_t i = 0; i < reading_count; ++i) w.units_kept[i] = units[i];
  w.path_kept = path;
  w.watch_id_kept = watch_id;
  w.watched_kept = watched;
  w.name_kept = name;
  w.period_kept = period_s;
  w.keep_ms = keep_hours * 3600 * 1000;
  sqlite3_hard_heap_limit64(store_heap_limit);
  const int refused = open_writer(why);
  if (refused >= 0) return refused;
  store_place_open(path, false);
  char started[32];
  time_utc(watch_started().real, started);
  store_place_facts(watch_id, watched, name, started, period_s);
  if (w.db != nullptr) start_check();
  const std::lock_guard<std::mutex> hold(figures_lock);
  figures.open = true;
  return -1;
}

int store_begin(std::string *why) {
  if (!checking.running) return -1;
  end_check();
  const int refused = begin_on(checking.verdict, checking.not_a_database, why);
  if (refused >= 0) {
    const std::lock_guard<std::mutex> hold(figures_lock);
    figures.open = false;
  }
  return refused;
}

unsigned long long store_add(const watch_record &r, const char *json) {
  if (!figures.open) return 0;
  const unsigned long long n = ++w.number;
  if (w.corrupt) {
    // Written into no more: what it holds may still be read back.
    count(&figures.not_stored, 1);
    return n;
  }
  if (w.failing) {
    // Tried again once a second, and the watch never waits for it.
    if (watch_between(w.last_try, watch_now()) < retry_every_s) {
      count(&figures.not_stored, 1);
      return n;
    }
    if (w.insert == nullptr) {
      // The watch was never started in it (a read-only or missing store
      // at the start, one removed): started now, or the record is lost.
      // Opened anew: one opened on a read-only file stays read-only.
      w.last_try = watch_now();
      std::string refusal;
      close_writer();
      if (open_and_begin(&refusal) >= 0 || w.insert == nullptr) {
        count(&figures.not_stored, 1);
        return n;
      }
    }
  }
  if (!w.in_transaction) {
    if (!run("BEGIN")) {
      count(&figures.not_stored, 1);
      fail("to begin");
      return n;
    }
    w.in_transaction = true;
    w.transaction_began = watch_now();
  }
  char utc[32];
  time_utc(r.when.real, utc);
  sqlite3_reset(w.insert);
  sqlite3_clear_bindings(w.insert);
  sqlite3_bind_int64(w.insert, 1, w.watch_row);
  sqlite3_bind_int64(w.insert, 2, static_cast<long long>(n));
  sqlite3_bind_text(w.insert, 3, watch_kind_name(r.kind), -1, SQLITE_STATIC);
  sqlite3_bind_int64(w.insert, 4, store_ms_of(r.when.real));
  sqlite3_bind_text(w.insert, 5, utc, -1, SQLITE_TRANSIENT);
  sqlite3_bind_text(w.insert, 6, json, -1, SQLITE_TRANSIENT);
  if (r.kind == record_kind::frame) {
    char crc[16];
    snprintf(crc, sizeof crc, "%08x", r.frame.picture_crc32);
    sqlite3_bind_int64(w.insert, 7, static_cast<long long>(r.arrival.number));
    for (std::size_t i = 0; i < reading_count; ++i) {
      sqlite3_bind_int(w.insert, 8 + static_cast<int>(i), reading_value(r.frame, i));
    }
    const int after = 8 + static_cast<int>(reading_count);
    if (r.arrival.interval_s >= 0) sqlite3_bind_double(w.insert, after, r.arrival.interval_s);
    sqlite3_bind_text(w.insert, after + 1, crc, -1, SQLITE_TRANSIENT);
  }
  if (sqlite3_step(w.insert) != SQLITE_DONE) {
    count(&figures.not_stored, 1);
    fail("to store a record");
    return n;
  }
  ++w.pending;
  if (r.kind == record_kind::frame) {
    // The pictures of the last frames only: the one pushed out goes.
    const long long row = sqlite3_last_insert_rowid(w.db);
    sqlite3_reset(w.insert_picture);
    sqlite3_bind_int64(w.insert_picture, 1, row);
    sqlite3_bind_blob(w.insert_picture, 2, r.bytes + frame_picture_offset, frame_picture_size,
                      SQLITE_STATIC);
    sqlite3_step(w.insert_picture);
    const long long old = w.pictures[w.next_picture];
    w.pictures[w.next_picture] = row;
    w.next_picture = (w.next_picture + 1) % kept_pictures;
    if (old != 0) {
      sqlite3_reset(w.drop_picture);
      sqlite3_bind_int64(w.drop_picture, 1, old);
      sqlite3_step(w.drop_picture);
    }
  }
  // Input that pours in leaves the read loop no wait to commit before: its
  // records are committed, and the log copied into the database, each
  // second or each few thousand records, whichever comes first, so that no
  // checkpoint is long enough to keep a stop waiting.
  if ((w.pending >= flood_commit_records ||
       watch_between(w.transaction_began, watch_now()) >= commit_every_s) &&
      commit()) {
    sync_log(true);
  }
  return n;
}

void store_flush() {
  if (figures.open && w.db != nullptr) commit();
}

void store_sync() {
  if (figures.open && w.db != nullptr) sync_log(false);
}

double store_sync_due_at() {
  if (!figures.open || w.db == nullptr || !w.unsynced || w.failing) return -1;
  const double due = watch_at(w.last_sync) + sync_every_s;
  return due > 0 ? due : 0;
}

void store_close() {
  end_check();
  if (!figures.open) return;
  store_flush();
  if (w.db != nullptr && !w.failing) {
    char sql[160];
    char ended[32];
    time_utc(watch_now().real, ended);
    snprintf(sql, sizeof sql, "UPDATE watches SET ended_utc = '%s' WHERE id = %lld", ended,
             w.watch_row);
    run(sql);
    w.unsynced = true;
    // Readers may keep the store open past the writer, and SQLite gives
    // the disk its log at the close of the last connection only.
    sync_log(true);
  }
  for (sqlite3_stmt *s : {w.insert, w.insert_picture, w.drop_picture}) {
    if (s != nullptr) sqlite3_finalize(s);
  }
  w.insert = w.insert_picture = w.drop_picture = nullptr;
  if (w.db != nullptr) sqlite3_close(w.db);
  w.db = nullptr;
  if (w.lock_fd >= 0) close(w.lock_fd);
  w.lock_fd = -1;
  // Still readable: the page of an ended watch is served on.
  const std::lock_guard<std::mutex> hold(figures_lock);
  figures.open = false;
}

store_figures store_figures_now() {
  const std::lock_guard<std::mutex> hold(figures_lock);
  return figures;
}
