#include "control/controller.h"

#include <fcntl.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>

#include "acquisition/channels.h"
#include "acquisition/workers.h"
#include "link/command_receiver.h"
#include "link/serial_line.h"
#include "link/status_frame.h"
#include "pacing/release.h"

namespace {

using worker_entry = void (*)();

// Indexed by worker number.
constexpr worker_entry worker_entries[worker_count] = {
    read_heart_rate, read_therm_bat, read_resp_rate, take_picture, send_status, receive_command,
};

}  // namespace

void start_worker(int n) {
  fflush(stdout);
  if (fork() == 0) {
    worker_entries[n]();
  }
}

void open_missing_standard_descriptors() {
  for (int standard = 0; standard <= 2; ++standard) {
    if (fcntl(standard, F_GETFD) == -1) {
      // The lower ones are open by now, so this takes exactly `standard`.
      if (open("/dev/null", O_RDWR) == standard) {
        continue;
      }
      // No /dev/null (a bare /dev, a chroot, an early initramfs): the read
      // end of a pipe of its own holds the place.  Its write end is closed at
      // once, so a read there ends at once and a write there fails, and the
      // text is lost instead of entering a channel.
      int filler[2];
      if (pipe(filler) == 0) {
        close(filler[1]);
      }
    }
  }
}

void controller_start_up() {
  open_missing_standard_descriptors();
  // A console nobody reads must not end the unit: a failed console write is
  // lost and the run goes on.  The workers inherit this.
  static_cast<void>(signal(SIGPIPE, SIG_IGN));
  create_semaphore_sets();
  create_reading_channels();
  // Before the forks, so that every worker shares the one opened line.
  setup_serial_com();
  for (int n = 0; n < worker_count; ++n) {
    start_worker(n);
  }
}

void run_cycles() {
  for (int cycle = 0; cycle < cycles_per_run; ++cycle) {
    main_upsem();
    sleep(cycle_period_s);
  }
}

void sa110_terminate() {
  printf("Terminating\n");
  // exit() writes out standard output whatever it is attached to.
  exit(0);
}
