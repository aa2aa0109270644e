#include "monitor/page_server.h"

#include <arpa/inet.h>
#include <errno.h>
#include <microhttpd.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <time.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "monitor/metrics.h"
#include "monitor/numbers.h"
#include "monitor/page_assets.h"
#include "monitor/page_history.h"

namespace {

constexpr unsigned connection_limit = 64;
// libmicrohttpd's own limit, and each connection thread's stack.
constexpr unsigned accepted_limit = 1024;
constexpr std::size_t thread_stack = 256 * 1024;
constexpr unsigned idle_timeout_s = 20;
constexpr std::size_t request_limit = 32 * 1024;
// What the system holds for one client that does not read: past it, the
// client's sends stall, and the idle time-out drops it.
constexpr int send_buffer = 64 * 1024;
constexpr int quiet_comment_ms = 5000;

sockaddr_storage address{};
socklen_t address_length = 0;
char url[96];
MHD_Daemon *daemon_running = nullptr;

struct route {
  const char *path;
  const page_asset *asset;
};

// One open stream: the last record its client has.
struct stream {
  unsigned long long after;
  bool greeted;
};

ssize_t next_event(void *cls, uint64_t /*pos*/, char *buf, size_t max) {
  auto *s = static_cast<stream *>(cls);
  if (!s->greeted) {
    // Reconnect soon after a cut; a comment first, so that the client
    // knows the stream is open before the first record.
    s->greeted = true;
    const char hello[] = "retry: 1000\n: status_monitor\n\n";
    if (max < sizeof hello - 1) return 0;
    memcpy(buf, hello, sizeof hello - 1);
    return sizeof hello - 1;
  }
  if (max < 4096) return 0;
  const long n = page_history_next(&s->after, buf, max, quiet_comment_ms);
  if (n < 0) return MHD_CONTENT_READER_END_OF_STREAM;
  if (n > 0) return n;
  memcpy(buf, ":\n\n", 3);
  return 3;
}

void stream_ended(void *cls) { delete static_cast<stream *>(cls); }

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

MHD_Result text(MHD_Connection *c, unsigned status, const char *body) {
  MHD_Response *r = MHD_create_response_from_buffer(strlen(body), const_cast<char *>(body),
                                                    MHD_RESPMEM_PERSISTENT);
  if (r != nullptr && status == MHD_HTTP_METHOD_NOT_ALLOWED) {
    MHD_add_response_header(r, MHD_HTTP_HEADER_ALLOW, "GET, HEAD");
  }
  return answer(c, status, r, "text/plain; charset=utf-8");
}

MHD_Result events(MHD_Connection *c) {
  auto *s = new stream{0, false};
  const char *last = MHD_lookup_connection_value(c, MHD_HEADER_KIND, "Last-Event-ID");
  if (last != nullptr) s->after = strtoull(last, nullptr, 10);
  MHD_Response *r =
      MHD_create_response_from_callback(MHD_SIZE_UNKNOWN, 64 * 1024, next_event, s, stream_ended);
  if (r == nullptr) {
    delete s;
    return MHD_NO;
  }
  return answer(c, MHD_HTTP_OK, r, "text/event-stream");
}

MHD_Result state(MHD_Connection *c) {
  char body[4096];
  const std::size_t n = page_history_state(body, sizeof body);
  MHD_Response *r = MHD_create_response_from_buffer(n, body, MHD_RESPMEM_MUST_COPY);
  return answer(c, MHD_HTTP_OK, r, "application/json");
}

MHD_Result metrics(MHD_Connection *c) {
  char body[8192];
  const std::size_t n = metrics_text(page_history_snapshot(), body, sizeof body);
  MHD_Response *r = MHD_create_response_from_buffer(n, body, MHD_RESPMEM_MUST_COPY);
  return answer(c, MHD_HTTP_OK, r, "text/plain; version=0.0.4; charset=utf-8");
}

MHD_Result handle(void * /*cls*/, MHD_Connection *c, const char *path, const char *method,
                  const char * /*version*/, const char * /*upload*/, size_t *upload_size,
                  void ** /*per_request*/) {
  // A body is never read: it is no part of any request here.
  *upload_size = 0;
  if (strcmp(method, MHD_HTTP_METHOD_GET) != 0 && strcmp(method, MHD_HTTP_METHOD_HEAD) != 0) {
    return text(c, MHD_HTTP_METHOD_NOT_ALLOWED, "only GET and HEAD\n");
  }
  if (strcmp(path, "/events") == 0) return events(c);
  if (strcmp(path, "/state") == 0) return state(c);
  if (strcmp(path, "/metrics") == 0) return metrics(c);
  const page_asset *asset = page_asset_at(path);
  if (asset == nullptr) return text(c, MHD_HTTP_NOT_FOUND, "no such page\n");
  MHD_Response *r = MHD_create_response_from_buffer(
      asset->size, const_cast<unsigned char *>(asset->bytes), MHD_RESPMEM_PERSISTENT);
  return answer(c, MHD_HTTP_OK, r, asset->type);
}

// Connections open now.  At its own limit libmicrohttpd stops accepting, and
// the next clients would wait in the listen queue; so its limit is set far
// above this one, and a connection past this one is shut down as soon as it
// is accepted: refused at once.
std::atomic<unsigned> open_connections{0};

void connection_changed(void * /*cls*/, MHD_Connection *c, void ** /*context*/,
                        MHD_ConnectionNotificationCode what) {
  if (what == MHD_CONNECTION_NOTIFY_CLOSED) {
    --open_connections;
    return;
  }
  const MHD_ConnectionInfo *info = MHD_get_connection_info(c, MHD_CONNECTION_INFO_CONNECTION_FD);
  const bool refused = ++open_connections > connection_limit;
  if (info == nullptr) return;
  if (refused) {
    shutdown(info->connect_fd, SHUT_RDWR);
    return;
  }
  setsockopt(info->connect_fd, SOL_SOCKET, SO_SNDBUF, &send_buffer, sizeof send_buffer);
}

}  // namespace

bool page_server_address(const char *text) {
  char host[64] = "127.0.0.1";
  const char *port_text = text;
  const char *colon = strrchr(text, ':');
  if (colon != nullptr) {
    const std::size_t n = static_cast<std::size_t>(colon - text);
    if (n == 0 || n >= sizeof host) return false;
    memcpy(host, text, n);
    host[n] = '\0';
    port_text = colon + 1;
  }
  unsigned long long number = 0;
  if (!parse_number(port_text, 65535, &number)) return false;
  const auto port = static_cast<unsigned short>(number);
  const std::size_t host_length = strlen(host);
  if (host[0] == '[' && host_length > 2 && host[host_length - 1] == ']') {
    host[host_length - 1] = '\0';
    auto *a6 = reinterpret_cast<sockaddr_in6 *>(&address);
    a6->sin6_family = AF_INET6;
    a6->sin6_port = htons(port);
    if (inet_pton(AF_INET6, host + 1, &a6->sin6_addr) != 1) return false;
    address_length = sizeof *a6;
    return true;
  }
  auto *a4 = reinterpret_cast<sockaddr_in *>(&address);
  a4->sin_family = AF_INET;
  a4->sin_port = htons(port);
  if (inet_pton(AF_INET, host, &a4->sin_addr) != 1) return false;
  address_length = sizeof *a4;
  return true;
}

bool page_server_start() {
  unsigned flags = MHD_USE_THREAD_PER_CONNECTION | MHD_USE_INTERNAL_POLLING_THREAD | MHD_USE_POLL |
                   MHD_USE_ERROR_LOG;
  if (address.ss_family == AF_INET6) flags |= MHD_USE_IPv6;
  const auto port =
      ntohs(address.ss_family == AF_INET6 ? reinterpret_cast<sockaddr_in6 *>(&address)->sin6_port
                                          : reinterpret_cast<sockaddr_in *>(&address)->sin_port);
  daemon_running = MHD_start_daemon(
      flags, port, nullptr, nullptr, handle, nullptr, MHD_OPTION_SOCK_ADDR,
      reinterpret_cast<sockaddr *>(&address), MHD_OPTION_CONNECTION_LIMIT, accepted_limit,
      MHD_OPTION_CONNECTION_TIMEOUT, idle_timeout_s, MHD_OPTION_CONNECTION_MEMORY_LIMIT,
      request_limit, MHD_OPTION_NOTIFY_CONNECTION, connection_changed, nullptr,
      MHD_OPTION_THREAD_STACK_SIZE, thread_stack, MHD_OPTION_END);
  if (daemon_running == nullptr) {
    if (errno == 0) errno = EINVAL;
    return false;
  }
  // Port 0 asks the system for a free one: say which it gave.
  const MHD_DaemonInfo *bound = MHD_get_daemon_info(daemon_running, MHD_DAEMON_INFO_BIND_PORT);
  char host[64];
  if (address.ss_family == AF_INET6) {
    char text[INET6_ADDRSTRLEN];
    inet_ntop(AF_INET6, &reinterpret_cast<sockaddr_in6 *>(&address)->sin6_addr, text, sizeof text);
    snprintf(host, sizeof host, "[%s]", text);
  } else {
    inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in *>(&address)->sin_addr, host, sizeof host);
  }
  snprintf(url, sizeof url, "http://%s:%u/", host, bound != nullptr ? bound->port : port);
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
  MHD_stop_daemon(daemon_running);
  daemon_running = nullptr;
}
