#include "monitor/page_server.h"

#include <arpa/inet.h>
#include <errno.h>
#include <microhttpd.h>
#include <netinet/in.h>
#include <poll.h>
#include <strings.h>
#include <sys/ioctl.h>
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
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "monitor/bus.h"
#include "monitor/metrics.h"
#include "monitor/numbers.h"
#include "monitor/page_assets.h"
#include "monitor/page_history.h"
#include "monitor/report.h"
#include "monitor/store.h"

namespace {

constexpr unsigned connection_limit = 64;
// libmicrohttpd's own limit, far above ours (see connection_changed), and
// each connection thread's stack.
constexpr unsigned accepted_limit = 1024;
// Descriptors kept back from the clients: the line, a device that comes
// back, standard streams, the listening socket and the library's own.
constexpr rlim_t kept_descriptors = 32;
// Of the descriptors left for clients, those for clients refused at once.
constexpr unsigned refused_room = 8;
constexpr std::size_t thread_stack = 256 * 1024;
constexpr unsigned idle_timeout_s = 20;
constexpr double head_timeout_s = 5;
constexpr std::size_t request_limit = 32 * 1024;
// What libmicrohttpd may use for one connection: the request head, its
// answer's head and the send buffer; twice the request limit, so that a head
// at the limit still leaves room to answer it.
constexpr std::size_t connection_memory = 2 * request_limit;
// What the system holds for one client that does not read: past it, the
// client's sends stall, and the idle time-out drops it.
constexpr int send_buffer = 64 * 1024;
constexpr int quiet_comment_ms = 5000;
// How often a waiting stream looks whether its client is still there.
constexpr int look_ms = 250;
constexpr double http_report_every_s = 10;
// How long the refusals must have stopped before the limit is said eased.
constexpr double limit_quiet_s = 10;

listen_address served{};
const char *const *extra_hosts = nullptr;
std::size_t extra_host_count = 0;
unsigned bound_port = 0;
char url[96];
MHD_Daemon *daemon_running = nullptr;

// What libmicrohttpd says when a client went away before its answer was
// whole (a tab closed or reloaded, a stream cut by its reader): nothing the
// person watching must know, so counted in /metrics, not said.
const char *const client_went_away[] = {
    "Closing connection (application error generating response)",
    "Closing connection (application reported error generating data)",
    "Failed to send",
};
std::atomic<unsigned long> clients_cut{0};

// A span's summary: made by its thread, answered once it is made.
struct summary_job {
  std::mutex lock;
  MHD_Connection *connection = nullptr;
  std::string from, to;
  bool from_given = false, to_given = false;
  std::string summary;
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

// What a request keeps between libmicrohttpd's calls of the handler.
struct request_state {
  std::shared_ptr<summary_job> summary;
  std::shared_ptr<export_job> rows;
};

double now_s() {
  timespec t{};
  clock_gettime(CLOCK_MONOTONIC, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

// A thread of the server's (the one that serves the clients, the one that
// wakes the streams, a read of the store) made to yield to the line's: its
// CPU is never the read loop's, on a core they share.
void behind_the_line() { setpriority(PRIO_PROCESS, static_cast<id_t>(gettid()), 10); }

// Whether the client at the far end of `fd` has closed or reset it.
bool peer_gone(int fd) {
  pollfd p{fd, POLLRDHUP, 0};
  return poll(&p, 1, 0) > 0 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR | POLLNVAL)) != 0;
}

// --- the connections open, counted by us ------------------------------------------

// libmicrohttpd says a connection is closed only when its own thread gets
// round to it, which may be when the next client comes: too late to give
// the place to that client.  So each connection is kept here too, and one
// whose client has gone, or that was dropped, no longer counts.
struct tracked {
  bool used;
  int fd;
  bool answering;   // in the handler or its answer (a stream, say)
  bool dropped;     // shut down by us
  double deadline;  // while not answering: its whole request head by then
  double waiting;   // since when it has been waiting for a whole head
};

std::mutex connections_lock;
tracked connections[accepted_limit];
unsigned open_limit = connection_limit;  // fewer where descriptors are short
bool at_limit = false;                   // said, until it eases
double last_refused = 0;                 // when a client was last refused
std::condition_variable watchdog_wake;
bool watchdog_stop = false;
std::thread watchdog;

bool has_unread(int fd) {
  int n = 0;
  return ioctl(fd, FIONREAD, &n) == 0 && n > 0;
}

bool live(const tracked &t) { return t.used && !t.dropped && !peer_gone(t.fd); }

unsigned live_count() {
  unsigned n = 0;
  for (const tracked &t : connections) n += live(t) ? 1 : 0;
  return n;
}

void drop(tracked &t) {
  t.dropped = true;
  shutdown(t.fd, SHUT_RDWR);
}

// Closes the connections that have not sent a whole request head in time,
// however slowly they trickle it, and says when the limit eases.
void watch_connections() {
  std::unique_lock<std::mutex> hold(connections_lock);
  while (!watchdog_stop) {
    watchdog_wake.wait_for(hold, std::chrono::milliseconds(look_ms));
    const double now = now_s();
    for (tracked &t : connections) {
      if (t.used && !t.dropped && !t.answering && now >= t.deadline) drop(t);
    }
    // Said once the refusals have stopped for a while: clients that come
    // and go at the limit would otherwise flood the person's channel.
    if (at_limit && live_count() < open_limit && now - last_refused >= limit_quiet_s) {
      at_limit = false;
      report("taking clients of the page again");
    }
  }
}

tracked *connection_of(MHD_Connection *c) {
  const MHD_ConnectionInfo *info = MHD_get_connection_info(c, MHD_CONNECTION_INFO_SOCKET_CONTEXT);
  return info != nullptr ? static_cast<tracked *>(info->socket_context) : nullptr;
}

void connection_changed(void * /*cls*/, MHD_Connection *c, void **context,
                        MHD_ConnectionNotificationCode what) {
  // Called on the server's thread, which libmicrohttpd makes.
  static thread_local bool yielded = false;
  if (!yielded) {
    behind_the_line();
    yielded = true;
  }
  const std::lock_guard<std::mutex> hold(connections_lock);
  if (what == MHD_CONNECTION_NOTIFY_CLOSED) {
    if (*context != nullptr) static_cast<tracked *>(*context)->used = false;
    *context = nullptr;
    return;
  }
  const MHD_ConnectionInfo *info = MHD_get_connection_info(c, MHD_CONNECTION_INFO_CONNECTION_FD);
  if (info == nullptr) return;
  const int fd = info->connect_fd;
  tracked *slot = nullptr;
  for (tracked &t : connections) {
    if (!t.used) {
      slot = &t;
      break;
    }
  }
  const double now = now_s();
  if (slot != nullptr && live_count() >= open_limit) {
    // Full: the place of the connection that has waited longest for a
    // head it has not sent goes to the new one.  A program that holds the
    // places by sending nothing, and takes each back as soon as it is
    // closed, then pushes out its own, oldest first; a real client sends
    // its head within a moment of connecting, long before 63 others have
    // come after it, and a connection being answered is never cut.  (All
    // local clients share the loopback address: a share for each address
    // could not tell the person's browser from such a program.)
    // One whose head has come but is not read yet (the server's thread
    // takes a burst of newcomers before it reads their heads) is no idler.
    tracked *idlest = nullptr;
    for (tracked &t : connections) {
      if (live(t) && !t.answering && !has_unread(t.fd) &&
          (idlest == nullptr || t.waiting < idlest->waiting)) {
        idlest = &t;
      }
    }
    if (idlest != nullptr) drop(*idlest);
  }
  if (slot == nullptr || live_count() >= open_limit) {
    // Closed at once, not queued: the client knows, and tries again.
    shutdown(fd, SHUT_RDWR);
    last_refused = now;
    if (!at_limit) {
      at_limit = true;
      report("refusing clients of the page: %u connections open, the most it takes", open_limit);
    }
    *context = nullptr;
    return;
  }
  *slot = tracked{true, fd, false, false, now + head_timeout_s, now};
  *context = slot;
  setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &send_buffer, sizeof send_buffer);
}

void request_completed(void * /*cls*/, MHD_Connection *c, void **per_request,
                       MHD_RequestTerminationCode /*why*/) {
  auto *state = static_cast<request_state *>(*per_request);
  if (state != nullptr) {
    if (state->summary != nullptr) {
      const std::lock_guard<std::mutex> hold(state->summary->lock);
      state->summary->gone = true;
    }
    if (state->rows != nullptr) {
      const std::lock_guard<std::mutex> hold(state->rows->lock);
      state->rows->gone = true;
      state->rows->taken.notify_one();
    }
    delete state;
    *per_request = nullptr;
  }
  const std::lock_guard<std::mutex> hold(connections_lock);
  tracked *t = connection_of(c);
  if (t == nullptr) return;
  t->answering = false;
  t->waiting = now_s();
  t->deadline = t->waiting + head_timeout_s;
}

void answering(MHD_Connection *c) {
  const std::lock_guard<std::mutex> hold(connections_lock);
  tracked *t = connection_of(c);
  if (t != nullptr) t->answering = true;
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

// The streams waiting for their next record, and the thread that lets them
// go on: when a record comes, when their client has gone (so that its place
// is given back), when a quiet stream's comment is due, and at the end.
std::mutex waiting_lock;
stream *waiting[accepted_limit];
std::size_t waiting_count = 0;
std::condition_variable waker_wake;
bool waker_stop = false;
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
    s->quiet_until = now_s() + quiet_comment_ms / 1000.0;
    return next::ready;
  }
  const long n = page_history_next(&s->after, s->message, sizeof s->message);
  if (n < 0) return next::ended;
  if (n > 0) {
    s->length = static_cast<std::size_t>(n);
    s->quiet_until = now_s() + quiet_comment_ms / 1000.0;
    return next::ready;
  }
  if (peer_gone(s->fd)) return next::gone;
  if (now_s() >= s->quiet_until) {
    memcpy(s->message, ":\n\n", 3);
    s->length = 3;
    s->quiet_until = now_s() + quiet_comment_ms / 1000.0;
    return next::ready;
  }
  return next::none;
}

void forget_waiting(const stream *s) {
  for (std::size_t i = 0; i < waiting_count; ++i) {
    if (waiting[i] == s) {
      waiting[i] = waiting[--waiting_count];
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
      if (got == next::none && waiting_count < accepted_limit) {
        waiting[waiting_count++] = s;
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
    const int news = page_history_wait(&seen, look_ms);
    bool ended = false;
    const unsigned long long newest = page_history_newest(&ended);
    const double now = now_s();
    std::unique_lock<std::mutex> hold(waiting_lock);
    if (waker_stop) return;
    for (std::size_t i = 0; i < waiting_count;) {
      stream *s = waiting[i];
      if (ended || s->after < newest || now >= s->quiet_until || peer_gone(s->fd)) {
        waiting[i] = waiting[--waiting_count];
        MHD_resume_connection(s->connection);
      } else {
        ++i;
      }
    }
    // Ended: no record will come to wait for; the streams still open are
    // let go as they finish.
    if (news < 0) waker_wake.wait_for(hold, std::chrono::milliseconds(look_ms));
    if (waker_stop) return;
  }
}

// --- work that waits for the store --------------------------------------------------

// An export's rows and a span's summary are read from the store, which may
// take a while (the store lets two reads run at once, and a third waits its
// turn): each on a thread of its own, behind the line's in priority, while
// its connection waits suspended; the server's thread never waits.
std::mutex store_work_lock;
std::condition_variable store_work_ended;
unsigned store_work_running = 0;

template <typename Work>
void start_store_work(Work work) {
  {
    const std::lock_guard<std::mutex> hold(store_work_lock);
    ++store_work_running;
  }
  std::thread([work]() mutable {
    behind_the_line();
    work();
    const std::lock_guard<std::mutex> hold(store_work_lock);
    --store_work_running;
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
  // The id of the client's last record, "N/WATCH": of this watch, the
  // records after it; of another watch (a restart on the same address), not
  // a number, or past the newest, the history from its start.
  const char *last = MHD_lookup_connection_value(c, MHD_HEADER_KIND, "Last-Event-ID");
  const char *slash = last != nullptr ? strchr(last, '/') : nullptr;
  unsigned long long after = 0;
  if (slash != nullptr && strcmp(slash + 1, page_history_watch()) == 0) {
    char number[24];
    const auto n = static_cast<std::size_t>(slash - last);
    if (n > 0 && n < sizeof number) {
      memcpy(number, last, n);
      number[n] = '\0';
      if (parse_number(number, ~0ull, &after) && after <= page_history_snapshot().records) {
        s->after = after;
      }
    }
  }
  MHD_Response *r =
      MHD_create_response_from_callback(MHD_SIZE_UNKNOWN, 16 * 1024, next_event, s, stream_ended);
  if (r == nullptr) {
    delete s;
    return MHD_NO;
  }
  return answer(c, MHD_HTTP_OK, r, "text/event-stream");
}

// The size of a request's head as it came: the request line, then each
// header line with its ": " and line end.
struct head_size {
  std::size_t bytes;
};

MHD_Result count_header(void *cls, MHD_ValueKind /*kind*/, const char *key, const char *value) {
  auto *h = static_cast<head_size *>(cls);
  h->bytes += strlen(key) + 2 + (value != nullptr ? strlen(value) : 0) + 2;
  return MHD_YES;
}

// Whether `name` (a Host header's name, no port) is one of this station's.
bool own_name(const char *name) {
  if (strcasecmp(name, served.host) == 0) return true;
  for (std::size_t i = 0; i < extra_host_count; ++i) {
    if (strcasecmp(name, extra_hosts[i]) == 0) return true;
  }
  if (served.loopback || served.wildcard) {
    if (strcasecmp(name, "localhost") == 0 || strcmp(name, "127.0.0.1") == 0 ||
        strcmp(name, "[::1]") == 0) {
      return true;
    }
  }
  if (served.wildcard) {
    // Every address of the machine: an address, unlike a name, cannot be
    // made to point here by someone else's DNS.
    in6_addr a6{};
    in_addr a4{};
    const std::size_t n = strlen(name);
    if (inet_pton(AF_INET, name, &a4) == 1) return true;
    if (n > 2 && name[0] == '[' && name[n - 1] == ']' && n < 64) {
      char inner[64];
      memcpy(inner, name + 1, n - 2);
      inner[n - 2] = '\0';
      return inet_pton(AF_INET6, inner, &a6) == 1;
    }
  }
  return false;
}

// Whether the request's Host names this station.
bool host_is_ours(MHD_Connection *c, const char *version) {
  const char *host = MHD_lookup_connection_value(c, MHD_HEADER_KIND, MHD_HTTP_HEADER_HOST);
  if (host == nullptr) return strcmp(version, MHD_HTTP_VERSION_1_0) == 0;
  char name[256];
  const std::size_t n = strlen(host);
  if (n == 0 || n >= sizeof name) return false;
  memcpy(name, host, n + 1);
  // The port after the name ("[::1]:8020", "localhost:8020"), or none.
  char *colon = nullptr;
  if (name[0] == '[') {
    char *close = strchr(name, ']');
    if (close == nullptr || (close[1] != ':' && close[1] != '\0')) return false;
    if (close[1] == ':') colon = close + 1;
  } else {
    colon = strchr(name, ':');
  }
  // The port is not judged: a name cannot be rebound to this address by its
  // port, and a forwarded port (ssh -L, a relay) names another.
  unsigned long long port = 0;
  if (colon != nullptr) {
    if (!parse_number(colon + 1, 65535, &port)) return false;
    *colon = '\0';
  }
  return own_name(name);
}

// Whether the request says a body follows its head.
bool has_body(MHD_Connection *c) {
  const char *length =
      MHD_lookup_connection_value(c, MHD_HEADER_KIND, MHD_HTTP_HEADER_CONTENT_LENGTH);
  return MHD_lookup_connection_value(c, MHD_HEADER_KIND, MHD_HTTP_HEADER_TRANSFER_ENCODING) !=
             nullptr ||
         (length != nullptr && strcmp(length, "0") != 0);
}

MHD_Result handle(void * /*cls*/, MHD_Connection *c, const char *path, const char *method,
                  const char *version, const char * /*upload*/, size_t *upload_size,
                  void **per_request) {
  // A body is never read: it is no part of any request here.
  *upload_size = 0;
  if (*per_request == nullptr) {
    // The head is whole: the connection is being answered, and its time to
    // send one is no longer counted.
    answering(c);
    *per_request = new request_state{};
    // A request refused is answered at once, and its connection closed.
    head_size head{strlen(method) + 1 + strlen(path) + 1 + strlen(version) + 2};
    MHD_get_connection_values(c, MHD_HEADER_KIND, count_header, &head);
    if (head.bytes > request_limit) {
      return text(c, MHD_HTTP_REQUEST_HEADER_FIELDS_TOO_LARGE, "request head too large\n");
    }
    if (!host_is_ours(c, version)) {
      return text(c, MHD_HTTP_MISDIRECTED_REQUEST, "not a name of this station\n");
    }
    // Refused before any body is read: the answer is sent at once and the
    // connection closed after it, so a body trickled in, or never ending,
    // holds no place.
    if (strcmp(method, MHD_HTTP_METHOD_GET) != 0 && strcmp(method, MHD_HTTP_METHOD_HEAD) != 0) {
      return text(c, MHD_HTTP_METHOD_NOT_ALLOWED, "only GET and HEAD\n");
    }
    if (has_body(c)) {
      return text(c, MHD_HTTP_CONTENT_TOO_LARGE, "no request here has a body\n");
    }
    // Any other is answered on the next call, once libmicrohttpd knows the
    // request whole: an answer queued before that closes the connection,
    // where a page's assets and a scraper's next request want it kept.
    return MHD_YES;
  }
  if (strcmp(path, "/events") == 0) {
    // A stream has no end to send after its head: HEAD gets the head alone.
    if (strcmp(method, MHD_HTTP_METHOD_HEAD) == 0) {
      MHD_Response *r = MHD_create_response_from_buffer(0, nullptr, MHD_RESPMEM_PERSISTENT);
      return answer(c, MHD_HTTP_OK, r, "text/event-stream");
    }
    return events(c);
  }
  if (strcmp(path, "/state") == 0) {
    // Whether the watch is kept, for the page's export of what it shows.
    std::string s = page_history_state();
    s.insert(1, store_readable() ? "\"store\": true, " : "\"store\": false, ");
    return copied(c, s, "application/json");
  }
  if (strcmp(path, "/metrics") == 0) {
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
  if (strcmp(path, "/export.csv") == 0) {
    // The stored watch, a span of it, as rows: from the store's own
    // connection, read-only.
    const char *what = MHD_lookup_connection_value(c, MHD_GET_ARGUMENT_KIND, "what");
    const char *from = MHD_lookup_connection_value(c, MHD_GET_ARGUMENT_KIND, "from");
    const char *to = MHD_lookup_connection_value(c, MHD_GET_ARGUMENT_KIND, "to");
    if (!store_readable()) return text(c, MHD_HTTP_NOT_FOUND, "no store: see --store\n");
    auto *state = static_cast<request_state *>(*per_request);
    if (state->rows == nullptr) {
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
  if (strcmp(path, "/summary.json") == 0) {
    // The summary of the span the page shows, from the store.
    if (!store_readable()) return text(c, MHD_HTTP_NOT_FOUND, "no store: see --store\n");
    auto *state = static_cast<request_state *>(*per_request);
    if (state->summary == nullptr) {
      auto job = std::make_shared<summary_job>();
      job->connection = c;
      const char *from = MHD_lookup_connection_value(c, MHD_GET_ARGUMENT_KIND, "from");
      const char *to = MHD_lookup_connection_value(c, MHD_GET_ARGUMENT_KIND, "to");
      job->from_given = from != nullptr;
      job->to_given = to != nullptr;
      if (from != nullptr) job->from = from;
      if (to != nullptr) job->to = to;
      state->summary = job;
      start_store_work([job] {
        std::string made;
        const bool ok = store_span_summary(job->from_given ? job->from.c_str() : nullptr,
                                           job->to_given ? job->to.c_str() : nullptr, &made);
        const std::lock_guard<std::mutex> hold(job->lock);
        job->summary = made;
        job->ok = ok;
        job->made = true;
        resume_waiting(*job);
      });
    }
    summary_job &job = *state->summary;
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
      return copied(c, job.summary + "\n", "text/plain; charset=utf-8", MHD_HTTP_BAD_REQUEST);
    }
    return copied(c, job.summary, "application/json");
  }
  const page_asset *asset = page_asset_at(path);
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

// How many clients the descriptor limit leaves room for, after raising the
// soft limit as far as the hard one allows.
unsigned clients_room() {
  rlimit l{};
  if (getrlimit(RLIMIT_NOFILE, &l) != 0) return connection_limit;
  if (l.rlim_cur < l.rlim_max) {
    rlimit raised = l;
    raised.rlim_cur = l.rlim_max == RLIM_INFINITY ? 65536 : l.rlim_max;
    if (setrlimit(RLIMIT_NOFILE, &raised) == 0) l = raised;
  }
  if (l.rlim_cur == RLIM_INFINITY || l.rlim_cur >= kept_descriptors + accepted_limit) {
    return accepted_limit;
  }
  return l.rlim_cur > kept_descriptors + 1 ? static_cast<unsigned>(l.rlim_cur - kept_descriptors)
                                           : 1;
}

}  // namespace

bool page_server_start(const listen_address &where, const char *const *also,
                       std::size_t also_count) {
  served = where;
  extra_hosts = also;
  extra_host_count = also_count;
  // libmicrohttpd stops taking connections at its own limit, and they wait
  // unseen; ours, below it, closes them at once and says so.
  const unsigned room = clients_room();
  const unsigned ours = room > refused_room ? room - refused_room : 1;
  open_limit = ours < connection_limit ? ours : connection_limit;
  if (open_limit < connection_limit) {
    report("the descriptor limit leaves room for %u clients of the page, not %u", open_limit,
           connection_limit);
  }
  // One thread for every client: a stream with nothing to send waits
  // suspended, and what waits for the store has a thread of its own.
  unsigned flags =
      MHD_USE_INTERNAL_POLLING_THREAD | MHD_USE_POLL | MHD_ALLOW_SUSPEND_RESUME | MHD_USE_ERROR_LOG;
  if (where.address.ss_family == AF_INET6) flags |= MHD_USE_IPv6;
  sockaddr_storage address = where.address;
  // The logger first, so that no message of the library's own start goes
  // to its own.
  daemon_running = MHD_start_daemon(
      flags, where.port, nullptr, nullptr, handle, nullptr, MHD_OPTION_EXTERNAL_LOGGER,
      library_said, nullptr, MHD_OPTION_SOCK_ADDR, reinterpret_cast<sockaddr *>(&address),
      MHD_OPTION_CONNECTION_LIMIT, room < accepted_limit ? room : accepted_limit,
      MHD_OPTION_CONNECTION_TIMEOUT, idle_timeout_s, MHD_OPTION_CONNECTION_MEMORY_LIMIT,
      connection_memory, MHD_OPTION_NOTIFY_CONNECTION, connection_changed, nullptr,
      MHD_OPTION_NOTIFY_COMPLETED, request_completed, nullptr, MHD_OPTION_THREAD_STACK_SIZE,
      thread_stack, MHD_OPTION_END);
  if (daemon_running == nullptr) {
    if (errno == 0) errno = EINVAL;
    return false;
  }
  // Port 0 asks the system for a free one: say which it gave.
  const MHD_DaemonInfo *bound = MHD_get_daemon_info(daemon_running, MHD_DAEMON_INFO_BIND_PORT);
  bound_port = bound != nullptr ? bound->port : where.port;
  snprintf(url, sizeof url, "http://%s:%u/", where.host, bound_port);
  watchdog_stop = false;
  watchdog = std::thread(watch_connections);
  waker_stop = false;
  waker = std::thread(wake_streams);
  return true;
}

const char *page_server_url() { return url; }

void page_server_stop() {
  page_history_end();
  if (daemon_running == nullptr) return;
  // A moment for the streams that are caught up to send the last records
  // (the summary) and end; then every connection is closed.
  const timespec moment{0, 200 * 1000 * 1000};
  nanosleep(&moment, nullptr);
  {
    const std::lock_guard<std::mutex> hold(waiting_lock);
    waker_stop = true;
  }
  waker_wake.notify_all();
  waker.join();
  // What still waits for the store is let go, and given a moment to end,
  // before the connections it answers are closed.
  {
    std::unique_lock<std::mutex> hold(store_work_lock);
    store_work_ended.wait_for(hold, std::chrono::seconds(2),
                              [] { return store_work_running == 0; });
  }
  MHD_stop_daemon(daemon_running);
  daemon_running = nullptr;
  {
    const std::lock_guard<std::mutex> hold(connections_lock);
    watchdog_stop = true;
  }
  watchdog_wake.notify_all();
  watchdog.join();
}
