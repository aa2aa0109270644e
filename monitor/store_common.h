// What the store's writer (store.cpp) and its readers (store_read.cpp)
// share, and nothing else includes: where the store is, the rules every
// connection to it keeps (a file trusted no more than any input, no query
// past its time, two reads at once), and the SQL made from the readings.
#pragma once

#include <sqlite3.h>

#include <ctime>
#include <string>

// What a reader takes from a file it does not trust: no text or blob
// longer than this (the longest a record of the watch's own makes is a few
// hundred bytes, a picture 1024), no query longer than its time.
constexpr int store_longest_value = 64 * 1024;
constexpr double store_query_s = 10;
// All that SQLite may hold in this process, readers and writer together.
constexpr sqlite3_int64 store_heap_limit = 256LL * 1024 * 1024;

// The store its readers (the page's and the bus's threads, a review) read:
// set by the writer's open or a review's, and the watch's row by each
// watch the writer begins.
struct store_place {
  std::string path;
  bool reviewing;       // --review: every watch in it is an earlier one
  long long watch_row;  // the watch now's row in it (0: none, or not begun yet)
  // The watch now, as its row will say once it is begun: what the page is
  // given as its beginning before then.
  std::string watch, device, name, started_utc;
  double period_s;
};
void store_place_open(const char *path, bool reviewing);
void store_place_watch(long long row);
void store_place_facts(const char *watch, const char *device, const char *name,
                       const char *started_utc, double period_s);
// Where the store is; false when there is none to read.
bool store_place_now(store_place *out);

// One read of the store, for as long as it is alive: reads of the store at
// once (an export's batch, a summary, the page's start) each hold one of
// SQLite's few read marks while they last, and when readers take them all,
// the watch's next commit waits for one, in sleeps that grow; the others
// wait their turn here instead.
struct store_read_turn {
  store_read_turn();
  ~store_read_turn();
  store_read_turn(const store_read_turn &) = delete;
  store_read_turn &operator=(const store_read_turn &) = delete;
};

// `sql` with "@READINGS@" in it made for the readings (readings.h): each
// reading's `pattern` ('@' its name), joined by ", ".
std::string store_sql_with_readings(const char *sql, const char *pattern);

// A connection that trusts the file no more than any input: no SQL the
// file carries (a view's, a trigger's) runs with the program's rights, no
// value longer than any record of a watch.
void store_distrust(sqlite3 *c);

// Bounds what `c` runs from now on to `seconds` (`deadline` its room).
void store_allow(sqlite3 *c, double *deadline, double seconds);

// What makes the database at `c` no store of this program's (another
// program's tables, a view or a trigger where a table should be, a table
// without its columns), or empty when it is one or is empty; "" too when
// its tables cannot be read, which the next query says.
std::string store_schema_problem(sqlite3 *c);

// The store at `path` read, never written, distrusted and its schema
// checked: `live` when a watch writes it (read through its log); else
// through its log only where one is beside it (`*through_log` then), and
// as the unchanging file it is where none is.  Null, with why, when it
// cannot be read or is no store.
sqlite3 *store_open_read_only(const char *path, bool live, int wait_ms, std::string *why,
                              bool *through_log = nullptr);

// A column's text, "" for none.
std::string store_column_text(sqlite3_stmt *s, int c);

long long store_ms_of(const timespec &t);
