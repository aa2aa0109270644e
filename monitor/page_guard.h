// The page server's guard (page_server.h): which connections it takes and
// keeps, and which requests it answers at all.  libmicrohttpd parses; the
// guard counts and judges:
//   - the connections open, counted here as well as by libmicrohttpd (which
//     notices a closed one only when its thread gets round to it): at most
//     64, fewer where the descriptor limit leaves less room; a newcomer at
//     the limit takes the place of the connection that has waited longest
//     for a head it has not sent (never one being answered, nor one whose
//     head has come unread); one refused is closed at once, not queued;
//   - the watchdog: a connection whose whole head has not come within 5 s
//     of opening, or of its last answer, is closed however it trickles;
//     the limit said when it is reached and when it has eased;
//   - the request: a head of at most 32 KiB, a Host that names this
//     station (its address, "localhost" or a loopback address on a loopback
//     or wildcard address, any of the machine's on a wildcard one, a name
//     added with --allow-host), GET or HEAD, and no body.
#pragma once

#include <microhttpd.h>

#include <cstddef>

#include "monitor/listen_address.h"

// libmicrohttpd's own limit of connections, far above the guard's.
constexpr unsigned page_accepted_limit = 1024;
// The longest request head answered.
constexpr std::size_t page_request_limit = 32 * 1024;

// Takes the names answered at `where` (and `also[0, also_count)`), raises
// the descriptor limit as far as it may, and starts the watchdog.  Returns
// how many connections libmicrohttpd may accept.
unsigned page_guard_start(const listen_address &where, const char *const *also,
                          std::size_t also_count);

// Stops the watchdog, once libmicrohttpd has closed every connection.
void page_guard_stop();

// libmicrohttpd's notice of a connection opened or closed
// (MHD_OPTION_NOTIFY_CONNECTION's): counted, or refused at the limit.
void page_guard_connection(MHD_Connection *c, void **context, MHD_ConnectionNotificationCode what);

// The connection's head is whole: it is being answered, its time to send a
// head no longer counted; and its answer is done: it waits for the next.
void page_guard_answering(MHD_Connection *c);
void page_guard_answered(MHD_Connection *c);

// Whether a request whose head is whole is refused: then its status (431,
// 421, 405, 413) and its words, answered at once.
bool page_guard_refuses(MHD_Connection *c, const char *method, const char *path,
                        const char *version, unsigned *status, const char **words);

// Whether the client at the far end of `fd` has closed or reset it.
bool page_peer_gone(int fd);

// The monotonic clock, in seconds.
double page_now_s();
