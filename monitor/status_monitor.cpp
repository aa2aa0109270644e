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
// Where each part lives:
//   options.h        the command line
//   line.h           the line: opened, taken, taken back after a hang-up
//   serial_terminal.h  a terminal held raw and given back on every way out
//   read_loop.h      the read loop: frames cut on silences, records made
//   watch.h          the watch's clock, deadlines and summary figures
//   time_words.h     a moment and a span as every output writes them
//   readings.h       the four readings, named once for every output
//   watch_record.h   one record of each frame and event
//   alarms.h         the alarms: readings past their limits, a silence, the line away
//   outputs.h        a record's route: the alarms, then every output in turn
//   watch_output.h   the records as text lines and JSON objects
//   page_history.h   the records kept for the page, and the state now
//   page_server.h    the page, its stream and the state over HTTP (--listen),
//                    its guard (page_guard.h)
//   store.h          the watch kept in SQLite (--store), reviewed (--review)
//   bus.h            the watch on the ward's NATS JetStream bus (--bus)
//   frame_decoder.h  a frame's readings and picture
// This file starts the watch and ends it: which way out, and its status.
#include <errno.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "monitor/alarms.h"
#include "monitor/bus.h"
#include "monitor/line.h"
#include "monitor/options.h"
#include "monitor/outputs.h"
#include "monitor/page_history.h"
#include "monitor/page_server.h"
#include "monitor/read_loop.h"
#include "monitor/readings.h"
#include "monitor/report.h"
#include "monitor/serial_terminal.h"
#include "monitor/store.h"
#include "monitor/text.h"
#include "monitor/time_words.h"
#include "monitor/watch.h"
#include "monitor/watch_output.h"

namespace {

bool serving = false;

// The page served at the address asked for, or why not said.
bool start_serving(const options &o) {
  std::string why;
  if (page_server_start(o.listen_at, o.allowed_hosts, o.allowed_host_count, &why)) return true;
  report("cannot listen on %s: %s", o.listen, why.c_str());
  return false;
}

// The watch published on the ward's bus, or why not said.
bool start_publishing(const options &o, const char *watched, const char *name) {
  char started[32];
  time_utc(watch_started().real, started);
  // A service's credential (systemd's LoadCredential=bus:FILE) where none is
  // given: never on a command line.
  const char *credentials = o.bus_credentials;
  const char *given_by_systemd = getenv("CREDENTIALS_DIRECTORY");
  const std::string systemd_file =
      given_by_systemd != nullptr ? std::string(given_by_systemd) + "/bus" : "";
  if (credentials == nullptr && !systemd_file.empty() && access(systemd_file.c_str(), F_OK) == 0) {
    credentials = systemd_file.c_str();
  }
  const bus_settings settings{o.bus,    o.ward,           o.bed,          credentials,
                              o.bus_ca, o.bus_keep_hours, o.bus_replicas, o.store != nullptr};
  std::string why;
  if (bus_start(settings, {page_history_watch(), watched, name, o.period_s, started}, &why)) {
    return true;
  }
  report("%s", why.c_str());
  return false;
}

// The page served on, with nothing more to come, until the person stops
// the monitor.
void serve_until_stopped() {
  while (serial_terminal_stop_signal() == 0) serial_terminal_wait(nullptr, 1000);
  page_server_stop();
}

// A stored night on its page (--review PATH --listen): no line, nothing
// written; served until the person stops it.
int review(const options &o) {
  store_review_facts facts{};
  std::string why;
  if (!store_review_open(o.review, &facts, &why)) {
    report("%s", why.c_str());
    return 1;
  }
  // The page carries them as UTF-8 text.
  if (!text_is_utf8(facts.device.c_str())) facts.device = "(a path that is not UTF-8 text)";
  if (!text_is_utf8(facts.name.c_str())) facts.name = "(a name that is not UTF-8 text)";
  // The units the watch was given, unless given again; none the page could
  // not carry.
  reading_units units = {};
  for (std::size_t i = 0; i < reading_count; ++i) {
    const char *kept = facts.units[i].c_str();
    units[i] = o.units[i] != nullptr ? o.units[i] : text_is_plain(kept, 16) ? kept : nullptr;
  }
  serial_terminal_catch_stops();
  watch_begin(watch_now(), facts.period_s);
  page_history_begin(facts.device.c_str(), facts.name.c_str(), facts.period_s, units);
  store_kept_records(page_history_kept, watch_json_room, page_history_add_kept);
  page_history_review(facts.first_utc.c_str(), facts.last_utc.c_str());
  if (!start_serving(o)) return 1;
  report(
      "the store %s (%llu watch%s, %llu records, from %s to %s) is served for review at %s "
      "until stopped (Ctrl-C)",
      o.review, facts.watches, facts.watches == 1 ? "" : "es", facts.records,
      facts.first_utc.c_str(), facts.last_utc.c_str(), page_server_url());
  serve_until_stopped();
  return 0;
}

// The line the options name, taken; -1 to go on, or the status to end with
// (a usage error said as the command line's are).
int take_line(const options &o, line_state *line) {
  const line_settings settings{o.path, o.line, o.baud, o.reconnect, o.send_len > 0};
  line_refusal refusal{};
  const int status = set_up_line(settings, line, &refusal);
  if (status == 2 && refusal.problem != nullptr) return usage(refusal.problem, refusal.value);
  return status;
}

// The unit's name: as given, or the device's file name, as long as a name
// given may be.
void name_the_unit(const options &o, const line_state &line, char *out, std::size_t room) {
  const char *watched = line_watched(line);
  const char *slash = strrchr(watched, '/');
  const char *file_name = slash != nullptr ? slash + 1 : watched;
  if (o.name != nullptr) {
    snprintf(out, room, "%s", o.name);
  } else {
    snprintf(out, room, "%.*s", static_cast<int>(utf8_prefix(file_name, 64)), file_name);
  }
}

// The watch begun and every output it has: the text or JSON, the history
// (which gives the watch its identity), the store, the page, the bus, the
// alarms.  -1 to go on, or the status to end with (said).
int begin_outputs(const options &o, const line_state &line, const char *name) {
  const char *watched = line_watched(line);
  watch_output_begin(o.json, o.units);
  watch_begin(watch_now(), o.period_s);
  if (o.listen != nullptr || o.bus != nullptr) {
    // The page's state, the metrics and the bus carry the device's path and the name
    // as UTF-8 text; bytes that are not would make both unreadable.
    if (!text_is_utf8(watched) || !text_is_utf8(name)) {
      report(
          "the device's path is not UTF-8 text, which the page, the metrics and the bus must "
          "carry: "
          "give the device by a path that is (a link to it)");
      serial_terminal_give_back(false);
      return 2;
    }
  }
  // The history is begun whether or not it is served: it gives the watch its
  // identity, which the store keeps too.
  page_history_begin(watched, name, o.period_s, o.units);
  if (o.store != nullptr) {
    std::string why;
    const int refused = store_open(o.store, page_history_watch(), watched, name, o.period_s,
                                   o.units, o.keep_hours, &why);
    if (refused >= 0) {
      report("%s", why.c_str());
      serial_terminal_give_back(false);
      return refused;
    }
    // The page shows the watches before this one that the store keeps,
    // before any record of this one.
    if (o.listen != nullptr) {
      store_kept_records(page_history_kept, watch_json_room, page_history_add_kept);
    }
  }
  if (o.listen != nullptr) {
    if (!start_serving(o)) {
      serial_terminal_give_back(false);
      store_close();
      return 1;
    }
    serving = true;
  }
  if (o.store != nullptr) {
    // Begun in the store once its check is done, the page given what it
    // keeps meanwhile.
    std::string why;
    const int refused = store_begin(&why);
    if (refused >= 0) {
      report("%s", why.c_str());
      serial_terminal_give_back(false);
      if (serving) page_server_stop();
      return refused;
    }
  }
  // Said once the watch is begun in every output: whoever waits for it may
  // count on the store as on the page.
  if (serving) report("the watch is served at %s", page_server_url());
  if (o.bus != nullptr && !start_publishing(o, watched, name)) {
    serial_terminal_give_back(false);
    if (serving) page_server_stop();
    return 2;
  }
  outputs_begin({o.store != nullptr, serving || o.bus != nullptr, o.bus != nullptr});
  alarms_begin(o.limits, o.period_s, o.escalate_s);
  return -1;
}

// The watch ended as the read loop ended: the line given back, the summary
// through every output, the bus and the store closed, the page served on
// after an end of its own; the status to end with.
int end_watch(const options &o, const line_state &line, loop_end end, int status) {
  const char *watched = line_watched(line);
  bool output_ok = end != loop_end::output_failed;
  int why = errno;
  if (output_ok && (!watch_output_flush() || ferror(stdout))) {
    output_ok = false;
    why = errno;
  }
  if (serial_terminal_give_back(end == loop_end::orderly && output_ok) != 0 && !line.hung_up) {
    report("cannot give the line its settings back: %s", strerror(errno));
    status = 1;
  }
  if (!output_ok) {
    report("cannot write standard output: %s", why == EPIPE ? "closed" : strerror(why));
    status = 1;
  }
  watch_record summary{};
  summary.kind = record_kind::summary;
  summary.when = watch_now();
  // A name given is said with what it names.
  const std::string named = o.name != nullptr ? std::string(o.name) + " (" + watched + ")" : "";
  summary.watched = o.name != nullptr ? named.c_str() : watched;
  outputs_take(summary);
  // The bus given a moment for what waits, the summary among it, while the
  // store still has what it missed.
  bus_stop(2.0);
  store_close();
  if (serving && end == loop_end::orderly && serial_terminal_stop_signal() == 0) {
    // The watch ended by itself (the end of a capture, --count): its page
    // stays for the person who opens or reloads it after the end, until the
    // person stops the monitor, which then ends as the watch did.
    report("the watch has ended; its page is still served at %s until stopped (Ctrl-C)",
           page_server_url());
    serve_until_stopped();
    return output_ok ? status : 1;
  }
  if (serving) page_server_stop();
  if (!output_ok) return 1;
  serial_terminal_end_by_stop_signal();
  return status;
}

}  // namespace

int main(int argc, char **argv) {
  options o;
  int status = parse_options(argc, argv, o);
  if (status >= 0) return status;
  if (o.review != nullptr && o.listen != nullptr) return review(o);
  if (o.review != nullptr) return store_export_csv(o.review, o.export_what, o.from, o.to, stdout);
  serial_terminal_catch_stops();
  line_state line{};
  status = take_line(o, &line);
  if (status >= 0) return status;
  char name[4 * 64 + 1];
  name_the_unit(o, line, name, sizeof name);
  status = begin_outputs(o, line, name);
  if (status >= 0) return status;
  const loop_settings settings{
      o.count, o.gap_s, o.send, o.send_len, {o.path, o.line, o.baud, o.reconnect, o.send_len > 0}};
  const loop_end end = read_loop(settings, line, outputs_hooks(), &status);
  return end_watch(o, line, end, status);
}
