// The monitor's command line: what the person asks of a watch.
#pragma once

#include <termios.h>

#include <cstddef>

#include "monitor/alarms.h"

struct options {
  bool json = false;
  unsigned long long count = 0;  // 0: no limit; the same range on every build
  unsigned char send[256] = {};
  std::size_t send_len = 0;
  int line = -1;  // from --fd
  const char *path = nullptr;
  speed_t baud = 0;  // 0: as the device has it
  double gap_s = 5.0;
  double period_s = 20.0;
  bool reconnect = false;
  const char *listen = nullptr;             // --listen as given; the address is page_server.h's
  const char *name = nullptr;               // --name: the unit's name (null: from the device)
  alarm_limit limits[alarm_readings] = {};  // --limit, by reading
  double escalate_s = 60.0;                 // --escalate
};

// The usage text on standard error, after `problem` (and its `value`) when
// given; returns 2, the status of a usage error.
int usage(const char *problem, const char *value = nullptr);

// Fills `o` from the command line.  Returns -1 to go on, or the status to end
// with at once (usage, help, version).
int parse_options(int argc, char **argv, options &o);
