// status_monitor: the ground side of the unit's serial line.  Reads status
// frames from a serial device, a file or standard input and prints one line
// (or one JSON object) per frame, each with the time of day; optionally
// answers each frame with a command byte.
//
// The unit's frames carry no mark to align on, but they come as bursts with
// long silences between them.  On every input that can be quiet (a
// terminal, a pipe, a FIFO, a socket) the monitor therefore uses the
// silence: bytes that are not a whole frame when the input has been quiet
// for the gap are reported and dropped, and the next byte starts a frame.
// A regular file is always ready, so what is left over there is only
// reported.
//
// A watch lasts hours, so the monitor also says what a person watching must
// know as it happens: a frame overdue, frames back after a silence, a line
// that hung up (and, with --reconnect, came back); and it sums the watch up
// at its end (watch.h).
//
// This file holds the options, the read loop and the output; the terminal,
// held raw and given back on every way out, is serial_terminal.h's.
#include <errno.h>
#include <fcntl.h>
#include <getopt.h>
#include <poll.h>
#include <sys/stat.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "monitor/frame_decoder.h"
#include "monitor/serial_terminal.h"
#include "monitor/watch.h"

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
    "                   dropped (default 5)\n"
    "  --period SECONDS the unit's cycle (default 20): a frame is reported overdue once\n"
    "                   none has come for a period and a half\n"
    "  --reconnect      when the device hangs up, wait for it to come back and go on\n"
    "                   (a device path only)\n"
    "  --json           one JSON object per frame instead of a line\n"
    "  --count N        stop after N frames\n"
    "  --send BYTES     write one command byte to the line after each frame, in order\n"
    "                   (a device or --fd only; C escapes: \\xNN, \\n, \\r, \\t, \\\\)\n"
    "  -h, --help       this text;  --version  the version\n"
    "exit status: 0 all whole frames, 1 bytes dropped or left over, a read or a\n"
    "write failed, 2 usage; ended by a signal, that signal\n";

constexpr double default_gap_s = 5.0;
constexpr double longest_gap_s = 3600.0;
constexpr double default_period_s = 20.0;
constexpr double longest_period_s = 86400.0;

struct options {
  bool json = false;
  unsigned long long count = 0;  // 0: no limit; the same range on every build
  unsigned char send[256] = {};
  std::size_t send_len = 0;
  int line = -1;  // from --fd
  const char *path = nullptr;
  speed_t baud = 0;  // 0: as the device has it
  double gap_s = default_gap_s;
  double period_s = default_period_s;
  bool reconnect = false;
};

int usage(const char *problem, const char *value = nullptr) {
  if (problem != nullptr) {
    fprintf(stderr, "status_monitor: %s%s%s\n", problem, value != nullptr ? ": " : "",
            value != nullptr ? value : "");
  }
  fputs(usage_text, stderr);
  return 2;
}

// A whole decimal number, no sign, no blank, no overflow, at most `max`.
bool parse_number(const char *text, unsigned long long max, unsigned long long *out) {
  if (*text == '\0') return false;
  unsigned long long value = 0;
  for (const char *p = text; *p != '\0'; ++p) {
    if (*p < '0' || *p > '9') return false;
    const unsigned long long digit = static_cast<unsigned long long>(*p - '0');
    if (value > (max - digit) / 10) return false;
    value = value * 10 + digit;
  }
  *out = value;
  return true;
}

// Seconds as a plain decimal (digits with at most one point), above zero and
// at most `max`.
bool parse_seconds(const char *text, double max, double *out) {
  bool digits = false, point = false;
  for (const char *p = text; *p != '\0'; ++p) {
    if (*p >= '0' && *p <= '9') {
      digits = true;
    } else if (*p == '.' && !point) {
      point = true;
    } else {
      return false;
    }
  }
  if (!digits) return false;
  const double value = strtod(text, nullptr);
  if (!std::isfinite(value) || value <= 0 || value > max) return false;
  *out = value;
  return true;
}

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

// Fills `o` from the command line.  Returns -1 to go on, or the status to end
// with at once (usage, help).
int parse_options(int argc, char **argv, options &o) {
  enum {
    opt_json = 256,
    opt_count,
    opt_send,
    opt_fd,
    opt_gap,
    opt_period,
    opt_reconnect,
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
      {"version", no_argument, nullptr, opt_version},
      {"baud", required_argument, nullptr, 'b'},
      {"help", no_argument, nullptr, 'h'},
      {nullptr, 0, nullptr, 0},
  };
  opterr = 0;
  int c = 0;
  while ((c = getopt_long(argc, argv, ":b:h", long_options, nullptr)) != -1) {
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
        o.line = static_cast<int>(number);
        break;
      case opt_gap:
        if (!parse_seconds(optarg, longest_gap_s, &o.gap_s)) {
          return usage("--gap needs seconds above 0, at most 3600", optarg);
        }
        break;
      case opt_period:
        if (!parse_seconds(optarg, longest_period_s, &o.period_s)) {
          return usage("--period needs seconds above 0, at most 86400", optarg);
        }
        break;
      case opt_reconnect:
        o.reconnect = true;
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
  }
  if (optind < argc) o.path = argv[optind++];
  if (optind < argc) return usage("one input only", argv[optind]);
  if (o.path != nullptr && o.line >= 0) return usage("one input only", o.path);
  if (o.reconnect && (o.path == nullptr || strcmp(o.path, "-") == 0)) {
    return usage("--reconnect needs a device path to open again");
  }
  return -1;
}

int line = -1;
// Whether the line is a terminal, known once it is taken: a terminal that
// hangs up at once no longer answers as one.
bool line_is_terminal = false;
// What the person is told is being watched: the path, or where the line came from.
const char *watched = "standard input";
char watched_fd[32];

// Not waiting for carrier: a port whose modem lines are low would hold a
// blocking open for ever.  Every read waits in poll first, so the
// descriptor is made blocking again once it is set up.
int open_path(const options &o) {
  return open(o.path, (o.send_len > 0 ? O_RDWR : O_RDONLY) | O_NOCTTY | O_NONBLOCK);
}

int make_blocking(int fd) {
  const int flags = fcntl(fd, F_GETFL);
  return flags < 0 ? -1 : fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
}

// Opens the input (unless --fd gave one), checks what the options ask of it
// and takes a terminal (raw while read, its settings kept to give back).
// Returns -1 to go on, or the status to end with.
int set_up_line(const options &o) {
  line = o.line;
  const bool is_stdin = line < 0 && (o.path == nullptr || strcmp(o.path, "-") == 0);
  if (is_stdin) {
    line = 0;
    // Raw, the person's own terminal would take no Ctrl-C, Ctrl-\ or Ctrl-Z.
    if (isatty(0) != 0) {
      return usage(
          "standard input is a terminal: name the device to read (or pipe a "
          "capture in)");
    }
  } else if (line < 0) {
    watched = o.path;
    line = open_path(o);
    if (line < 0) {
      fprintf(stderr, "status_monitor: cannot open %s: %s\n", o.path, strerror(errno));
      return usage(nullptr);
    }
  } else {
    snprintf(watched_fd, sizeof watched_fd, "--fd %d", line);
    watched = watched_fd;
  }
  const bool terminal = isatty(line) != 0;
  line_is_terminal = terminal;
  if (terminal && serial_terminal_is_own(line)) {
    return usage("that is this session's own terminal, not a line to read",
                 o.path != nullptr ? o.path : "--fd");
  }
  if (o.send_len > 0 && (is_stdin || (o.line < 0 && !terminal))) {
    return usage("--send needs a device or --fd to write to");
  }
  if (o.baud != 0 && !terminal) return usage("--baud is for a terminal only");
  if (o.reconnect && !terminal) return usage("--reconnect is for a device only", o.path);
  if (terminal && serial_terminal_take(line, o.baud) != 0) {
    fprintf(stderr, "status_monitor: cannot set the line up: %s\n", strerror(errno));
    return 1;
  }
  if (o.line < 0 && !is_stdin && make_blocking(line) != 0) {
    fprintf(stderr, "status_monitor: cannot set the line up: %s\n", strerror(errno));
    serial_terminal_give_back(false);
    return 1;
  }
  return -1;
}

// The device back behind its path after a hang-up, taken as at the start;
// -1 while it is not (yet) there or not yet usable.  Says nothing: the
// caller looks again a moment later.
int reopen_line(const options &o) {
  const int fd = open_path(o);
  if (fd < 0) return -1;
  pollfd p{fd, POLLIN, 0};
  // A path that opens but is still hung up (or now names the person's own
  // terminal) is not the device back.
  const bool usable = isatty(fd) != 0 && !serial_terminal_is_own(fd) && poll(&p, 1, 0) >= 0 &&
                      (p.revents & (POLLHUP | POLLERR | POLLNVAL)) == 0;
  if (!usable || serial_terminal_take(fd, o.baud) != 0) {
    close(fd);
    return -1;
  }
  if (make_blocking(fd) != 0) {
    serial_terminal_give_back(false);
    serial_terminal_forget();
    close(fd);
    return -1;
  }
  return fd;
}

// One output line, put together by hand: formatted printing of every field
// of every frame would be most of the cost of decoding a long capture.
struct text_line {
  char text[320];
  std::size_t length = 0;
  void put(const char *s) {
    while (*s != '\0') text[length++] = *s++;
  }
  void put_number(unsigned long long value, int min_digits = 1) {
    char digits[24];
    int n = 0;
    while (value != 0 || n < min_digits) {
      digits[n++] = static_cast<char>('0' + value % 10);
      value /= 10;
    }
    while (n > 0) text[length++] = digits[--n];
  }
  void put_seconds(double s) {
    const auto ms = static_cast<unsigned long long>(std::llround(s * 1000));
    put_number(ms / 1000);
    put(".");
    put_number(ms % 1000, 3);
  }
  void put_hex32(std::uint32_t value) {
    for (int shift = 28; shift >= 0; shift -= 4)
      text[length++] = "0123456789abcdef"[(value >> shift) & 0xf];
  }
};

// Prints one frame; false when standard output refused it.
bool print_frame(const frame_arrival &a, const watch_moment &when, const decoded_frame &f,
                 bool json) {
  text_line l;
  char stamp[32];
  if (json) {
    l.put("{\"frame\": ");
    l.put_number(a.number);
    l.put(", \"at\": ");
    l.put_seconds(watch_at(when));
    l.put(", \"time\": \"");
    watch_utc_time(when.real, stamp);
    l.put(stamp);
    l.put("\", \"interval\": ");
  } else {
    watch_local_time(when.real, stamp);
    l.put(stamp);
    l.put("  frame ");
    l.put_number(a.number);
    l.put("  at ");
    l.put_seconds(watch_at(when));
    l.put(" s  interval ");
  }
  if (a.interval_s < 0) {
    l.put(json ? "null" : "-");
  } else {
    l.put_seconds(a.interval_s);
    if (!json) l.put(" s");
  }
  l.put(json ? ", \"heart_rate\": " : "  heart rate ");
  l.put_number(f.heart_rate);
  l.put(json ? ", \"temperature\": " : "  temperature ");
  l.put_number(f.temperature);
  l.put(json ? ", \"battery\": " : "  battery ");
  l.put_number(f.battery);
  l.put(json ? ", \"respiration_rate\": " : "  respiration ");
  l.put_number(f.resp_rate);
  l.put(json ? ", \"picture\": {\"size\": " : "  picture ");
  l.put_number(frame_picture_size);
  if (json) {
    l.put(f.picture_all_zero ? ", \"all_zero\": true, \"crc32\": \""
                             : ", \"all_zero\": false, \"crc32\": \"");
  } else {
    l.put(f.picture_all_zero ? " bytes, all zero, crc32 " : " bytes, not all zero, crc32 ");
  }
  l.put_hex32(f.picture_crc32);
  l.put(json ? "\"}}\n" : "\n");
  return fwrite(l.text, 1, l.length, stdout) == l.length;
}

bool json_output = false;

// Says what happened on the line, as it happens: on standard error with the
// time of day, and with --json also as an object on standard output, among
// the frames in the order it happened.  `event` names it for a log consumer,
// `fields` are its JSON members after "event", "at" and "time" (empty, or
// starting with ", "), `text` what a person reads.  False when standard
// output refused it.
bool say(const watch_moment &when, const char *event, const char *fields, const char *text) {
  char stamp[32];
  watch_local_time(when.real, stamp);
  fprintf(stderr, "status_monitor: %s  %s\n", stamp, text);
  if (!json_output) return true;
  watch_utc_time(when.real, stamp);
  fprintf(stdout, "{\"event\": \"%s\", \"at\": %.3f, \"time\": \"%s\"%s}\n", event, watch_at(when),
          stamp, fields);
  return fflush(stdout) == 0;
}

bool say_overdue(const watch_moment &now) {
  const overdue_silence s = watch_overdue(now);
  char last[32], lasted[48], text[160], fields[160];
  watch_local_time(s.last.real, last);
  watch_duration(s.silence_s, lasted, sizeof lasted);
  if (s.last_number == 0) {
    snprintf(text, sizeof text, "overdue: no frame for %s, none since the watch began at %s",
             lasted, last);
    snprintf(fields, sizeof fields, ", \"silence\": %.3f, \"last_frame\": null", s.silence_s);
  } else {
    snprintf(text, sizeof text, "overdue: no frame for %s, the last (frame %llu) at %s", lasted,
             s.last_number, last);
    char utc[32];
    watch_utc_time(s.last.real, utc);
    snprintf(fields, sizeof fields,
             ", \"silence\": %.3f, \"last_frame\": %llu, \"last_time\": \"%s\"", s.silence_s,
             s.last_number, utc);
  }
  return say(now, "overdue", fields, text);
}

// Says the silence overdue once it is: false when standard output refused it.
bool say_overdue_if_due(const watch_moment &now) {
  const double due = watch_overdue_at();
  return due < 0 || watch_at(now) < due || say_overdue(now);
}

bool say_resumed(const watch_moment &now, const frame_arrival &a) {
  char lasted[48], text[160], fields[128];
  watch_duration(a.silence_s, lasted, sizeof lasted);
  snprintf(text, sizeof text, "frames again: frame %llu after a silence of %s, %llu frame%s missed",
           a.number, lasted, a.missed, a.missed == 1 ? "" : "s");
  snprintf(fields, sizeof fields, ", \"frame\": %llu, \"silence\": %.3f, \"missed\": %llu",
           a.number, a.silence_s, a.missed);
  return say(now, "resumed", fields, text);
}

bool say_discarded(const watch_moment &now, std::size_t bytes) {
  watch_dropped(bytes);
  char text[96], fields[48];
  snprintf(text, sizeof text, "discarded %zu bytes: not a whole frame", bytes);
  snprintf(fields, sizeof fields, ", \"bytes\": %zu", bytes);
  return say(now, "discarded", fields, text);
}

// Large enough that a capture is read in few calls; one frame more, for the
// part of a frame carried over from the read before.
constexpr std::size_t read_size = 256 * status_frame_size;
unsigned char buf[read_size + status_frame_size];

// How the read loop ended: what the line and the status are owed.
enum class loop_end {
  orderly,        // --count reached or the stream ended: drain, then give back
  stopped,        // a stop signal: give back at once, end by that signal
  read_failed,    // give back at once, status 1
  output_failed,  // standard output refused a write: give back at once, status 1
};

// Set while the far end of the line has hung up and no device is back: its
// settings can no longer be given back, and that is not a failure.
bool hung_up = false;

// How long to wait (ms, rounded up so that a deadline is never missed by a
// wake-up just before it; -1 none) until the earlier of two deadlines given
// in seconds since the watch began (< 0: none), and at most `cap_ms`.
int wait_ms(double now_s, double a_s, double b_s, int cap_ms) {
  double until = -1;
  if (a_s >= 0) until = a_s;
  if (b_s >= 0 && (until < 0 || b_s < until)) until = b_s;
  if (until < 0) return cap_ms;
  const double ms = std::ceil((until - now_s) * 1000);
  const int wait = ms <= 0 ? 0 : ms > 1e9 ? 1000000000 : static_cast<int>(ms);
  return cap_ms >= 0 && cap_ms < wait ? cap_ms : wait;
}

// How often a device that hung up is looked for: well within the half
// second a person waits for it once it is plugged in again.
constexpr int reconnect_look_ms = 100;

// Reads frames until the stream ends, --count is reached, a signal asks to
// stop or output fails; prints each and answers it with the next command
// byte.  Sets *status to the exit status of an orderly end.
//
// Every read waits in poll first, and what has been decoded is written out
// before any wait: whoever reads the output (a person, tee, a log) sees each
// frame of a live line as it is decoded, whatever the line and the output
// are, while a capture that is always ready is written in bulk.  Every wait
// ends in time for the gap and for the next overdue report, which are
// therefore said as they fall due.
loop_end read_loop(const options &o, int *status) {
  struct stat st {};
  const bool capture = fstat(line, &st) == 0 && S_ISREG(st.st_mode);
  watch_moment last_read = watch_started();
  watch_moment gone{};  // when the device hung up, while it is away
  std::size_t have = 0;
  unsigned long long frames = 0;
  std::size_t sent = 0;
  *status = 0;
  while (o.count == 0 || frames < o.count) {
    if (serial_terminal_stop_signal() != 0) return loop_end::stopped;
    if (line < 0) {
      // Away after a hang-up: look for the device again until it is back.
      line = reopen_line(o);
      const watch_moment now = watch_now();
      if (line >= 0) {
        const double away_s = watch_between(gone, now);
        char text[160], fields[48], away[48];
        watch_duration(away_s, away, sizeof away);
        snprintf(text, sizeof text, "back: %s, after %s away", watched, away);
        snprintf(fields, sizeof fields, ", \"away\": %.3f", away_s);
        if (!say(now, "reconnected", fields, text)) return loop_end::output_failed;
        // The device that is back can be given its settings, and a failure
        // to do so is one to report.
        hung_up = false;
        last_read = now;
        continue;
      }
      serial_terminal_wait(nullptr,
                           wait_ms(watch_at(now), watch_overdue_at(), -1, reconnect_look_ms));
      if (!say_overdue_if_due(watch_now())) return loop_end::output_failed;
      continue;
    }
    pollfd p{line, POLLIN, 0};
    int ready = poll(&p, 1, 0);
    if (ready == 0) {
      if (fflush(stdout) != 0) return loop_end::output_failed;
      // Bytes that are not a whole frame when the input has been quiet for
      // the gap are not the start of one.
      const double gap_due = have > 0 ? watch_at(last_read) + o.gap_s : -1;
      const double now_s = watch_at(watch_now());
      ready = serial_terminal_wait(&p, wait_ms(now_s, gap_due, watch_overdue_at(), -1));
      if (ready < 0 && errno == EINTR) continue;
      if (ready == 0) {
        const watch_moment now = watch_now();
        if (gap_due >= 0 && watch_at(now) >= gap_due) {
          if (!say_discarded(now, have)) return loop_end::output_failed;
          have = 0;
          *status = 1;
        }
        if (!say_overdue_if_due(now)) return loop_end::output_failed;
        continue;
      }
    }
    ssize_t got = read(line, buf + have, sizeof buf - have);
    if (got < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    // A terminal whose far end has hung up reads as an error or as the end.
    if (line_is_terminal && (got == 0 || (got < 0 && errno == EIO))) {
      hung_up = true;
      watch_hung_up();
      gone = watch_now();
      char text[160];
      snprintf(text, sizeof text, "hung up: %s%s", watched,
               o.reconnect ? ", waiting for it to come back" : "");
      if (!say(gone, "hangup", "", text)) return loop_end::output_failed;
      if (o.reconnect) {
        // The part of a frame that came before the hang-up is not the
        // start of one that comes after it.
        if (have > 0 && !say_discarded(gone, have)) return loop_end::output_failed;
        if (have > 0) *status = 1;
        have = 0;
        serial_terminal_forget();
        close(line);
        line = -1;
        continue;
      }
      got = 0;
    }
    if (got < 0) {
      fprintf(stderr, "status_monitor: read error: %s\n", strerror(errno));
      *status = 1;
      return loop_end::read_failed;
    }
    if (got == 0) {
      if (have > 0) {
        watch_dropped(have);
        fprintf(stderr, "status_monitor: incomplete frame: %zu of %zu bytes%s\n", have,
                status_frame_size,
                capture ? " (a stream without timing cannot tell leftover bytes at its start "
                          "from these at its end)"
                        : "");
        *status = 1;
      }
      return loop_end::orderly;
    }
    have += static_cast<std::size_t>(got);
    last_read = watch_now();
    std::size_t used = 0;
    while (have - used >= status_frame_size && (o.count == 0 || frames < o.count)) {
      decoded_frame decoded{};
      std::size_t one = 0;
      decode_frames(buf + used, have - used, &decoded, 1, &one);
      used += one;
      ++frames;
      const frame_arrival a = watch_frame(last_read);
      if (a.ends_silence && !say_resumed(last_read, a)) return loop_end::output_failed;
      if (!print_frame(a, last_read, decoded, o.json)) return loop_end::output_failed;
      if (sent < o.send_len) {
        if (write(line, o.send + sent, 1) == 1) ++sent;
      }
    }
    memmove(buf, buf + used, have - used);
    have -= used;
  }
  return loop_end::orderly;
}

}  // namespace

int main(int argc, char **argv) {
  options o;
  int status = parse_options(argc, argv, o);
  if (status >= 0) return status;
  serial_terminal_catch_stops();
  status = set_up_line(o);
  if (status >= 0) return status;
  json_output = o.json;
  // Fully buffered whatever standard output is; the read loop writes out
  // what it has before it waits.
  static char out_buffer[1 << 16];
  setvbuf(stdout, out_buffer, _IOFBF, sizeof out_buffer);
  watch_begin(watch_now(), o.period_s);
  const loop_end end = read_loop(o, &status);
  bool output_ok = end != loop_end::output_failed;
  int why = errno;
  if (output_ok && (fflush(stdout) != 0 || ferror(stdout))) {
    output_ok = false;
    why = errno;
  }
  if (serial_terminal_give_back(end == loop_end::orderly && output_ok) != 0 && !hung_up) {
    fprintf(stderr, "status_monitor: cannot give the line its settings back: %s\n",
            strerror(errno));
    status = 1;
  }
  if (!output_ok) {
    fprintf(stderr, "status_monitor: cannot write standard output: %s\n",
            why == EPIPE ? "closed" : strerror(why));
    status = 1;
  }
  watch_summary(stderr, watched, watch_now());
  if (!output_ok) return 1;
  serial_terminal_end_by_stop_signal();
  return status;
}
