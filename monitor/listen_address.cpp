#include "monitor/listen_address.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <cstdio>
#include <cstring>

#include "monitor/numbers.h"

bool listen_address_parse(const char *text, listen_address *out, std::string *why) {
  *out = listen_address{};
  char host[64] = "127.0.0.1";
  const char *port_text = text;
  const char *colon = strrchr(text, ':');
  if (colon != nullptr) {
    const std::size_t n = static_cast<std::size_t>(colon - text);
    if (n == 0 || n >= sizeof host) {
      *why = "the address before the port is empty or too long";
      return false;
    }
    memcpy(host, text, n);
    host[n] = '\0';
    port_text = colon + 1;
  }
  unsigned long long number = 0;
  if (!parse_number(port_text, 65535, &number)) {
    *why = "the port must be a whole number from 0 (any free one) to 65535";
    return false;
  }
  out->port = static_cast<unsigned short>(number);
  if (strcmp(host, "localhost") == 0) strcpy(host, "127.0.0.1");
  const std::size_t host_length = strlen(host);
  if (host[0] == '[' && host_length > 2 && host[host_length - 1] == ']') {
    host[host_length - 1] = '\0';
    auto *a6 = reinterpret_cast<sockaddr_in6 *>(&out->address);
    a6->sin6_family = AF_INET6;
    a6->sin6_port = htons(out->port);
    if (inet_pton(AF_INET6, host + 1, &a6->sin6_addr) != 1) {
      *why = "the address must be an IPv4 address, [an IPv6 address] or localhost";
      return false;
    }
    out->length = sizeof *a6;
    out->loopback = IN6_IS_ADDR_LOOPBACK(&a6->sin6_addr);
    out->wildcard = IN6_IS_ADDR_UNSPECIFIED(&a6->sin6_addr);
    char canonical[INET6_ADDRSTRLEN];
    inet_ntop(AF_INET6, &a6->sin6_addr, canonical, sizeof canonical);
    snprintf(out->host, sizeof out->host, "[%s]", canonical);
    return true;
  }
  auto *a4 = reinterpret_cast<sockaddr_in *>(&out->address);
  a4->sin_family = AF_INET;
  a4->sin_port = htons(out->port);
  if (inet_pton(AF_INET, host, &a4->sin_addr) != 1) {
    *why = "the address must be an IPv4 address, [an IPv6 address] or localhost";
    return false;
  }
  out->length = sizeof *a4;
  const auto first = static_cast<unsigned char>(ntohl(a4->sin_addr.s_addr) >> 24);
  out->loopback = first == 127;
  out->wildcard = a4->sin_addr.s_addr == htonl(INADDR_ANY);
  inet_ntop(AF_INET, &a4->sin_addr, out->host, sizeof out->host);
  return true;
}

bool host_name_is_plain(const char *text) {
  const std::size_t n = strlen(text);
  if (n == 0 || n > 253) return false;
  for (const char *p = text; *p != '\0'; ++p) {
    const char c = *p;
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
          c == '.')) {
      return false;
    }
  }
  return true;
}
