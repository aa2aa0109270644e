// ward_view: every bed of one ward on one screen, from the ward's bus.
//
// The command line taken; the board begun; the bus read (its own thread);
// the page served (the station's server, the ward's site); then nothing
// but waiting for Ctrl-C or SIGTERM; the page, the bus, in that order, let
// go.
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "monitor/report.h"
#include "ward/ward_board.h"
#include "ward/ward_bus.h"
#include "ward/ward_options.h"
#include "ward/ward_site.h"

namespace {

// The signals that end the view, waited for with sigwait: every thread
// started after they are blocked has them blocked too.
sigset_t stop_signals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGHUP);
  return set;
}

void begin_board(const ward_options &o) {
  board_begin({o.ward, o.beds, o.bed_count, o.silent_after_s});
}

int read_the_bus(const ward_options &o) {
  // A service's credential (systemd's LoadCredential=bus:FILE) where none
  // is given: never on a command line.
  const char *credentials = o.credentials;
  const char *given_by_systemd = getenv("CREDENTIALS_DIRECTORY");
  const std::string systemd_file =
      given_by_systemd != nullptr ? std::string(given_by_systemd) + "/bus" : "";
  if (credentials == nullptr && !systemd_file.empty() && access(systemd_file.c_str(), F_OK) == 0) {
    credentials = systemd_file.c_str();
  }
  std::string why;
  if (!ward_bus_start({o.bus, o.ward, credentials, o.ca}, &why)) {
    report("%s", why.c_str());
    return 1;
  }
  return -1;
}

int serve_the_page(const ward_options &o) {
  std::string why;
  if (!page_server_start_site(ward_site, o.listen_at, o.allowed_hosts, o.allowed_host_count,
                              &why)) {
    report("cannot serve the ward's page at %s:%u: %s", o.listen_at.host, o.listen_at.port,
           why.c_str());
    return 1;
  }
  report("the ward %s is served at %s", o.ward, page_server_url());
  return -1;
}

int wait_for_the_end(const sigset_t &set) {
  int got = 0;
  sigwait(&set, &got);
  report("ending on %s", got == SIGINT ? "SIGINT" : got == SIGTERM ? "SIGTERM" : "SIGHUP");
  return 0;
}

}  // namespace

int main(int argc, char **argv) {
  report_as("ward_view");
  signal(SIGPIPE, SIG_IGN);
  ward_options o;
  int status = ward_parse_options(argc, argv, o);
  if (status >= 0) return status;
  const sigset_t set = stop_signals();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  begin_board(o);
  status = read_the_bus(o);
  if (status < 0) status = serve_the_page(o);
  if (status < 0) status = wait_for_the_end(set);
  page_server_stop();
  ward_bus_stop();
  return status;
}
