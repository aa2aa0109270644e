// The bus in a build without libnats (a cross build for the tests'
// emulated runs): --bus is refused with the reason, and nothing else here
// is ever reached.
#include <cstring>

#include "monitor/bus.h"

bool bus_name_is_plain(const char *name) {
  const std::size_t n = strlen(name);
  return n >= 1 && n <= 32;
}

const char *bus_url_problem(const char *) {
  return "--bus: this status_monitor was built without libnats, and has no bus";
}

bool bus_start(const bus_settings &, const bus_watch &, std::string *why) {
  *why = "this status_monitor was built without libnats, and has no bus";
  return false;
}

void bus_add(unsigned long long, const char *, std::size_t) {}

void bus_flush() {}

void bus_stop(double) {}

bus_figures bus_figures_now() { return {}; }
