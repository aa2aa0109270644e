#include "monitor/page_server.h"

#include <errno.h>
#include <microhttpd.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "monitor/bus.h"
#include "monitor/metrics.h"
#include "monitor/numbers.h"
#include "monitor/page_assets.h"
#include "monitor/page_guard.h"
#include "monitor/page_history.h"
#include "monitor/report.h"
#include "monitor/store.h"

namespace {

// libmicrohttpd's stack for its thread.
constexpr std::size_t thread_stack = 256 * 1024;
constexpr unsigned idle_timeout_s = 20;
// What libmicrohttpd may use for one connection: the request head, its
// answer's head and the send buffer; twice the request limit, so that a head
// at the limit still leaves room to answer it.
constexpr std::size_t connection_memory = 2 * page_request_limit;
constexpr int quiet_comment_ms = 5000;
// How often a waiting stream looks whether its client is still there.
constexpr int look_ms = 250;
// How long after the records reach standard output the streams are let go
// on: whoever reads standard output (a terminal, tee, a log) is woken by
// that write, and fifty clients served at the same instant would take the
// cores it wakes on; a millisecond later they take none of its time.
constexpr long after_stdout_ns = 1000 * 1000;
constexpr double http_report_every_s = 10;

// What libmicrohttpd says when a client went away before its answer was
// whole (a tab closed or reloaded, a stream cut by its reader): nothing the
// person watching must know, so counted in /metrics, not said.
const char *const client_went_away[] = {
    "Closing connection (application error generating response)",
    "Closing connection (application reported error generating data)",
    "Failed to send",
};
std::atomic<unsigned long> clients_cut{0};

// An answer made by a thread of its own (a span's summary, a bed's kept
// records), answered once it is made.
struct made_job {
  std::mutex lock;
  MHD_Connection *connection = nullptr;
  std::string body;
  bool made = false, ok = false, gone = false, suspended = false;
};

// One export: opened by its thread (which may wait its turn to read the
// store), then its rows read a batch at a time, handed to the connection
// one batch at a time.
struct export_job {
  std::mutex lock;
  std::condition_variable taken;  // the batch sent: the next may be read
  MHD_Connection *connection = nullptr;
  std::string what, from, to;
  bool from_given = false, to_given = false;
  store_export *rows = nullptr;
  std::string why;  // where it could not be opened
  std::size_t at = 0, length = 0;
  bool opened = false, done = false, failed = false, gone = false, suspended = false;
  char batch[32 * 1024];
  char reading[32 * 1024];  // the thread's, while it reads the next
};

}  // namespace

// What a request keeps between libmicrohttpd's calls of the handler.
struct page_request {
  std::shared_ptr<made_job> made;
  std::shared_ptr<export_job> rows;
};

namespace {

// A thread of the server's (the one that serves the clients, the one that
// wakes the streams, a read of the store) made to yield to the line's: its
// CPU is never the read loop's, on a core they share.
void behind_the_line() { setpriority(PRIO_PROCESS, static_cast<id_t>(gettid()), 10); }

void connection_changed(void * /*cls*/, MHD_Connection *c, void **context,
                        MHD_ConnectionNotificationCode what) {
  // Called on the server's thread, which libmicrohttpd makes.
  static thread_local bool yielded = false;
  if (!yielded) {
    behind_the_line();
    yielded = true;
  }
  page_guard_connection(c, context, what);
}

void request_completed(void * /*cls*/, MHD_Connection *c, void **per_request,
                       MHD_RequestTerminationCode /*why*/) {
  auto *state = static_cast<page_request *>(*per_request);
  if (state != nullptr) {
    if (state->made != nullptr) {
      const std::lock_guard<std::mutex> hold(state->made->lock);
      state->made->gone = true;
    }
    if (state->rows != nullptr) {
      const std::lock_guard<std::mutex> hold(state->rows->lock);
      state->rows->gone = true;
      state->rows->taken.notify_one();
    }
    delete state;
    *per_request = nullptr;
  }
  page_guard_answered(c);
}

// --- a stream ----------------------------------------------------------------------

// One open stream: the last record its client has, and the message being
// sent, in a buffer of its own: libmicrohttpd offers what room is left of
// the connection's memory, which a large request head leaves small, and a
// message is handed over in as many pieces as that takes.  A stream that
// has sent all there is waits suspended, with no thread of its own: one
// thread (wake_streams) lets it go on when there is more.
struct stream {
  MHD_Connection *connection;
  int fd;
  unsigned long long after;
  bool greeted;
  double quiet_until;  // a comment then, if nothing else was sent
  std::size_t at, length;
  char message[8192];
};

// The server's state: one value, made anew by each start.  The locks, the
// conditions and the threads stand beside it, for they cannot be copied.
struct server_state {
  const page_site *site = nullptr;
  MHD_Daemon *daemon = nullptr;
  unsigned bound_port = 0;
  char url[96] = "";
  // The streams waiting for their next record (behind waiting_lock), let go
  // on by the waker: when a record comes, when their client has gone (so
  // that its place is given back), when a quiet stream's comment is due,
  // and at the end.
  stream *waiting[page_accepted_limit] = {};
  std::size_t waiting_count = 0;
  bool waker_stop = false;
  // The reads of the store under way for the clients (behind
  // store_work_lock).
  unsigned store_work_running = 0;
};
server_state server;

std::mutex waiting_lock;
std::condition_variable waker_wake;
std::thread waker;

enum class next { ready, none, ended, gone };

// The next message into s->message: the greeting, a record, or a comment
// once the stream has been quiet for a while; never waiting.
next next_message(stream *s) {
  s->at = s->length = 0;
  if (!s->greeted) {
    // Reconnect soon after a cut; a comment first, so that the client
    // knows the stream is open before the first record.
    s->greeted = true;
    const char hello[] = "retry: 1000\n: status_monitor\n\n";
    memcpy(s->message, hello, sizeof hello - 1);
    s->length = sizeof hello - 1;
    s->quiet_until = page_now_s() + quiet_comment_ms / 1000.0;
    return next::ready;
  }
  const long n = server.site->stream.next(&s->after, s->message, sizeof s->message);
  if (n < 0) return next::ended;
  if (n > 0) {
    s->length = static_cast<std::size_t>(n);
    s->quiet_until = page_now_s() + quiet_comment_ms / 1000.0;
    return next::ready;
  }
  if (page_peer_gone(s->fd)) return next::gone;
  if (page_now_s() >= s->quiet_until) {
    memcpy(s->message, ":\n\n", 3);
    s->length = 3;
    s->quiet_until = page_now_s() + quiet_comment_ms / 1000.0;
    return next::ready;
  }
  return next::none;
}

void forget_waiting(const stream *s) {
  for (std::size_t i = 0; i < server.waiting_count; ++i) {
    if (server.waiting[i] == s) {
      server.waiting[i] = server.waiting[--server.waiting_count];
      return;
    }
  }
}

ssize_t next_event(void *cls, uint64_t /*pos*/, char *buf, size_t max) {
  auto *s = static_cast<stream *>(cls);
  if (s->at == s->length) {
    next got = next_message(s);
    if (got == next::none) {
      // Looked at again with the waiting streams held: a record that came
      // since is sent now, and one that comes after finds this stream among
      // them (the waker takes the same lock before it looks).
      const std::lock_guard<std::mutex> hold(waiting_lock);
      got = next_message(s);
      if (got == next::none && server.waiting_count < page_accepted_limit) {
        server.waiting[server.waiting_count++] = s;
        MHD_suspend_connection(s->connection);
        return 0;
      }
    }
    if (got == next::ended) return MHD_CONTENT_READER_END_OF_STREAM;
    if (got != next::ready) return MHD_CONTENT_READER_END_WITH_ERROR;
  }
  const std::size_t n = s->length - s->at < max ? s->length - s->at : max;
  memcpy(buf, s->message + s->at, n);
  s->at += n;
  return static_cast<ssize_t>(n);
}

void stream_ended(void *cls) {
  auto *s = static_cast<stream *>(cls);
  {
    const std::lock_guard<std::mutex> hold(waiting_lock);
    forget_waiting(s);
  }
  delete s;
}

// The one thread the waiting streams need.
void wake_streams() {
  behind_the_line();
  unsigned long long seen = 0;
  for (;;) {
    const int news = server.site->stream.wait(&seen, look_ms);
    if (news > 0) {
      const timespec after_stdout{0, after_stdout_ns};
      nanosleep(&after_stdout, nullptr);
    }
    bool ended = false;
    const unsigned long long newest = server.site->stream.newest(&ended);
    const double now = page_now_s();
    std::unique_lock<std::mutex> hold(waiting_lock);
    if (server.waker_stop) return;
    for (std::size_t i = 0; i < server.waiting_count;) {
      stream *s = server.waiting[i];
      if (ended || s->after < newest || now >= s->quiet_until || page_peer_gone(s->fd)) {
        server.waiting[i] = server.waiting[--server.waiting_count];
        MHD_resume_connection(s->connection);
      } else {
        ++i;
      }
    }
    // Ended: no record will come to wait for; the streams still open are
    // let go as they finish.
    if (news < 0) waker_wake.wait_for(hold, std::chrono::milliseconds(look_ms));
    if (server.waker_stop) return;
  }
}

// --- work that waits for the store --------------------------------------------------

// An export's rows and a span's summary are read from the store, which may
// take a while (the store lets two reads run at once, and a third waits its
// turn): each on a thread of its own, behind the line's in priority, while
// its connection waits suspended; the server's thread never waits.
std::mutex store_work_lock;
std::condition_variable store_work_ended;

template <typename Work>
void start_store_work(Work work) {
  {
    const std::lock_guard<std::mutex> hold(store_work_lock);
    ++server.store_work_running;
  }
  std::thread([work]() mutable {
    behind_the_line();
    work();
    const std::lock_guard<std::mutex> hold(store_work_lock);
    --server.store_work_running;
    store_work_ended.notify_all();
  }).detach();
}

// Resumes the connection that waits for the job, unless it has gone: with
// the job's lock held.
template <typename Job>
void resume_waiting(Job &job) {
  if (job.suspended && !job.gone) {
    job.suspended = false;
    MHD_resume_connection(job.connection);
  }
}

void read_rows(const std::shared_ptr<export_job> &job) {
  {
    store_export *opened =
        store_export_open(nullptr, job->what.c_str(), job->from_given ? job->from.c_str() : nullptr,
                          job->to_given ? job->to.c_str() : nullptr, &job->why);
    const std::lock_guard<std::mutex> hold(job->lock);
    job->rows = opened;
    job->opened = true;
    resume_waiting(*job);
    if (opened == nullptr) return;
  }
  for (;;) {
    {
      std::unique_lock<std::mutex> hold(job->lock);
      job->taken.wait(hold, [&] { return job->gone || job->at == job->length; });
      if (job->gone) break;
    }
    const long n = store_export_read(job->rows, job->reading, sizeof job->reading);
    const std::lock_guard<std::mutex> hold(job->lock);
    if (n < 0) {
      // Cut where the store failed: said, for the rows the client has are
      // not the whole span it asked for.
      report_limited(report_kind_http, http_report_every_s, "an export of the store was cut: %s",
                     store_export_failure(job->rows));
      job->failed = true;
    }
    if (n <= 0) job->done = true;
    if (n > 0) {
      memcpy(job->batch, job->reading, static_cast<std::size_t>(n));
      job->at = 0;
      job->length = static_cast<std::size_t>(n);
    }
    resume_waiting(*job);
    if (job->done) break;
  }
  store_export_close(job->rows);
}

ssize_t next_rows(void *cls, uint64_t /*pos*/, char *buf, size_t max) {
  export_job &job = **static_cast<std::shared_ptr<export_job> *>(cls);
  const std::lock_guard<std::mutex> hold(job.lock);
  if (job.at < job.length) {
    const std::size_t n = job.length - job.at < max ? job.length - job.at : max;
    memcpy(buf, job.batch + job.at, n);
    job.at += n;
    if (job.at == job.length) job.taken.notify_one();
    return static_cast<ssize_t>(n);
  }
  if (job.done) {
    return job.failed ? MHD_CONTENT_READER_END_WITH_ERROR : MHD_CONTENT_READER_END_OF_STREAM;
  }
  job.suspended = true;
  MHD_suspend_connection(job.connection);
  return 0;
}

void rows_ended(void *cls) {
  auto *held = static_cast<std::shared_ptr<export_job> *>(cls);
  {
    const std::lock_guard<std::mutex> hold((*held)->lock);
    (*held)->gone = true;
    (*held)->taken.notify_one();
  }
  delete held;
}

// --- answers -----------------------------------------------------------------------

MHD_Result answer(MHD_Connection *c, unsigned status, MHD_Response *r, const char *type) {
  if (r == nullptr) return MHD_NO;
  MHD_add_response_header(r, MHD_HTTP_HEADER_CONTENT_TYPE, type);
  MHD_add_response_header(r, MHD_HTTP_HEADER_CACHE_CONTROL, "no-store");
  MHD_add_response_header(r, "X-Content-Type-Options", "nosniff");
  MHD_add_response_header(
      r, "Content-Security-Policy",
      "default-src 'self'; img-src 'self' data:; style-src 'self' 'unsafe-inline'");
  const MHD_Result queued = MHD_queue_response(c, status, r);
  MHD_destroy_response(r);
  return queued;
}

// The body copied into the answer, which owns it: a body made for this
// request (a reason from the store, say) is gone before the answer is sent.
MHD_Result text(MHD_Connection *c, unsigned status, const char *body) {
  MHD_Response *r = MHD_create_response_from_buffer(strlen(body), const_cast<char *>(body),
                                                    MHD_RESPMEM_MUST_COPY);
  if (r != nullptr && status == MHD_HTTP_METHOD_NOT_ALLOWED) {
    MHD_add_response_header(r, MHD_HTTP_HEADER_ALLOW, "GET, HEAD");
  }
  return answer(c, status, r, "text/plain; charset=utf-8");
}

MHD_Result copied(MHD_Connection *c, const std::string &body, const char *type,
                  unsigned status = MHD_HTTP_OK) {
  MHD_Response *r = MHD_create_response_from_buffer(body.size(), const_cast<char *>(body.data()),
                                                    MHD_RESPMEM_MUST_COPY);
  return answer(c, status, r, type);
}

MHD_Result events(MHD_Connection *c) {
  const MHD_ConnectionInfo *info = MHD_get_connection_info(c, MHD_CONNECTION_INFO_CONNECTION_FD);
  auto *s = new stream{};
  s->connection = c;
  s->fd = info != nullptr ? info->connect_fd : -1;
  const char *last = MHD_lookup_connection_value(c, MHD_HEADER_KIND, "Last-Event-ID");
  if (last != nullptr) s->after = server.site->stream.resume(last);
  MHD_Response *r =
      MHD_create_response_from_callback(MHD_SIZE_UNKNOWN, 16 * 1024, next_event, s, stream_ended);
  if (r == nullptr) {
    delete s;
    return MHD_NO;
  }
  return answer(c, MHD_HTTP_OK, r, "text/event-stream");
}

// --- the routes --------------------------------------------------------------------

// Each route's answer, called once the request is whole (and again after a
// connection suspended for the store is resumed).

MHD_Result answer_events(MHD_Connection *c, const char *method, page_request * /*state*/) {
  return page_stream_answer(c, method);
}

MHD_Result answer_state(MHD_Connection *c, const char * /*method*/, page_request * /*state*/) {
  // Whether the watch is kept, for the page's export of what it shows.
  std::string s = page_history_state();
  s.insert(1, store_readable() ? "\"store\": true, " : "\"store\": false, ");
  return copied(c, s, "application/json");
}

MHD_Result answer_metrics(MHD_Connection *c, const char * /*method*/, page_request * /*state*/) {
  page_snapshot s = page_history_snapshot();
  // A night reviewed is no unit watched: a scraper must not take it for one.
  if (s.review) return text(c, MHD_HTTP_NOT_FOUND, "a review watches no line: no metrics\n");
  const store_figures kept = store_figures_now();
  s.store_on = kept.open;
  s.stored = kept.stored;
  s.not_stored = kept.not_stored;
  s.store_failures = kept.failures;
  s.clients_cut = clients_cut.load();
  s.store_failing = kept.failing;
  const bus_figures bus = bus_figures_now();
  s.bus_on = bus.on;
  s.bus_up = bus.up;
  s.bus_published = bus.published;
  s.bus_waiting = bus.waiting;
  s.bus_lost = bus.lost;
  return copied(c, metrics_text(s), "text/plain; version=0.0.4; charset=utf-8");
}

// The stored watch, a span of it, as rows: from the store's own connection,
// read-only, on a thread of its own.
MHD_Result answer_export(MHD_Connection *c, const char * /*method*/, page_request *state) {
  if (!store_readable()) return text(c, MHD_HTTP_NOT_FOUND, "no store: see --store\n");
  if (state->rows == nullptr) {
    const char *what = MHD_lookup_connection_value(c, MHD_GET_ARGUMENT_KIND, "what");
    const char *from = MHD_lookup_connection_value(c, MHD_GET_ARGUMENT_KIND, "from");
    const char *to = MHD_lookup_connection_value(c, MHD_GET_ARGUMENT_KIND, "to");
    auto job = std::make_shared<export_job>();
    job->connection = c;
    job->what = what != nullptr ? what : "frames";
    job->from_given = from != nullptr;
    job->to_given = to != nullptr;
    if (from != nullptr) job->from = from;
    if (to != nullptr) job->to = to;
    state->rows = job;
    start_store_work([job] { read_rows(job); });
  }
  const std::shared_ptr<export_job> &job = state->rows;
  {
    const std::lock_guard<std::mutex> hold(job->lock);
    if (!job->opened) {
      // Called again once it is open: a span or a kind it cannot take is
      // refused then, before any row.
      job->suspended = true;
      MHD_suspend_connection(c);
      return MHD_YES;
    }
  }
  // Open: the job's thread now only reads its rows and the reason of a
  // refusal is fixed.
  if (job->rows == nullptr) {
    return copied(c, job->why + "\n", "text/plain; charset=utf-8", MHD_HTTP_BAD_REQUEST);
  }
  auto *held = new std::shared_ptr<export_job>(job);
  MHD_Response *r =
      MHD_create_response_from_callback(MHD_SIZE_UNKNOWN, 32 * 1024, next_rows, held, rows_ended);
  if (r == nullptr) {
    delete held;
    return MHD_NO;
  }
  return answer(c, MHD_HTTP_OK, r, "text/csv; charset=utf-8");
}

// The summary of the span the page shows, from the store, on a thread of
// its own.
MHD_Result answer_summary(MHD_Connection *c, const char * /*method*/, page_request *state) {
  if (!store_readable()) return text(c, MHD_HTTP_NOT_FOUND, "no store: see --store\n");
  const char *from = MHD_lookup_connection_value(c, MHD_GET_ARGUMENT_KIND, "from");
  const char *to = MHD_lookup_connection_value(c, MHD_GET_ARGUMENT_KIND, "to");
  const bool from_given = from != nullptr, to_given = to != nullptr;
  const std::string from_text = from_given ? from : "", to_text = to_given ? to : "";
  return page_made_answer(
      c, state,
      [=](std::string *made) {
        std::string why;
        const bool ok = store_span_summary(from_given ? from_text.c_str() : nullptr,
                                           to_given ? to_text.c_str() : nullptr, made, &why);
        if (!ok) *made = why;
        return ok;
      },
      "application/json");
}

// The station's: these routes, then the page's own files (page_assets.h),
// nothing else; its stream is the watch's records (page_history.h).
const page_route station_routes[] = {
    {"/events", answer_events},     {"/state", answer_state},          {"/metrics", answer_metrics},
    {"/export.csv", answer_export}, {"/summary.json", answer_summary},
};

// The id of the client's last record, "N/WATCH": of this watch, the records
// after it; of another watch (a restart on the same address), not a number,
// or past the newest, the history from its start.
unsigned long long station_resume(const char *last) {
  const char *slash = strchr(last, '/');
  unsigned long long after = 0;
  if (slash == nullptr || strcmp(slash + 1, page_history_watch()) != 0) return 0;
  char number[24];
  const auto n = static_cast<std::size_t>(slash - last);
  if (n == 0 || n >= sizeof number) return 0;
  memcpy(number, last, n);
  number[n] = '\0';
  if (!parse_number(number, ~0ull, &after) || after > page_history_snapshot().records) return 0;
  return after;
}

const page_site station_site = {
    station_routes,
    sizeof station_routes / sizeof station_routes[0],
    page_asset_at,
    {page_history_next, page_history_wait, page_history_newest, station_resume, page_history_end},
};

MHD_Result handle(void * /*cls*/, MHD_Connection *c, const char *path, const char *method,
                  const char *version, const char * /*upload*/, size_t *upload_size,
                  void **per_request) {
  // A body is never read: it is no part of any request here.
  *upload_size = 0;
  if (*per_request == nullptr) {
    // The head is whole: the connection is being answered, and its time to
    // send one is no longer counted.
    page_guard_answering(c);
    *per_request = new page_request{};
    // A request refused is answered at once, and its connection closed.
    unsigned status = 0;
    const char *words = nullptr;
    if (page_guard_refuses(c, method, path, version, &status, &words)) {
      return text(c, status, words);
    }
    // Any other is answered on the next call, once libmicrohttpd knows the
    // request whole: an answer queued before that closes the connection,
    // where a page's assets and a scraper's next request want it kept.
    return MHD_YES;
  }
  const page_site &site = *server.site;
  for (std::size_t i = 0; i < site.route_count; ++i) {
    if (strcmp(path, site.routes[i].path) == 0) {
      return site.routes[i].answer(c, method, static_cast<page_request *>(*per_request));
    }
  }
  const page_asset *asset = site.asset_at(path);
  if (asset == nullptr) return text(c, MHD_HTTP_NOT_FOUND, "no such page\n");
  MHD_Response *r = MHD_create_response_from_buffer(
      asset->size, const_cast<unsigned char *>(asset->bytes), MHD_RESPMEM_PERSISTENT);
  return answer(c, MHD_HTTP_OK, r, asset->type);
}

// libmicrohttpd's complaints (a client that sent nonsense, a descriptor
// short): the person's channel, so in the monitor's own words and never a
// flood.
void library_said(void * /*cls*/, const char *format, va_list args) {
  char said[512];
  vsnprintf(said, sizeof said, format, args);
  for (const char *gone : client_went_away) {
    if (strncmp(said, gone, strlen(gone)) == 0) {
      ++clients_cut;
      return;
    }
  }
  std::size_t n = strlen(said);
  while (n > 0 && (said[n - 1] == '\n' || said[n - 1] == ' ')) said[--n] = '\0';
  report_limited(report_kind_http, http_report_every_s, "page server: %s", said);
}

}  // namespace

MHD_Result page_text(MHD_Connection *c, unsigned status, const char *body) {
  return text(c, status, body);
}

MHD_Result page_copied(MHD_Connection *c, const std::string &body, const char *type,
                       unsigned status) {
  return copied(c, body, type, status);
}

MHD_Result page_stream_answer(MHD_Connection *c, const char *method) {
  // A stream has no end to send after its head: HEAD gets the head alone.
  if (strcmp(method, MHD_HTTP_METHOD_HEAD) == 0) {
    MHD_Response *r = MHD_create_response_from_buffer(0, nullptr, MHD_RESPMEM_PERSISTENT);
    return answer(c, MHD_HTTP_OK, r, "text/event-stream");
  }
  return events(c);
}

MHD_Result page_made_answer(MHD_Connection *c, page_request *state,
                            const std::function<bool(std::string *)> &make, const char *type) {
  if (state->made == nullptr) {
    auto job = std::make_shared<made_job>();
    job->connection = c;
    state->made = job;
    start_store_work([job, make] {
      std::string made;
      const bool ok = make(&made);
      const std::lock_guard<std::mutex> hold(job->lock);
      job->body = made;
      job->ok = ok;
      job->made = true;
      resume_waiting(*job);
    });
  }
  made_job &job = *state->made;
  {
    const std::lock_guard<std::mutex> hold(job.lock);
    if (!job.made) {
      // Called again once it is made.
      job.suspended = true;
      MHD_suspend_connection(c);
      return MHD_YES;
    }
  }
  if (!job.ok) {
    return copied(c, job.body + "\n", "text/plain; charset=utf-8", MHD_HTTP_BAD_REQUEST);
  }
  return copied(c, job.body, type);
}

bool page_server_start(const listen_address &where, const char *const *also, std::size_t also_count,
                       std::string *why) {
  return page_server_start_site(station_site, where, also, also_count, why);
}

bool page_server_start_site(const page_site &site, const listen_address &where,
                            const char *const *also, std::size_t also_count, std::string *why) {
  server = server_state{};
  server.site = &site;
  const unsigned accepted = page_guard_start(where, also, also_count);
  // One thread for every client: a stream with nothing to send waits
  // suspended, and what waits for the store has a thread of its own.
  unsigned flags =
      MHD_USE_INTERNAL_POLLING_THREAD | MHD_USE_POLL | MHD_ALLOW_SUSPEND_RESUME | MHD_USE_ERROR_LOG;
  if (where.address.ss_family == AF_INET6) flags |= MHD_USE_IPv6;
  sockaddr_storage address = where.address;
  // The logger first, so that no message of the library's own start goes
  // to its own.
  server.daemon = MHD_start_daemon(
      flags, where.port, nullptr, nullptr, handle, nullptr, MHD_OPTION_EXTERNAL_LOGGER,
      library_said, nullptr, MHD_OPTION_SOCK_ADDR, reinterpret_cast<sockaddr *>(&address),
      MHD_OPTION_CONNECTION_LIMIT, accepted, MHD_OPTION_CONNECTION_TIMEOUT, idle_timeout_s,
      MHD_OPTION_CONNECTION_MEMORY_LIMIT, connection_memory, MHD_OPTION_NOTIFY_CONNECTION,
      connection_changed, nullptr, MHD_OPTION_NOTIFY_COMPLETED, request_completed, nullptr,
      MHD_OPTION_THREAD_STACK_SIZE, thread_stack, MHD_OPTION_END);
  if (server.daemon == nullptr) {
    *why = strerror(errno != 0 ? errno : EINVAL);
    page_guard_stop();
    return false;
  }
  // Port 0 asks the system for a free one: say which it gave.
  const MHD_DaemonInfo *bound = MHD_get_daemon_info(server.daemon, MHD_DAEMON_INFO_BIND_PORT);
  server.bound_port = bound != nullptr ? bound->port : where.port;
  snprintf(server.url, sizeof server.url, "http://%s:%u/", where.host, server.bound_port);
  waker = std::thread(wake_streams);
  return true;
}

const char *page_server_url() { return server.url; }

void page_server_stop() {
  (server.site != nullptr ? server.site->stream.end : page_history_end)();
  if (server.daemon == nullptr) return;
  // A moment for the streams that are caught up to send the last records
  // (the summary) and end; then every connection is closed.
  const timespec moment{0, 200 * 1000 * 1000};
  nanosleep(&moment, nullptr);
  {
    const std::lock_guard<std::mutex> hold(waiting_lock);
    server.waker_stop = true;
  }
  waker_wake.notify_all();
  waker.join();
  // What still waits for the store is let go, and given a moment to end,
  // before the connections it answers are closed.
  {
    std::unique_lock<std::mutex> hold(store_work_lock);
    store_work_ended.wait_for(hold, std::chrono::seconds(2),
                              [] { return server.store_work_running == 0; });
  }
  MHD_stop_daemon(server.daemon);
  server.daemon = nullptr;
  page_guard_stop();
}
