// The monitor's command line: what the person asks of a watch.
#pragma once

#include <termios.h>

#include <cstddef>

#include "monitor/alarms.h"
#include "monitor/listen_address.h"
#include "monitor/watch.h"

struct options {
  bool json = false;
  unsigned long long count = 0;  // 0: no limit; the same range on every build
  unsigned char send[256] = {};
  std::size_t send_len = 0;
  int line = -1;  // from --fd
  const char *path = nullptr;
  speed_t baud = 0;  // 0: as the device has it
  double gap_s = 5.0;
  double period_s = unit_period_s;
  bool reconnect = false;
  const char *listen = nullptr;   // --listen as given (null: no page served)
  listen_address listen_at = {};  // and what it says
  static constexpr std::size_t most_hosts = 8;
  const char *allowed_hosts[most_hosts] = {};  // --allow-host: more names the page answers to
  std::size_t allowed_host_count = 0;
  const char *name = nullptr;                  // --name: the unit's name (null: from the device)
  alarm_limit limits[reading_count] = {};      // --limit, by reading
  reading_units units = {};                    // --unit, by reading (null: none given)
  double escalate_s = 60.0;                    // --escalate
  const char *store = nullptr;                 // --store: the database the watch is kept in
  double keep_hours = 72;                      // --keep
  const char *review = nullptr;                // --review: a store read, no line
  const char *export_what = nullptr;           // --export-csv frames|events
  const char *from = nullptr, *to = nullptr;   // --from, --to: a span, UTC
  const char *bus = nullptr;                   // --bus: the ward's NATS servers
  const char *ward = nullptr, *bed = nullptr;  // --ward, --bed: where on the bus
  const char *bus_credentials = nullptr;       // --bus-credentials: a file
  const char *bus_ca = nullptr;                // --bus-ca: a CA's certificate for tls://
  double bus_keep_hours = 72;                  // --bus-keep
  int bus_replicas = 1;                        // --bus-replicas
};

// A usage error on standard error: `problem` (and its `value`), one line,
// and where the options are told; returns 2, the status of a usage error.
int usage(const char *problem, const char *value = nullptr);

// Fills `o` from the command line.  Returns -1 to go on, or the status to end
// with at once (usage, help, version).
int parse_options(int argc, char **argv, options &o);
