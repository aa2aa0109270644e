#include "monitor/page_guard.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <strings.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <time.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>

#include "monitor/numbers.h"
#include "monitor/report.h"

namespace {

constexpr unsigned connection_limit = 64;
// Descriptors kept back from the clients: the line, a device that comes
// back, standard streams, the listening socket and the library's own.
constexpr rlim_t kept_descriptors = 32;
// Of the descriptors left for clients, those for clients refused at once.
constexpr unsigned refused_room = 8;
constexpr double head_timeout_s = 5;
// What the system holds for one client that does not read: past it, the
// client's sends stall, and the idle time-out drops it.
constexpr int send_buffer = 64 * 1024;
// How often the watchdog looks.
constexpr int look_ms = 250;
// How long the refusals must have stopped before the limit is said eased.
constexpr double limit_quiet_s = 10;

// One connection, as the guard counts it: one whose client has gone, or
// that was dropped, no longer counts.
struct tracked {
  bool used;
  int fd;
  bool answering;   // in the handler or its answer (a stream, say)
  bool dropped;     // shut down by us
  double deadline;  // while not answering: its whole request head by then
  double waiting;   // since when it has been waiting for a whole head
};

// The guard's state: one value, made anew by each start; behind `lock`
// (the server's thread and the watchdog's share it).
struct guard_state {
  listen_address served{};
  const char *const *extra_hosts = nullptr;
  std::size_t extra_host_count = 0;
  tracked connections[page_accepted_limit] = {};
  unsigned open_limit = connection_limit;  // fewer where descriptors are short
  bool at_limit = false;                   // said, until it eases
  double last_refused = 0;                 // when a client was last refused
  bool watchdog_stop = false;
};

std::mutex lock;
guard_state g;
std::condition_variable watchdog_wake;
std::thread watchdog;

bool has_unread(int fd) {
  int n = 0;
  return ioctl(fd, FIONREAD, &n) == 0 && n > 0;
}

bool live(const tracked &t) { return t.used && !t.dropped && !page_peer_gone(t.fd); }

unsigned live_count() {
  unsigned n = 0;
  for (const tracked &t : g.connections) n += live(t) ? 1 : 0;
  return n;
}

void drop(tracked &t) {
  t.dropped = true;
  shutdown(t.fd, SHUT_RDWR);
}

// Closes the connections that have not sent a whole request head in time,
// however slowly they trickle it, and says when the limit eases.
void watch_connections() {
  std::unique_lock<std::mutex> hold(lock);
  while (!g.watchdog_stop) {
    watchdog_wake.wait_for(hold, std::chrono::milliseconds(look_ms));
    const double now = page_now_s();
    for (tracked &t : g.connections) {
      if (t.used && !t.dropped && !t.answering && now >= t.deadline) drop(t);
    }
    // Said once the refusals have stopped for a while: clients that come
    // and go at the limit would otherwise flood the person's channel.
    if (g.at_limit && live_count() < g.open_limit && now - g.last_refused >= limit_quiet_s) {
      g.at_limit = false;
      report("taking clients of the page again");
    }
  }
}

tracked *connection_of(MHD_Connection *c) {
  const MHD_ConnectionInfo *info = MHD_get_connection_info(c, MHD_CONNECTION_INFO_SOCKET_CONTEXT);
  return info != nullptr ? static_cast<tracked *>(info->socket_context) : nullptr;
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
  const listen_address &served = g.served;
  if (strcasecmp(name, served.host) == 0) return true;
  for (std::size_t i = 0; i < g.extra_host_count; ++i) {
    if (strcasecmp(name, g.extra_hosts[i]) == 0) return true;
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
  if (l.rlim_cur == RLIM_INFINITY || l.rlim_cur >= kept_descriptors + page_accepted_limit) {
    return page_accepted_limit;
  }
  return l.rlim_cur > kept_descriptors + 1 ? static_cast<unsigned>(l.rlim_cur - kept_descriptors)
                                           : 1;
}

}  // namespace

double page_now_s() {
  timespec t{};
  clock_gettime(CLOCK_MONOTONIC, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

bool page_peer_gone(int fd) {
  pollfd p{fd, POLLRDHUP, 0};
  return poll(&p, 1, 0) > 0 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR | POLLNVAL)) != 0;
}

unsigned page_guard_start(const listen_address &where, const char *const *also,
                          std::size_t also_count) {
  // libmicrohttpd stops taking connections at its own limit, and they wait
  // unseen; ours, below it, closes them at once and says so.
  const unsigned room = clients_room();
  const unsigned ours = room > refused_room ? room - refused_room : 1;
  {
    const std::lock_guard<std::mutex> hold(lock);
    g = guard_state{};
    g.served = where;
    g.extra_hosts = also;
    g.extra_host_count = also_count;
    g.open_limit = ours < connection_limit ? ours : connection_limit;
    if (g.open_limit < connection_limit) {
      report("the descriptor limit leaves room for %u clients of the page, not %u", g.open_limit,
             connection_limit);
    }
  }
  watchdog = std::thread(watch_connections);
  return room < page_accepted_limit ? room : page_accepted_limit;
}

void page_guard_stop() {
  {
    const std::lock_guard<std::mutex> hold(lock);
    g.watchdog_stop = true;
  }
  watchdog_wake.notify_all();
  if (watchdog.joinable()) watchdog.join();
}

void page_guard_connection(MHD_Connection *c, void **context, MHD_ConnectionNotificationCode what) {
  const std::lock_guard<std::mutex> hold(lock);
  if (what == MHD_CONNECTION_NOTIFY_CLOSED) {
    if (*context != nullptr) static_cast<tracked *>(*context)->used = false;
    *context = nullptr;
    return;
  }
  const MHD_ConnectionInfo *info = MHD_get_connection_info(c, MHD_CONNECTION_INFO_CONNECTION_FD);
  if (info == nullptr) return;
  const int fd = info->connect_fd;
  tracked *slot = nullptr;
  for (tracked &t : g.connections) {
    if (!t.used) {
      slot = &t;
      break;
    }
  }
  const double now = page_now_s();
  if (slot != nullptr && live_count() >= g.open_limit) {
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
    for (tracked &t : g.connections) {
      if (live(t) && !t.answering && !has_unread(t.fd) &&
          (idlest == nullptr || t.waiting < idlest->waiting)) {
        idlest = &t;
      }
    }
    if (idlest != nullptr) drop(*idlest);
  }
  if (slot == nullptr || live_count() >= g.open_limit) {
    // Closed at once, not queued: the client knows, and tries again.
    shutdown(fd, SHUT_RDWR);
    g.last_refused = now;
    if (!g.at_limit) {
      g.at_limit = true;
      report("refusing clients of the page: %u connections open, the most it takes", g.open_limit);
    }
    *context = nullptr;
    return;
  }
  *slot = tracked{true, fd, false, false, now + head_timeout_s, now};
  *context = slot;
  setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &send_buffer, sizeof send_buffer);
}

void page_guard_answering(MHD_Connection *c) {
  const std::lock_guard<std::mutex> hold(lock);
  tracked *t = connection_of(c);
  if (t != nullptr) t->answering = true;
}

void page_guard_answered(MHD_Connection *c) {
  const std::lock_guard<std::mutex> hold(lock);
  tracked *t = connection_of(c);
  if (t == nullptr) return;
  t->answering = false;
  t->waiting = page_now_s();
  t->deadline = t->waiting + head_timeout_s;
}

bool page_guard_refuses(MHD_Connection *c, const char *method, const char *path,
                        const char *version, unsigned *status, const char **words) {
  head_size head{strlen(method) + 1 + strlen(path) + 1 + strlen(version) + 2};
  MHD_get_connection_values(c, MHD_HEADER_KIND, count_header, &head);
  if (head.bytes > page_request_limit) {
    *status = MHD_HTTP_REQUEST_HEADER_FIELDS_TOO_LARGE;
    *words = "request head too large\n";
  } else if (!host_is_ours(c, version)) {
    *status = MHD_HTTP_MISDIRECTED_REQUEST;
    *words = "not a name of this station\n";
  } else if (strcmp(method, MHD_HTTP_METHOD_GET) != 0 &&
             strcmp(method, MHD_HTTP_METHOD_HEAD) != 0) {
    // Refused before any body is read: the answer is sent at once and the
    // connection closed after it, so a body trickled in, or never ending,
    // holds no place.
    *status = MHD_HTTP_METHOD_NOT_ALLOWED;
    *words = "only GET and HEAD\n";
  } else if (has_body(c)) {
    *status = MHD_HTTP_CONTENT_TOO_LARGE;
    *words = "no request here has a body\n";
  } else {
    return false;
  }
  return true;
}
