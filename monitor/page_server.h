// The watch served over HTTP (--listen): a live page for a browser, and what
// it is made of, read-only.
//
//   /            the page: the readings, the picture, the plots, the banners
//   /page.js (and the modules it imports: /series.js, /words.js,
//                /model.js, /view.js, /plots.js), /page.css,
//                /dygraph.min.js, /dygraph.min.css   its assets, served from
//                the program itself (no network assumed)
//   /events      every record as a Server-Sent Event: the --json object with
//                an id (a frame's also with its picture's bytes, while kept);
//                a client that comes back with Last-Event-ID gets what it
//                missed, a new one the watch so far (page_history.h)
//   /state       the state of the watch now, one JSON object
//   /metrics     the watch as Prometheus metrics (metrics.h); none for a
//                review (--review), which watches no unit
//   /export.csv  with a store: the frames kept (?what=events: the events
//                and alarms), ?from= and ?to= (UTC) for a span (store.h)
//   /summary.json  with a store: the summary of a span, ?from= and ?to=
//
// HTTP is libmicrohttpd's, one thread serving every client: a stream with
// nothing to send is suspended until a record comes, and what reads the
// store (an export, a summary) runs on a thread of its own while its
// connection waits, so that a client that is slow, stuck or one of many
// holds up neither the read loop nor another client.  GET and HEAD only (405 otherwise), these
// routes only (404 otherwise), no body (413 for a request that says it
// brings one): refused as soon as the head is whole, the body never read,
// the connection closed after the answer.  No path from a request reaches
// the file system, and nothing a request says reaches the line.  Every
// answer owns its body (copied, or the program's own assets); an export
// is streamed from the store a batch at a time (store.h), on a thread that
// yields to the read loop's.
//
// The routes are a table (page_server.cpp); which connections are taken
// and which heads are answered at all is the guard's (page_guard.h).
//
// Only the station's own names are answered: a request whose Host is not
// the address served, "localhost" or a loopback address on a loopback or
// wildcard address, any address of the machine on a wildcard one, or a name
// added with --allow-host gets 421 and no watch data.  A web page the
// person's browser visits could otherwise have its own name resolve to this
// address (DNS rebinding) and read the watch as its own.  The port after the
// name is not judged, so that a forwarded port (ssh -L) still works.
//
// Bounds, none of which a client can stretch:
//   - a request head (its line and headers) of at most 32 KiB is answered;
//     a longer one gets 431 (and one past about 64 KiB may be closed
//     unanswered);
//   - a connection that has not sent a whole request head within 5 s of
//     opening, or of its last answer, is closed, whatever it trickles;
//   - at most 64 connections are open (fewer where the descriptor limit
//     leaves less room, said once when it binds); when all are taken, the
//     next takes the place of the one that has waited longest for a head,
//     and is closed at once only when every place is being answered (said
//     once, and once when no client has been refused for 10 s); a
//     connection closed or reset by its client frees its place within a
//     quarter of a second;
//   - at most 64 KiB wait in the system for a client that does not read,
//     and a client that has taken nothing for 20 s is dropped;
//   - an open stream that has nothing to say says a comment every 5 s.
// Assets, /state and /metrics keep the connection open for the next
// request (a page's or a scraper's), /events answers for as long as it
// lasts.  libmicrohttpd's own complaints go through report.h, at most one
// line every 10 s.
#pragma once

#include <microhttpd.h>

#include <cstddef>
#include <functional>
#include <string>

#include "monitor/listen_address.h"
#include "monitor/page_assets.h"

// Starts serving the watch at `where`, answering also to the host names in
// `also[0, also_count)`; false, with why, when the address cannot be
// listened on.
bool page_server_start(const listen_address &where, const char *const *also, std::size_t also_count,
                       std::string *why);

// --- another site on the same server --------------------------------------------------
//
// The ward's view is served by this same server, with its guard and its
// bounds: a site is its routes, its files and its one stream.

// What a request keeps between the handler's calls (a job on a thread).
struct page_request;

struct page_route {
  const char *path;
  MHD_Result (*answer)(MHD_Connection *c, const char *method, page_request *request);
};

// The stream every /events client reads, as page_history.h gives the
// watch's: the next message after `*after` (its length; 0: none yet; -1:
// ended and given whole), a wait for news, the newest number, where a
// client's Last-Event-ID resumes (0: from the start), and its end.
struct page_stream_source {
  long (*next)(unsigned long long *after, char *out, std::size_t room);
  int (*wait)(unsigned long long *seen, int wait_ms);
  unsigned long long (*newest)(bool *ended);
  unsigned long long (*resume)(const char *last_event_id);
  void (*end)();
};

struct page_site {
  const page_route *routes;
  std::size_t route_count;
  const page_asset *(*asset_at)(const char *path);
  page_stream_source stream;
};

bool page_server_start_site(const page_site &site, const listen_address &where,
                            const char *const *also, std::size_t also_count, std::string *why);

// A route's answers: a text or a body, copied into the answer; the stream;
// a body made by `make` on a thread of its own, behind the line's in
// priority, while the connection waits (false: its text is the 400's).
MHD_Result page_text(MHD_Connection *c, unsigned status, const char *body);
MHD_Result page_copied(MHD_Connection *c, const std::string &body, const char *type,
                       unsigned status = MHD_HTTP_OK);
MHD_Result page_stream_answer(MHD_Connection *c, const char *method);
MHD_Result page_made_answer(MHD_Connection *c, page_request *request,
                            const std::function<bool(std::string *)> &make, const char *type);

// The address served, as "http://HOST:PORT/" (the port the system gave for
// port 0), once started.
const char *page_server_url();

// Ends the streams (each client first gets every record) and the server.
void page_server_stop();
