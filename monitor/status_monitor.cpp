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

}  // namespace

int main(int argc, char **argv) {
  bool json = false;
  unsigned long count = 0;  // 0: no limit
  unsigned char send[256];
  long send_len = 0;
  int line = -1;
  const char *path = nullptr;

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
      json = true;
    } else if (strcmp(a, "--count") == 0) {
      char *end = nullptr;
      count = strtoul(argv[++i], &end, 10);
      if (*end != '\0' || count == 0) return usage("--count needs a positive number");
    } else if (strcmp(a, "--send") == 0) {
      send_len = unescape(argv[++i], send, sizeof send);
      if (send_len < 0) return usage("--send: bad escape or more than 256 bytes");
    } else if (strcmp(a, "--fd") == 0) {
      char *end = nullptr;
      line = static_cast<int>(strtol(argv[++i], &end, 10));
      if (*end != '\0' || line < 0 || fcntl(line, F_GETFD) < 0) {
        return usage("--fd needs an open descriptor");
      }
    } else if (strcmp(a, "-h") == 0 || strcmp(a, "--help") == 0) {
      fputs(usage_text, stdout);
      return 0;
    } else if (a[0] == '-' && a[1] != '\0') {
      fprintf(stderr, "status_monitor: unknown option %s\n", a);
      return usage(nullptr);
    } else if (path == nullptr && line < 0) {
      path = a;
    } else {
      return usage("one input only");
    }
  }

  if (line < 0) {
    if (path == nullptr || strcmp(path, "-") == 0) {
      line = 0;
      if (send_len > 0) return usage("--send needs a device or --fd to write to");
    } else {
      line = open(path, (send_len > 0 ? O_RDWR : O_RDONLY) | O_NOCTTY);
      if (line < 0) {
        fprintf(stderr, "status_monitor: cannot open %s: %s\n", path, strerror(errno));
        return usage(nullptr);
      }
    }
  }

  // A terminal is read raw, and given back as it was found.
  termios saved{};
  const bool terminal = path != nullptr && isatty(line) && tcgetattr(line, &saved) == 0;
  if (terminal) {
    termios raw = saved;
    cfmakeraw(&raw);
    raw.c_cc[VMIN] = 1;
    raw.c_cc[VTIME] = 0;
    tcsetattr(line, TCSANOW, &raw);
  }
  struct sigaction on_stop {};
  on_stop.sa_handler = [](int) { stop_requested = 1; };
  for (int sig : {SIGINT, SIGTERM, SIGHUP}) sigaction(sig, &on_stop, nullptr);

  timespec start{};
  clock_gettime(CLOCK_MONOTONIC, &start);
  unsigned char buf[2 * status_frame_size];
  std::size_t have = 0;
  unsigned long frames = 0;
  long sent = 0;
  int status = 0;
  while (!stop_requested && (count == 0 || frames < count)) {
    ssize_t got = read(line, buf + have, sizeof buf - have);
    if (got < 0 && errno == EINTR) continue;
    // A terminal whose far end has hung up reads as an error: the stream ended.
    if (got < 0 && errno == EIO && isatty(line)) got = 0;
    if (got < 0) {
      fprintf(stderr, "status_monitor: read error: %s\n", strerror(errno));
      status = 1;
      break;
    }
    if (got == 0) {
      if (have > 0) {
        fprintf(stderr, "status_monitor: incomplete frame: %zu of %zu bytes\n", have,
                status_frame_size);
        status = 1;
      }
      break;
    }
    have += static_cast<std::size_t>(got);
    decoded_frame decoded[2];
    std::size_t used = 0;
    const std::size_t n = decode_frames(buf, have, decoded, 2, &used);
    const double at = seconds_since(start);
    for (std::size_t i = 0; i < n && (count == 0 || frames < count); ++i) {
      print_frame(++frames, at, decoded[i], json);
      if (sent < send_len) {
        if (write(line, send + sent, 1) == 1) ++sent;
      }
    }
    memmove(buf, buf + used, have - used);
    have -= used;
  }
  if (terminal) tcsetattr(line, TCSANOW, &saved);
  return status;
}
