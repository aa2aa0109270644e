// status_monitor: the ground side of the unit's serial line.  Reads status
// frames from a serial device, a file or standard input and prints one line
// (or one JSON object) per frame; optionally answers each frame with a
// command byte.
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>

#include "monitor/frame_decoder.h"

namespace {

const char usage_text[] =
    "usage: status_monitor [--json] [--count N] [--send BYTES] [--fd N | DEVICE | FILE | -]\n"
    "  reads 1028-byte status frames and prints one line per frame\n"
    "  DEVICE    a serial device: put in raw mode while read, then restored\n"
    "  FILE, -   a file, or standard input (the default)\n"
    "  --fd N    an already open line, descriptor N\n"
    "  --json    one JSON object per frame instead of a line\n"
    "  --count N stop after N frames\n"
    "  --send BYTES  write one command byte to the line after each frame, in order\n"
    "            (C escapes allowed: \\xNN, \\n, \\r, \\t, \\\\)\n";

volatile sig_atomic_t stop_requested = 0;

int usage(const char *problem) {
  if (problem != nullptr) fprintf(stderr, "status_monitor: %s\n", problem);
  fputs(usage_text, stderr);
  return 2;
}

// Turns C escapes into bytes; returns the count, or -1 on a bad escape.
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
        char hex[3] = {p[1], p[1] != '\0' ? p[2] : '\0', '\0'};
        char *end = nullptr;
        const unsigned long value = strtoul(hex, &end, 16);
        if (end != hex + 2) return -1;
        out[n++] = static_cast<unsigned char>(value);
        p += 2;
        break;
      }
      default:
        return -1;
    }
  }
  return static_cast<long>(n);
}

double seconds_since(const timespec &start) {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<double>(now.tv_sec - start.tv_sec) +
         static_cast<double>(now.tv_nsec - start.tv_nsec) / 1e9;
}

void print_frame(unsigned long number, double at, const decoded_frame &f, bool json) {
  if (json) {
    printf(
        "{\"frame\": %lu, \"at\": %.3f, \"heart_rate\": %u, \"temperature\": %u, "
        "\"battery\": %u, \"respiration_rate\": %u, \"picture\": {\"size\": %zu, "
        "\"all_zero\": %s, \"crc32\": \"%08x\"}}\n",
        number, at, f.heart_rate, f.temperature, f.battery, f.resp_rate, frame_picture_size,
        f.picture_all_zero ? "true" : "false", static_cast<unsigned>(f.picture_crc32));
  } else {
    printf(
        "frame %lu  at %.3f s  heart rate %u  temperature %u  battery %u  respiration %u  "
        "picture %zu bytes, %s, crc32 %08x\n",
        number, at, f.heart_rate, f.temperature, f.battery, f.resp_rate, frame_picture_size,
        f.picture_all_zero ? "all zero" : "not all zero", static_cast<unsigned>(f.picture_crc32));
  }
  fflush(stdout);
}

struct options {
  bool json = false;
  unsigned long count = 0;  // 0: no limit
  unsigned char send[256] = {};
  long send_len = 0;
  int line = -1;
  const char *path = nullptr;
};

// Fills `o` from the command line.  Returns -1 to go on, or the status to end
// with at once (usage, help).
int parse_options(int argc, char **argv, options &o) {
  for (int i = 1; i < argc; ++i) {
    const char *a = argv[i];
    const bool has_value = i + 1 < argc;
    const bool takes_value =
        strcmp(a, "--count") == 0 || strcmp(a, "--send") == 0 || strcmp(a, "--fd") == 0;
    if (takes_value && !has_value) {
      fprintf(stderr, "status_monitor: %s needs a value\n", a);
      return usage(nullptr);
    }
    if (strcmp(a, "--json") == 0) {
      o.json = true;
    } else if (strcmp(a, "--count") == 0) {
      char *end = nullptr;
      o.count = strtoul(argv[++i], &end, 10);
      if (*end != '\0' || o.count == 0) return usage("--count needs a positive number");
    } else if (strcmp(a, "--send") == 0) {
      o.send_len = unescape(argv[++i], o.send, sizeof o.send);
      if (o.send_len < 0) return usage("--send: bad escape or more than 256 bytes");
    } else if (strcmp(a, "--fd") == 0) {
      char *end = nullptr;
      o.line = static_cast<int>(strtol(argv[++i], &end, 10));
      if (*end != '\0' || o.line < 0 || fcntl(o.line, F_GETFD) < 0) {
        return usage("--fd needs an open descriptor");
      }
    } else if (strcmp(a, "-h") == 0 || strcmp(a, "--help") == 0) {
      fputs(usage_text, stdout);
      return 0;
    } else if (a[0] == '-' && a[1] != '\0') {
      fprintf(stderr, "status_monitor: unknown option %s\n", a);
      return usage(nullptr);
    } else if (o.path == nullptr && o.line < 0) {
      o.path = a;
    } else {
      return usage("one input only");
    }
  }
  return -1;
}

termios saved_settings{};
bool restore_settings = false;

// Opens the input named in `o` (unless --fd gave one) and puts a terminal in
// raw mode, keeping its settings for restore_line.  Returns -1 to go on, or
// the status to end with.
int set_up_line(options &o) {
  if (o.line < 0) {
    if (o.path == nullptr || strcmp(o.path, "-") == 0) {
      o.line = 0;
      if (o.send_len > 0) return usage("--send needs a device or --fd to write to");
    } else {
      o.line = open(o.path, (o.send_len > 0 ? O_RDWR : O_RDONLY) | O_NOCTTY);
      if (o.line < 0) {
        fprintf(stderr, "status_monitor: cannot open %s: %s\n", o.path, strerror(errno));
        return usage(nullptr);
      }
    }
  }
  restore_settings = o.path != nullptr && isatty(o.line) && tcgetattr(o.line, &saved_settings) == 0;
  if (restore_settings) {
    termios raw = saved_settings;
    cfmakeraw(&raw);
    raw.c_cc[VMIN] = 1;
    raw.c_cc[VTIME] = 0;
    tcsetattr(o.line, TCSANOW, &raw);
  }
  struct sigaction on_stop {};
  on_stop.sa_handler = [](int) { stop_requested = 1; };
  for (int sig : {SIGINT, SIGTERM, SIGHUP}) sigaction(sig, &on_stop, nullptr);
  return -1;
}

void restore_line(const options &o) {
  if (restore_settings) tcsetattr(o.line, TCSANOW, &saved_settings);
}

// Reads frames until the stream ends, --count is reached or a signal asks to
// stop; prints each and answers it with the next command byte.  Returns the
// exit status.
int read_loop(const options &o) {
  timespec start{};
  clock_gettime(CLOCK_MONOTONIC, &start);
  unsigned char buf[2 * status_frame_size];
  std::size_t have = 0;
  unsigned long frames = 0;
  long sent = 0;
  while (!stop_requested && (o.count == 0 || frames < o.count)) {
    ssize_t got = read(o.line, buf + have, sizeof buf - have);
    if (got < 0 && errno == EINTR) continue;
    // A terminal whose far end has hung up reads as an error: the stream ended.
    if (got < 0 && errno == EIO && isatty(o.line)) got = 0;
    if (got < 0) {
      fprintf(stderr, "status_monitor: read error: %s\n", strerror(errno));
      return 1;
    }
    if (got == 0) {
      if (have > 0) {
        fprintf(stderr, "status_monitor: incomplete frame: %zu of %zu bytes\n", have,
                status_frame_size);
        return 1;
      }
      return 0;
    }
    have += static_cast<std::size_t>(got);
    decoded_frame decoded[2];
    std::size_t used = 0;
    const std::size_t n = decode_frames(buf, have, decoded, 2, &used);
    const double at = seconds_since(start);
    for (std::size_t i = 0; i < n && (o.count == 0 || frames < o.count); ++i) {
      print_frame(++frames, at, decoded[i], o.json);
      if (sent < o.send_len) {
        if (write(o.line, o.send + sent, 1) == 1) ++sent;
      }
    }
    memmove(buf, buf + used, have - used);
    have -= used;
  }
  return 0;
}

}  // namespace

int main(int argc, char **argv) {
  options o;
  int status = parse_options(argc, argv, o);
  if (status >= 0) return status;
  status = set_up_line(o);
  if (status >= 0) return status;
  status = read_loop(o);
  restore_line(o);
  return status;
}
