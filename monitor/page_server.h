// The watch served over HTTP (--listen): a live page for a browser, and what
// it is made of, read-only.
//
//   /            the page: the readings, the picture, the plots, the banners
//   /page.js, /page.css, /dygraph.min.js, /dygraph.min.css   its assets,
//                served from the program itself (no network assumed)
//   /events      every record as a Server-Sent Event: the --json object with
//                an id (a frame's also with its picture's bytes, while kept);
//                a client that comes back with Last-Event-ID gets what it
//                missed, a new one the watch so far (page_history.h)
//   /state       the state of the watch now, one JSON object
//   /metrics     the watch as Prometheus metrics (metrics.h)
//
// HTTP is libmicrohttpd's, a thread for each connection: a client that is
// slow, stuck or one of many waits on its own thread, never on the read
// loop's or another client's.  GET and HEAD only (405 otherwise), these
// routes only (404 otherwise); no path from a request reaches the file
// system, and nothing a request says reaches the line.  A request is at
// most 32 KiB, at most 64 connections are open (the next is closed at once),
// at most 64 KiB wait in the system for a client that does not read, and a
// client that has taken nothing for 20 s is dropped; an open stream that has
// nothing to say says a comment every 5 s.
#pragma once

// Parses "[ADDRESS:]PORT" (ADDRESS an IPv4 address or a bracketed IPv6 one;
// without it, the loopback address; PORT 0: any free port).  False when it
// is no such thing.
bool page_server_address(const char *text);

// Starts serving; false (with errno, or EINVAL) when the address cannot be
// listened on.
bool page_server_start();

// The address served, as "http://HOST:PORT/" (the port the system gave for
// port 0), once started.
const char *page_server_url();

// Ends the streams (each client first gets every record) and the server.
void page_server_stop();
