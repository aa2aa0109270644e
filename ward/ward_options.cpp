/*
 * Turns ward_view's command line into a filled ward_options, or into the status the program is to
 * end with. ward_parse_options sets the default listen address, then hands each option to
 * take_option, which checks and stores its value. Both give -1 to go on, 0 once help or the
 * version is printed, and 2 from refuse. The bus and ward texts stay pointers into argv, so argv
 * must outlive the options.
 */
#include "ward/ward_options.h"

#include <getopt.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "monitor/bus.h"
#include "monitor/numbers.h"

namespace {

// The defaults and limits here are plain text: a change to ward_view_port or
// ward_options::most_hosts has to be made here by hand too.
const char help[] =
    "Usage: ward_view --bus URL --ward W [OPTION]...\n"
    "Every bed of one ward on one screen: reads the ward's bus (NATS with JetStream,\n"
    "where each station publishes with --bus) and serves its page, read-only.\n"
    "\n"
    "  --bus URL          the ward's NATS servers: nats://HOST:PORT (this machine\n"
    "                     only) or tls://HOST:PORT, comma-separated for a cluster\n"
    "  --ward W           the ward (its stream WARD_W and bucket ward_W)\n"
    "  --bus-credentials FILE  the views' user on the bus: USER:PASSWORD, or a\n"
    "                     NATS .creds file; readable by this user only\n"
    "  --bus-ca FILE      a CA's certificate for tls:// (default: the system's)\n"
    "  --beds B1,B2,...   the ward's beds, in their places on the screen; a bed\n"
    "                     listed and never heard is a technical alarm (others\n"
    "                     are shown as they come, after these)\n"
    "  --silent-after S   a bed whose station has put nothing on the bus for S\n"
    "                     seconds is silent, a technical alarm (default 15; a\n"
    "                     station puts its state at least every 5 s)\n"
    "  --listen [ADDRESS:]PORT  where the page is served (default 127.0.0.1:18090;\n"
    "                     0: any free port); said at the start\n"
    "  --allow-host NAME  a name the page also answers to, besides the address\n"
    "                     (at most 8)\n"
    "  -h, --help         this help\n"
    "  --version          the version\n"
    "\n"
    "Ctrl-C (or SIGTERM) ends it.  See ward_view(1).\n";

// The result is the same for every problem, so that a caller can say what is wrong and end in one
// return statement.
int refuse(const char *problem, const char *value = nullptr) {
  fprintf(stderr, "ward_view: %s%s%s\n", problem, value != nullptr ? ": " : "",
          value != nullptr ? value : "");
  fputs("Try 'ward_view --help' for the options.\n", stderr);
  return 2;
}

// Starts above any character's value, so that no long option's code can be taken for 'h'.
enum option_code {
  opt_bus = 256,
  opt_ward,
  opt_credentials,
  opt_ca,
  opt_beds,
  opt_silent_after,
  opt_listen,
  opt_allow_host,
  opt_version,
};

// With a null third field getopt_long returns the fourth, the code take_option switches on. The
// row of nulls ends the table.
const option long_options[] = {
    {"bus", required_argument, nullptr, opt_bus},
    {"ward", required_argument, nullptr, opt_ward},
    {"bus-credentials", required_argument, nullptr, opt_credentials},
    {"bus-ca", required_argument, nullptr, opt_ca},
    {"beds", required_argument, nullptr, opt_beds},
    {"silent-after", required_argument, nullptr, opt_silent_after},
    {"listen", required_argument, nullptr, opt_listen},
    {"allow-host", required_argument, nullptr, opt_allow_host},
    {"help", no_argument, nullptr, 'h'},
    {"version", no_argument, nullptr, opt_version},
    {nullptr, 0, nullptr, 0},
};

// "b1,b2,b3": each a plain name, none twice.
bool take_beds(const char *text, ward_options &o) {
  // A text as long as the array is refused too: strcpy needs one more byte for the closing zero.
  if (strlen(text) >= sizeof o.bed_text) return false;
  strcpy(o.bed_text, text);
  // A second --beds replaces the first list: its text has just overwritten the one the old
  // pointers led into.
  o.bed_count = 0;
  for (char *at = o.bed_text;;) {
    char *comma = strchr(at, ',');
    if (comma != nullptr) *comma = '\0';
    // Tested before the store, so a 129th name refuses the whole list. "b1," leaves an empty last
    // name, which is judged here like any other.
    if (!bus_name_is_plain(at) || o.bed_count == ward_bed_room) return false;
    for (std::size_t i = 0; i < o.bed_count; ++i) {
      if (strcmp(o.beds[i], at) == 0) return false;
    }
    // Points into o.bed_text itself, cut at its commas: "b1,b2" becomes two strings, at offsets 0
    // and 3. A copied ward_options would still point into the first one's text.
    o.beds[o.bed_count++] = at;
    if (comma == nullptr) return true;
    at = comma + 1;
  }
}

int take_option(int c, ward_options &o) {
  std::string why;
  switch (c) {
    case opt_bus: {
      const char *problem = bus_url_problem(optarg);
      if (problem != nullptr) return refuse(problem, optarg);
      o.bus = optarg;
      return -1;
    }
    case opt_ward:
      if (!bus_name_is_plain(optarg)) {
        return refuse("--ward needs 1 to 32 letters, digits, '-' or '_'", optarg);
      }
      o.ward = optarg;
      return -1;
    case opt_credentials:
    case opt_ca:
      if (optarg[0] == '\0') return refuse("--bus-credentials and --bus-ca need a file");
      (c == opt_ca ? o.ca : o.credentials) = optarg;
      return -1;
    case opt_beds:
      if (!take_beds(optarg, o)) {
        return refuse(
            "--beds needs bed names (1 to 32 letters, digits, '-' or '_'), comma-separated, each "
            "once, at most 128",
            optarg);
      }
      return -1;
    case opt_silent_after:
      // 3600 is handed to parse_seconds; the lower bound is tested here.
      if (!parse_seconds(optarg, 3600, &o.silent_after_s) || o.silent_after_s < 1) {
        return refuse("--silent-after needs seconds from 1 to 3600", optarg);
      }
      return -1;
    case opt_listen:
      if (!listen_address_parse(optarg, &o.listen_at, &why)) {
        return refuse(("--listen: " + why).c_str(), optarg);
      }
      return -1;
    case opt_allow_host:
      // The count is tested before the store: names add up over repeated options, where a repeated
      // --ward keeps the last.
      if (!host_name_is_plain(optarg) || o.allowed_host_count == ward_options::most_hosts) {
        return refuse(
            "--allow-host needs a host name (letters, digits, '-' and '.'), at most 8 of them",
            optarg);
      }
      o.allowed_hosts[o.allowed_host_count++] = optarg;
      return -1;
    case 'h':
      fputs(help, stdout);
      return 0;
    case opt_version:
      printf("ward_view %s\n", STATUS_MONITOR_VERSION);
      return 0;
    default:
      return refuse("unknown option");
  }
}

}  // namespace

int ward_parse_options(int argc, char **argv, ward_options &o) {
  std::string why;
  // Room for any unsigned number: 10 characters of address and colon, at most 10 digits and the
  // closing zero make 21.
  char default_listen[24];
  snprintf(default_listen, sizeof default_listen, "127.0.0.1:%u", ward_view_port);
  listen_address_parse(default_listen, &o.listen_at, &why);
  // Silences getopt's own messages, so that refuse alone words them.
  opterr = 0;
  optind = 1;
  for (;;) {
    const int c = getopt_long(argc, argv, ":h", long_options, nullptr);
    if (c == -1) break;
    // The leading ':' in ":h" makes a missing value come back as ':' rather than '?'. With
    // "--ward" last and bare, optind is already past it, so argv[optind - 1] names it.
    if (c == '?' || c == ':') {
      return refuse(c == ':' ? "an option needs a value" : "unknown option", argv[optind - 1]);
    }
    const int status = take_option(c, o);
    if (status >= 0) return status;
  }
  if (optind < argc) return refuse("nothing is taken after the options", argv[optind]);
  // Asked only after the loop, so that --help and --version work without a bus or ward.
  if (o.bus == nullptr || o.ward == nullptr) return refuse("--bus and --ward are needed");
  return -1;
}
