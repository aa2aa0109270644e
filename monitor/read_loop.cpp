#include "monitor/read_loop.h"

#include <errno.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstring>

#include "monitor/line.h"
#include "monitor/report.h"
#include "monitor/serial_terminal.h"

namespace {

// Large enough that a capture is read in few calls; one frame more, for the
// part of a frame carried over from the read before.
constexpr std::size_t read_size = 256 * status_frame_size;
unsigned char buf[read_size + status_frame_size];

// The earlier of two deadlines, in seconds since the watch began (< 0: none).
double earlier(double a_s, double b_s) { return a_s < 0 ? b_s : b_s < 0 || a_s < b_s ? a_s : b_s; }

// How long to wait (ms, rounded up so that a deadline is never missed by a
// wake-up just before it; -1 none) until the earlier of two deadlines given
// in seconds since the watch began (< 0: none), and at most `cap_ms`.
int wait_ms(double now_s, double a_s, double b_s, int cap_ms) {
  const double until = earlier(a_s, b_s);
  if (until < 0) return cap_ms;
  const double ms = std::ceil((until - now_s) * 1000);
  const int wait = ms <= 0 ? 0 : ms > 1e9 ? 1000000000 : static_cast<int>(ms);
  return cap_ms >= 0 && cap_ms < wait ? cap_ms : wait;
}

// How often a device that hung up is looked for: well within the half
// second a person waits for it once it is plugged in again.
constexpr int reconnect_look_ms = 100;

watch_record record_of(record_kind kind, const watch_moment &when, const line_state &line) {
  watch_record r{};
  r.kind = kind;
  r.when = when;
  r.watched = line_watched(line);
  return r;
}

// The silence said overdue once it is: false when output refused it.
bool overdue_if_due(watch_sink sink, const watch_moment &now, const line_state &line) {
  const double due = watch_overdue_at();
  if (due < 0 || watch_at(now) < due) return true;
  watch_record r = record_of(record_kind::overdue, now, line);
  r.silence = watch_overdue(now);
  return sink(r);
}

bool discarded(watch_sink sink, const watch_moment &now, std::size_t bytes,
               const line_state &line) {
  watch_dropped(bytes);
  watch_record r = record_of(record_kind::discarded, now, line);
  r.dropped = bytes;
  return sink(r);
}

}  // namespace

loop_end read_loop(const loop_settings &s, line_state &line, const loop_hooks &hooks, int *status) {
  const watch_sink sink = hooks.sink;
  struct stat st {};
  const bool capture = fstat(line.fd, &st) == 0 && S_ISREG(st.st_mode);
  watch_moment last_read = watch_started();
  watch_moment gone{};     // when the device hung up, while it is away
  bool held_said = false;  // the device is back but another process holds it, said
  std::size_t have = 0;
  // Bytes that came while the monitor was held up: where a frame begins in
  // them cannot be told, and nothing is decoded until the line is next quiet.
  bool unsure = false;
  bool bytes_while_held = false;
  unsigned long long frames = 0;
  std::size_t sent = 0;
  *status = 0;
  if (line.fd < 0) {
    // The device was not there at the start: away from the first moment,
    // with no settings of its own to give back.
    line.hung_up = true;
    gone = watch_now();
    watch_record r = record_of(record_kind::hangup, gone, line);
    r.waiting = true;
    r.absent = true;
    if (!sink(r)) return loop_end::output_failed;
  }
  while (s.count == 0 || frames < s.count) {
    if (serial_terminal_stop_signal() != 0) return loop_end::stopped;
    if (line.fd < 0) {
      // Away after a hang-up: look for the device again until it is back.
      char held_by[96];
      line.fd = reopen_line(s.line, held_by, sizeof held_by);
      const watch_moment now = watch_now();
      if (line.fd < 0 && held_by[0] != '\0' && !held_said) {
        // Back, but another program has it: the person must know now, not
        // when the other lets go.
        held_said = true;
        report_at(now, "back but held: %s is in use by %s; waiting for it to let go",
                  line_watched(line), held_by);
      }
      if (line.fd >= 0) {
        held_said = false;
        watch_record r = record_of(record_kind::reconnected, now, line);
        r.away_s = watch_between(gone, now);
        if (!sink(r)) return loop_end::output_failed;
        // The device that is back can be given its settings, and a failure
        // to do so is one to report.
        line.hung_up = false;
        last_read = now;
        continue;
      }
      serial_terminal_wait(
          nullptr, wait_ms(watch_at(now), watch_overdue_at(), hooks.due_at(), reconnect_look_ms));
      if (!overdue_if_due(sink, watch_now(), line)) return loop_end::output_failed;
      if (!hooks.tick(watch_now())) return loop_end::output_failed;
      continue;
    }
    // A look without waiting, with the stop signals let through: a stop is
    // heard here at once however fast the input comes, not only when it
    // runs dry and the loop waits.
    pollfd p{line.fd, POLLIN, 0};
    int ready = serial_terminal_wait(&p, 0);
    if (ready < 0 && errno == EINTR) continue;
    // Going on after a stop cuts the wait short (or comes between two), so
    // this is the moment it ended: bytes ready now came while it lasted.
    if (serial_terminal_held_up() && ready > 0) bytes_while_held = true;
    if (ready == 0) {
      if (!hooks.flush()) return loop_end::output_failed;
      // Bytes that are not a whole frame when the input has been quiet for
      // the gap are not the start of one.
      const double gap_due = have > 0 || unsure ? watch_at(last_read) + s.gap_s : -1;
      const double now_s = watch_at(watch_now());
      const double next = earlier(watch_overdue_at(), hooks.due_at());
      ready = serial_terminal_wait(&p, wait_ms(now_s, gap_due, next, -1));
      if (ready < 0 && errno == EINTR) continue;
      // A wait that ran out while the monitor was stopped shows a quiet it
      // did not see: bytes ready now came while it was held, and are read
      // as such, never taken to follow a silence.
      if (ready == 0 && serial_terminal_held_up()) {
        pollfd again{line.fd, POLLIN, 0};
        if (poll(&again, 1, 0) > 0) {
          bytes_while_held = true;
          ready = 1;
        }
      }
      if (ready == 0) {
        const watch_moment now = watch_now();
        if (gap_due >= 0 && watch_at(now) >= gap_due) {
          if (have > 0 && !discarded(sink, now, have, line)) return loop_end::output_failed;
          if (have > 0) *status = 1;
          have = 0;
          unsure = false;
        }
        if (!overdue_if_due(sink, now, line)) return loop_end::output_failed;
        if (!hooks.tick(now)) return loop_end::output_failed;
        continue;
      }
    }
    ssize_t got = read(line.fd, buf + have, sizeof buf - have);
    if (got < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    // A terminal whose far end has hung up reads as an error or as the end.
    if (line.is_terminal && (got == 0 || (got < 0 && errno == EIO))) {
      line.hung_up = true;
      watch_hung_up();
      gone = watch_now();
      watch_record r = record_of(record_kind::hangup, gone, line);
      r.waiting = s.line.reconnect;
      if (!sink(r)) return loop_end::output_failed;
      if (s.line.reconnect) {
        // The part of a frame that came before the hang-up is not the
        // start of one that comes after it.
        if (have > 0 && !discarded(sink, gone, have, line)) return loop_end::output_failed;
        if (have > 0) *status = 1;
        have = 0;
        unsure = false;
        serial_terminal_forget();
        close(line.fd);
        line.fd = -1;
        continue;
      }
      got = 0;
    }
    if (got < 0) {
      report("read error: %s", strerror(errno));
      *status = 1;
      return loop_end::read_failed;
    }
    if (got == 0) {
      if (have > 0) {
        watch_dropped(have);
        watch_record r = record_of(record_kind::leftover, watch_now(), line);
        r.dropped = have;
        r.capture = capture;
        if (!sink(r)) return loop_end::output_failed;
        *status = 1;
      }
      return loop_end::orderly;
    }
    have += static_cast<std::size_t>(got);
    last_read = watch_now();
    // Held up (stopped) while bytes came, the monitor could not see whether
    // the line was quiet among them, and a silence is what cuts frames: what
    // is pending is decoded only if it is whole frames.  Otherwise a part of
    // a frame may be joined to the next one, a wrong frame: said, and none
    // decoded until the line is quiet again, when what was held is dropped.
    const bool held = bytes_while_held;
    bytes_while_held = false;
    if (!capture && held && have % status_frame_size != 0 && !unsure) {
      unsure = true;
      report_at(last_read,
                "the monitor was held up (stopped) while bytes came: where a frame begins in "
                "them cannot be told, so none is decoded until the line is next quiet");
    }
    if (unsure) {
      if (have == sizeof buf) {
        if (!discarded(sink, last_read, have, line)) return loop_end::output_failed;
        *status = 1;
        have = 0;
      }
      continue;
    }
    std::size_t used = 0;
    while (have - used >= status_frame_size && (s.count == 0 || frames < s.count)) {
      watch_record r = record_of(record_kind::frame, last_read, line);
      std::size_t one = 0;
      r.bytes = buf + used;
      decode_frames(buf + used, have - used, &r.frame, 1, &one);
      used += one;
      ++frames;
      r.arrival = watch_frame(last_read);
      if (r.arrival.ends_silence) {
        watch_record resumed = record_of(record_kind::resumed, last_read, line);
        resumed.arrival = r.arrival;
        if (!sink(resumed)) return loop_end::output_failed;
      }
      if (!sink(r)) return loop_end::output_failed;
      if (sent < s.send_len) {
        // A command byte not written is tried again after the next frame;
        // the person is told each time, for the unit did not get it.
        if (write(line.fd, s.send + sent, 1) == 1) {
          ++sent;
        } else {
          report(
              "cannot write command byte %zu (0x%02x) to the line: %s; tried again after the "
              "next frame",
              sent + 1, s.send[sent], strerror(errno));
        }
      }
    }
    memmove(buf, buf + used, have - used);
    have -= used;
  }
  return loop_end::orderly;
}
