// Where the watch is served (--listen [ADDRESS:]PORT), as a plain value: the
// command line parses it, the page server is handed it.
//
// ADDRESS is an IPv4 address, a bracketed IPv6 one or "localhost" (the IPv4
// loopback address); without it, the loopback address.  PORT 0 asks the
// system for any free port.
#pragma once

#include <sys/socket.h>

#include <string>

struct listen_address {
  sockaddr_storage address;
  socklen_t length;
  bool loopback;        // 127.0.0.0/8 or ::1
  bool wildcard;        // 0.0.0.0 or ::, every address of the machine
  char host[64];        // the address as a Host header names it: "127.0.0.1", "[::1]"
  unsigned short port;  // as given (0: any)
};

// Parses "[ADDRESS:]PORT" into *out.  False, with `why` (a phrase for a
// person), when it is no such thing.
bool listen_address_parse(const char *text, listen_address *out, std::string *why);

// A host name as a browser sends it in Host (--allow-host): letters,
// digits, '-' and '.', 1 to 253 of them.
bool host_name_is_plain(const char *text);
