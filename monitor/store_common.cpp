#include "monitor/store_common.h"

#include <errno.h>
#include <sys/stat.h>
#include <unistd.h>

#include <condition_variable>
#include <cstring>
#include <mutex>
#include <vector>

#include "monitor/readings.h"

namespace {

// Reads of the store at once (an export's batch, a summary, the page's
// start): each holds one of SQLite's few read marks while it lasts, and
// when readers take them all, the watch's next commit waits for one, in
// sleeps that grow; the others wait their turn here instead.
constexpr int reads_at_once = 2;

std::mutex reads_lock;
std::condition_variable read_ended;
int reads_now = 0;

// The store's place, behind a lock: the readers' threads read it.
std::mutex place_lock;
store_place place{};
bool readable = false;

// A connection that trusts the file no more than any input: no SQL the
// file carries (a view's, a trigger's) runs with the program's rights, no
// value longer than any record of a watch, no query past its time.
int past_its_time(void *deadline) {
  timespec t{};
  clock_gettime(CLOCK_MONOTONIC, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9 >
         *static_cast<double *>(deadline);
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

}  // namespace

void store_place_open(const char *path, bool reviewing) {
  const std::lock_guard<std::mutex> hold(place_lock);
  place = store_place{};
  place.path = path;
  place.reviewing = reviewing;
  readable = true;
}

void store_place_watch(long long row) {
  const std::lock_guard<std::mutex> hold(place_lock);
  place.watch_row = row;
}

void store_place_facts(const char *watch, const char *device, const char *name,
                       const char *started_utc, double period_s) {
  const std::lock_guard<std::mutex> hold(place_lock);
  place.watch = watch;
  place.device = device;
  place.name = name;
  place.started_utc = started_utc;
  place.period_s = period_s;
}

bool store_place_now(store_place *out) {
  const std::lock_guard<std::mutex> hold(place_lock);
  *out = place;
  return readable;
}

store_read_turn::store_read_turn() {
  std::unique_lock<std::mutex> hold(reads_lock);
  read_ended.wait(hold, [] { return reads_now < reads_at_once; });
  ++reads_now;
}

store_read_turn::~store_read_turn() {
  {
    const std::lock_guard<std::mutex> hold(reads_lock);
    --reads_now;
  }
  read_ended.notify_one();
}

// `sql` with "@READINGS@" in it made for the readings (readings.h): each
// reading's `pattern` ('@' its name), joined by ", ".
std::string store_sql_with_readings(const char *sql, const char *pattern) {
  std::string out = sql;
  const std::size_t at = out.find("@READINGS@");
  if (at != std::string::npos)
    out.replace(at, strlen("@READINGS@"), readings_joined(pattern, ", "));
  return out;
}

void store_distrust(sqlite3 *c) {
  sqlite3_db_config(c, SQLITE_DBCONFIG_DEFENSIVE, 1, nullptr);
  sqlite3_db_config(c, SQLITE_DBCONFIG_TRUSTED_SCHEMA, 0, nullptr);
  sqlite3_db_config(c, SQLITE_DBCONFIG_ENABLE_TRIGGER, 0, nullptr);
  sqlite3_db_config(c, SQLITE_DBCONFIG_ENABLE_VIEW, 0, nullptr);
  sqlite3_limit(c, SQLITE_LIMIT_LENGTH, store_longest_value);
}

// Bounds what `c` runs from now on to `seconds`.
void store_allow(sqlite3 *c, double *deadline, double seconds) {
  timespec t{};
  clock_gettime(CLOCK_MONOTONIC, &t);
  *deadline = static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9 + seconds;
  sqlite3_progress_handler(c, 10000, past_its_time, deadline);
}

// What makes the database at `c` no store of this program's (another
// program's tables, a view or a trigger where a table should be, a table
// without its columns), or empty when it is one or is empty; "" too when
// its tables cannot be read, which the next query says.
std::string store_schema_problem(sqlite3 *c) {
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
      {"records",
       store_sql_with_readings("id, watch, number, kind, at_ms, utc, json, frame, @READINGS@, "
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

// The store read, never written.  A reader of a WAL database makes its
// -wal and -shm files beside it, which a store taken home on a medium
// mounted read-only cannot have, and a review must not leave: a store with
// no -wal file beside it was closed whole, nothing is pending in a log, and
// it is opened as the unchanging file it is.  One with a -wal file is being
// written, or was cut off, and so is the store of the watch going on: only a
// reader that takes part in its locking may read it (`*through_log` then).
sqlite3 *store_open_read_only(const char *path, bool live, int wait_ms, std::string *why,
                              bool *through_log) {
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
    store_distrust(reader);
    sqlite3_busy_timeout(reader, wait_ms);
    const store_read_turn turn;
    double deadline = 0;
    store_allow(reader, &deadline, store_query_s);
    if (sqlite3_exec(reader, "SELECT count(*) FROM sqlite_schema", nullptr, nullptr, nullptr) ==
        SQLITE_OK) {
      const std::string problem = store_schema_problem(reader);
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

std::string store_column_text(sqlite3_stmt *s, int c) {
  const unsigned char *t = sqlite3_column_text(s, c);
  return t != nullptr ? reinterpret_cast<const char *>(t) : "";
}

long long store_ms_of(const timespec &t) {
  return static_cast<long long>(t.tv_sec) * 1000 + t.tv_nsec / 1000000;
}
