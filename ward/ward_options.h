// The ward view's command line: which ward, on which bus, served where.
#pragma once

#include <cstddef>

#include "monitor/listen_address.h"
#include "ward/ward_board.h"

struct ward_options {
  const char *bus = nullptr;          // --bus: the ward's NATS servers
  const char *ward = nullptr;         // --ward
  const char *credentials = nullptr;  // --bus-credentials: the views' user
  const char *ca = nullptr;           // --bus-ca
  // --beds: the ward's beds in their places on the screen (a comma list).
  char bed_text[ward_bed_room * 33] = "";
  const char *beds[ward_bed_room] = {};
  std::size_t bed_count = 0;
  double silent_after_s = 15;  // --silent-after
  listen_address listen_at = {};
  static constexpr std::size_t most_hosts = 8;
  const char *allowed_hosts[most_hosts] = {};  // --allow-host
  std::size_t allowed_host_count = 0;
};

// The port a view listens on unless told: beside the stations' (18020 up).
constexpr unsigned short ward_view_port = 18090;

// Fills `o` from the command line.  Returns -1 to go on, or the status to
// end with at once (2 for a usage error, said on standard error; 0 for
// --help and --version).
int ward_parse_options(int argc, char **argv, ward_options &o);
