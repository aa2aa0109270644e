#include "monitor/options.h"

#include <fcntl.h>
#include <getopt.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "monitor/bus.h"
#include "monitor/listen_address.h"
#include "monitor/numbers.h"
#include "monitor/readings.h"
#include "monitor/serial_terminal.h"
#include "monitor/text.h"

#ifndef STATUS_MONITOR_VERSION
#define STATUS_MONITOR_VERSION "unknown"
#endif

namespace {

const char usage_text[] =
    "usage: status_monitor [OPTION]... [--fd N | DEVICE | FILE | -]\n"
    "  reads 1028-byte status frames and prints one line per frame\n"
    "  DEVICE           a serial device: raw while read, its settings given back\n"
    "  FILE, -          a file, or standard input (the default)\n"
    "  --fd N           an already open line, descriptor N (raw while read, if a terminal)\n"
    "  -b, --baud N     the device's speed: 1200 2400 4800 9600 19200 38400 57600 115200\n"
    "                   230400 460800 921600 (terminals only)\n"
    "  --gap SECONDS    the silence after which bytes that are not a whole frame are\n"
    "                   dropped (default a quarter of the period, at most 5; shorter\n"
    "                   than the period)\n"
    "  --period SECONDS the unit's cycle (default 20): a frame is reported overdue once\n"
    "                   none has come for a period and a half\n"
    "  --reconnect      when the device hangs up, wait for it to come back and go on\n"
    "                   (a device path only)\n"
    "  --json           one JSON object per frame instead of a line\n"
    "  --listen [ADDRESS:]PORT  also serve the watch as a live page and as Prometheus\n"
    "                   metrics over HTTP, on the loopback address unless ADDRESS is\n"
    "                   given (read-only); ADDRESS may be localhost\n"
    "  --allow-host NAME  a name the page also answers to, besides the address\n"
    "                   and localhost (repeatable, at most 8)\n"
    "  --name NAME      the unit's name, on the page, in the metrics and the summary\n"
    "                   (default: the device's file name)\n"
    "  --limit READING=LOW:HIGH[,priority=high|medium|low][,delay=SECONDS][,hysteresis=N]\n"
    "                   an alarm when READING (heart_rate, temperature, battery,\n"
    "                   respiration_rate) is below LOW or above HIGH (either may be left\n"
    "                   out) for the delay (default half a period); it ends once the\n"
    "                   reading is back inside by N (default 1); priority medium unless set\n"
    "  --unit READING=UNIT  the reading's unit where it is known (°C, /min, V): on\n"
    "                   the alarm lines, the page and the metrics' help (none by default)\n"
    "  --escalate SECONDS  a silence this long past due raises its alarm to high\n"
    "                   (default 60)\n"
    "  --store PATH     keep every frame and event in the SQLite database PATH\n"
    "                   (made if absent); --keep HOURS of it (default 72)\n"
    "  --review PATH --export-csv frames|events [--from UTC] [--to UTC]\n"
    "                   a stored watch as CSV on standard output, read-only\n"
    "  --review PATH --listen [HOST:]PORT\n"
    "                   a stored watch on its page, with its plots, events, alarms and\n"
    "                   the summary of any span, read-only, no line touched\n"
    "  --bus URL --ward NAME --bed NAME\n"
    "                   also publish every record to the ward's NATS JetStream bus\n"
    "                   (nats://HOST:PORT on this machine, tls://HOST:PORT elsewhere;\n"
    "                   comma-separated for a cluster) as ward.NAME.bed.NAME.record\n"
    "  --bus-credentials FILE  the station's user on the bus: USER:PASSWORD, or a\n"
    "                   NATS .creds file;  --bus-ca FILE  the CA of a tls:// bus\n"
    "  --bus-keep HOURS, --bus-replicas N  the ward's stream, when this station makes\n"
    "                   it (default 72 hours, 1 copy)\n"
    "  --count N        stop after N frames\n"
    "  --send BYTES     write one command byte to the line after each frame, in order\n"
    "                   (a device or --fd only; C escapes: \\xNN, \\n, \\r, \\t, \\\\)\n"
    "  -h, --help       this text;  --version  the version\n"
    "exit status: 0 all whole frames, 1 bytes dropped or left over, a read or a\n"
    "write failed, 2 usage; ended by a signal, that signal\n";

constexpr double default_gap_s = 5.0;
constexpr double longest_gap_s = 3600.0;

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Turns C escapes into bytes; returns the count, or -1 on a bad escape or
// more than `room` bytes.
long unescape(const char *text, unsigned char *out, std::size_t room) {
  std::size_t n = 0;
  for (const char *p = text; *p != '\0'; ++p) {
    if (n == room) return -1;
    if (*p != '\\') {
      out[n++] = static_cast<unsigned char>(*p);
      continue;
    }
    ++p;
    switch (*p) {
      case 'n':
        out[n++] = '\n';
        break;
      case 'r':
        out[n++] = '\r';
        break;
      case 't':
        out[n++] = '\t';
        break;
      case '\\':
        out[n++] = '\\';
        break;
      case 'x': {
        const int high = hex_digit(p[1]);
        const int low = high < 0 ? -1 : hex_digit(p[2]);
        if (low < 0) return -1;
        out[n++] = static_cast<unsigned char>(high * 16 + low);
        p += 2;
        break;
      }
      default:
        return -1;
    }
  }
  return static_cast<long>(n);
}

// The option getopt has just refused, as the person wrote it.  A short one
// may sit inside a cluster (-xh), where argv[optind - 1] is not it.
const char *option_at_fault(char **argv) {
  static char short_option[3] = "-?";
  if (optopt > 0 && optopt < 256) {
    short_option[1] = static_cast<char>(optopt);
    return short_option;
  }
  return argv[optind - 1];
}

}  // namespace

int usage(const char *problem, const char *value) {
  if (problem != nullptr) {
    fprintf(stderr, "status_monitor: %s%s%s\n", problem, value != nullptr ? ": " : "",
            value != nullptr ? value : "");
  }
  fputs("Try 'status_monitor --help' for the options.\n", stderr);
  return 2;
}

namespace {

enum option_code {
  opt_json = 256,
  opt_count,
  opt_send,
  opt_fd,
  opt_gap,
  opt_period,
  opt_reconnect,
  opt_listen,
  opt_name,
  opt_limit,
  opt_escalate,
  opt_allow_host,
  opt_unit,
  opt_store,
  opt_keep,
  opt_review,
  opt_export,
  opt_from,
  opt_to,
  opt_bus,
  opt_ward,
  opt_bed,
  opt_bus_credentials,
  opt_bus_ca,
  opt_bus_keep,
  opt_bus_replicas,
  opt_version
};

const option long_options[] = {
    {"json", no_argument, nullptr, opt_json},
    {"count", required_argument, nullptr, opt_count},
    {"send", required_argument, nullptr, opt_send},
    {"fd", required_argument, nullptr, opt_fd},
    {"gap", required_argument, nullptr, opt_gap},
    {"period", required_argument, nullptr, opt_period},
    {"reconnect", no_argument, nullptr, opt_reconnect},
    {"listen", required_argument, nullptr, opt_listen},
    {"name", required_argument, nullptr, opt_name},
    {"limit", required_argument, nullptr, opt_limit},
    {"escalate", required_argument, nullptr, opt_escalate},
    {"allow-host", required_argument, nullptr, opt_allow_host},
    {"unit", required_argument, nullptr, opt_unit},
    {"store", required_argument, nullptr, opt_store},
    {"keep", required_argument, nullptr, opt_keep},
    {"review", required_argument, nullptr, opt_review},
    {"export-csv", required_argument, nullptr, opt_export},
    {"from", required_argument, nullptr, opt_from},
    {"to", required_argument, nullptr, opt_to},
    {"bus", required_argument, nullptr, opt_bus},
    {"ward", required_argument, nullptr, opt_ward},
    {"bed", required_argument, nullptr, opt_bed},
    {"bus-credentials", required_argument, nullptr, opt_bus_credentials},
    {"bus-ca", required_argument, nullptr, opt_bus_ca},
    {"bus-keep", required_argument, nullptr, opt_bus_keep},
    {"bus-replicas", required_argument, nullptr, opt_bus_replicas},
    {"version", no_argument, nullptr, opt_version},
    {"baud", required_argument, nullptr, 'b'},
    {"help", no_argument, nullptr, 'h'},
    {nullptr, 0, nullptr, 0},
};

// What the parse keeps between options: which were given (a setting given
// twice is refused), and whether the gap was.
struct parse_state {
  bool given[opt_version + 1];
  bool gap_given;
};

// One option taken into `o`: -1 to go on, or the status to end with at once
// (usage, help, version).
int take_option(int c, char **argv, options &o, parse_state &p) {
  unsigned long long number = 0;
  switch (c) {
    case opt_json:
      o.json = true;
      break;
    case opt_count:
      if (!parse_number(optarg, ~0ull, &number) || number == 0) {
        return usage("--count needs a whole number above 0", optarg);
      }
      o.count = number;
      break;
    case opt_send: {
      const long n = unescape(optarg, o.send, sizeof o.send);
      if (n < 0) return usage("--send: bad escape or more than 256 bytes", optarg);
      o.send_len = static_cast<std::size_t>(n);
      break;
    }
    case opt_fd:
      if (!parse_number(optarg, 1u << 20, &number) ||
          fcntl(static_cast<int>(number), F_GETFD) < 0) {
        return usage("--fd needs an open descriptor", optarg);
      }
      // A pipe's write end, say: a read there would wait for ever.
      if ((fcntl(static_cast<int>(number), F_GETFL) & O_ACCMODE) == O_WRONLY) {
        return usage("--fd needs a descriptor open for reading", optarg);
      }
      o.line = static_cast<int>(number);
      break;
    case opt_gap:
      if (!parse_seconds(optarg, longest_gap_s, &o.gap_s)) {
        return usage("--gap needs seconds above 0, at most 3600", optarg);
      }
      p.gap_given = true;
      break;
    case opt_period:
      if (!parse_seconds(optarg, longest_period_s, &o.period_s)) {
        return usage("--period needs seconds above 0, at most 86400", optarg);
      }
      break;
    case opt_reconnect:
      o.reconnect = true;
      break;
    case opt_listen: {
      std::string why;
      if (!listen_address_parse(optarg, &o.listen_at, &why)) {
        return usage(("--listen needs [ADDRESS:]PORT, and " + why).c_str(), optarg);
      }
      o.listen = optarg;
      break;
    }
    case opt_unit: {
      const char *equals = strchr(optarg, '=');
      const std::size_t which = equals != nullptr
                                    ? reading_of(optarg, static_cast<std::size_t>(equals - optarg))
                                    : reading_count;
      if (which == reading_count) {
        char problem[160];
        snprintf(problem, sizeof problem, "--unit needs READING=UNIT, READING one of %s",
                 readings_listed());
        return usage(problem, optarg);
      }
      const char *unit = equals + 1;
      if (!text_is_plain(unit, 16)) {
        return usage("--unit needs a unit of 1 to 16 printable characters, in UTF-8", optarg);
      }
      if (o.units[which] != nullptr) {
        return usage("--unit gives that reading's unit twice", optarg);
      }
      o.units[which] = unit;
      break;
    }
    case opt_store:
      if (optarg[0] == '\0') return usage("--store needs the path of its database", optarg);
      o.store = optarg;
      break;
    case opt_keep:
    case opt_bus_keep:
      // What the store keeps, and what the ward's stream keeps.
      if (!parse_seconds(optarg, 24 * 366, c == opt_keep ? &o.keep_hours : &o.bus_keep_hours)) {
        return usage(c == opt_keep ? "--keep needs hours above 0, at most a year (8784)"
                                   : "--bus-keep needs hours above 0, at most a year (8784)",
                     optarg);
      }
      break;
    case opt_review:
      if (optarg[0] == '\0') return usage("--review needs the path of a store", optarg);
      o.review = optarg;
      break;
    case opt_export:
      if (strcmp(optarg, "frames") != 0 && strcmp(optarg, "events") != 0) {
        return usage("--export-csv needs frames or events", optarg);
      }
      o.export_what = optarg;
      break;
    case opt_from:
    case opt_to: {
      long long ms = 0;
      if (!parse_utc_ms(optarg, &ms)) {
        return usage(c == opt_from ? "--from needs an ISO 8601 time with its zone, such as "
                                     "2026-12-17T03:00:00Z"
                                   : "--to needs an ISO 8601 time with its zone, such as "
                                     "2026-12-17T03:00:00Z",
                     optarg);
      }
      (c == opt_from ? o.from : o.to) = optarg;
      break;
    }
    case opt_allow_host:
      if (!host_name_is_plain(optarg) || o.allowed_host_count == options::most_hosts) {
        return usage(
            "--allow-host needs a host name (letters, digits, '-' and '.'), at most 8 of "
            "them",
            optarg);
      }
      o.allowed_hosts[o.allowed_host_count++] = optarg;
      break;
    case opt_name:
      if (!text_is_plain(optarg, 64)) {
        return usage("--name needs 1 to 64 printable characters, in UTF-8", optarg);
      }
      o.name = optarg;
      break;
    case opt_limit: {
      std::string why;
      if (!alarm_limit_parse(optarg, o.limits, &why)) return usage(why.c_str(), optarg);
      break;
    }
    case opt_escalate:
      if (!parse_seconds(optarg, longest_period_s, &o.escalate_s)) {
        return usage("--escalate needs seconds above 0, at most 86400", optarg);
      }
      break;
    case opt_bus: {
      const char *problem = bus_url_problem(optarg);
      // A password in it is never echoed.
      if (problem != nullptr) return usage(problem, strchr(optarg, '@') ? nullptr : optarg);
      o.bus = optarg;
      break;
    }
    case opt_ward:
    case opt_bed:
      if (!bus_name_is_plain(optarg)) {
        return usage(c == opt_ward ? "--ward needs 1 to 32 letters, digits, '-' or '_'"
                                   : "--bed needs 1 to 32 letters, digits, '-' or '_'",
                     optarg);
      }
      (c == opt_ward ? o.ward : o.bed) = optarg;
      break;
    case opt_bus_credentials:
    case opt_bus_ca:
      if (optarg[0] == '\0') return usage("--bus-credentials and --bus-ca need a file", optarg);
      (c == opt_bus_ca ? o.bus_ca : o.bus_credentials) = optarg;
      break;
    case opt_bus_replicas:
      if (!parse_number(optarg, 5, &number) || number == 0) {
        return usage("--bus-replicas needs 1 to 5 copies", optarg);
      }
      o.bus_replicas = static_cast<int>(number);
      break;
    case opt_version:
      fputs("status_monitor " STATUS_MONITOR_VERSION "\n", stdout);
      return fflush(stdout) == 0 ? 0 : 1;
    case 'b':
      o.baud = parse_number(optarg, 10000000, &number) ? serial_terminal_speed(number) : 0;
      if (o.baud == 0) return usage("--baud needs a standard rate", optarg);
      break;
    case 'h':
      fputs(usage_text, stdout);
      return fflush(stdout) == 0 ? 0 : 1;
    case ':':
      return usage("option needs a value", option_at_fault(argv));
    default:
      return usage("unknown option", option_at_fault(argv));
  }
  return -1;
}

// What the options say together, once all are taken: the gap from the
// period, a review's or a watch's own, the bus's, the one input.
int settle(int argc, char **argv, options &o, const parse_state &p) {
  // Frames are told apart by the silences between them, so the gap must be
  // shorter than the quiet between two frames: without --gap, a quarter of
  // the period, and never the default 5 s for a unit that sends more often.
  if (!p.gap_given) {
    o.gap_s = o.period_s / 4 < default_gap_s ? o.period_s / 4 : default_gap_s;
  } else if (o.gap_s >= o.period_s) {
    char both[96];
    snprintf(both, sizeof both, "--gap %g with --period %g", o.gap_s, o.period_s);
    return usage(
        "--gap must be shorter than --period: bytes are told to be no whole frame by a "
        "silence that long, and frames come every period",
        both);
  }
  if (o.review != nullptr || o.export_what != nullptr) {
    // A stored night, read: no line, no watch.
    if (o.review == nullptr) return usage("--export-csv goes with --review PATH");
    if ((o.export_what == nullptr) == (o.listen == nullptr)) {
      return usage(
          "--review PATH goes with either --export-csv frames|events (the rows on standard "
          "output) or --listen PORT (the page)");
    }
    if (o.listen != nullptr && (o.from != nullptr || o.to != nullptr)) {
      return usage("--from and --to go with --export-csv: the page chooses its own span");
    }
    if (o.store != nullptr) return usage("--review reads a store; --store keeps a watch");
    if (o.bus != nullptr) return usage("--review reads a store; --bus publishes a watch");
    if (optind < argc) return usage("--review reads a store, no line", argv[optind]);
    return -1;
  }
  if ((o.from != nullptr || o.to != nullptr)) return usage("--from and --to go with --review");
  const bool bus_settings_given = o.ward != nullptr || o.bed != nullptr ||
                                  o.bus_credentials != nullptr || o.bus_ca != nullptr ||
                                  p.given[opt_bus_keep] || p.given[opt_bus_replicas];
  if (o.bus == nullptr && bus_settings_given) {
    return usage("--ward, --bed and the other --bus- settings go with --bus URL");
  }
  if (o.bus != nullptr && (o.ward == nullptr || o.bed == nullptr)) {
    return usage("--bus needs --ward NAME and --bed NAME: where on the bus the watch goes");
  }
  if (optind < argc) o.path = argv[optind++];
  if (optind < argc) return usage("one input only", argv[optind]);
  if (o.path != nullptr && o.line >= 0) return usage("one input only", o.path);
  if (o.reconnect && (o.path == nullptr || strcmp(o.path, "-") == 0)) {
    return usage("--reconnect needs a device path to open again");
  }
  return -1;
}

}  // namespace

// Fills `o` from the command line.  Returns -1 to go on, or the status to end
// with at once (usage, help).
int parse_options(int argc, char **argv, options &o) {
  opterr = 0;
  // A setting given twice is refused: the one taken would be a guess at
  // which was meant (a service's options and a person's added to them).
  // The repeatable ones (--limit, --unit, --allow-host) judge their own.
  parse_state p{};
  int c = 0;
  while ((c = getopt_long(argc, argv, ":b:h", long_options, nullptr)) != -1) {
    const bool repeatable = c == opt_limit || c == opt_unit || c == opt_allow_host;
    for (const option &known : long_options) {
      if (repeatable || known.name == nullptr || known.val != c ||
          known.has_arg != required_argument) {
        continue;
      }
      if (p.given[c]) {
        char twice[64];
        snprintf(twice, sizeof twice, "--%s is given twice: give it once", known.name);
        return usage(twice, optarg);
      }
      p.given[c] = true;
    }
    const int status = take_option(c, argv, o, p);
    if (status >= 0) return status;
  }
  return settle(argc, argv, o, p);
}
