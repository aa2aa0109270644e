// Test fixtures shared by the component tests: private semaphore sets, forked
// workers, channels and pseudo-terminals.  Nothing here touches the unit's
// real keys or device.
#pragma once

#include <sys/types.h>

#include <functional>
#include <string>
#include <vector>

using bytes = std::vector<unsigned char>;

// A private (IPC_PRIVATE) release set installed in sem_id for one test, and
// removed after it.  `counts` gives the starting count of each semaphore.
struct private_release_set {
  explicit private_release_set(int nsems = 6, std::vector<int> counts = {});
  ~private_release_set();
  int id;
  int saved_sem_id;
};

int semaphore_count(int set, int n);
std::vector<int> semaphore_counts(int set, int nsems);

// How long to wait for something that must come, on the process's clock:
// five real seconds even at 40 times speed, since on a busy machine an
// emulated process can stall that long.  What must not come is waited for
// briefly instead.
constexpr double patient_s = 200;

// A process forked from the test, running `body`, killed and reaped when the
// fixture goes.  With `capture_stderr`, the child's standard error goes into a
// pipe the test can read.
struct forked_child {
  explicit forked_child(const std::function<void()> &body, bool capture_stderr = false);
  ~forked_child();
  // Kills and reaps the child now.
  void stop();
  // The child's state letter from /proc (R, S, T, Z...).
  char state() const;
  // Waits until the child sleeps (blocked in a wait, read or write).
  bool wait_until_sleeping(double timeout_s = patient_s) const;
  // Waits until the child sleeps in the kernel function whose name contains
  // `where` (its wchan), e.g. "semtimedop": under an emulator a child can
  // sleep elsewhere first, on its way to the call a test means.  The timeout
  // is on the test's clock, 5 real seconds when it runs compressed 40 times.
  bool wait_until_blocked_in(const char *where, double timeout_s = patient_s) const;
  // Everything the child wrote to standard error so far, waiting up to
  // `quiet_s` seconds for more after the last piece.
  std::string stderr_text(double quiet_s = 0.2);
  pid_t pid = -1;
  int stderr_fd = -1;
};

// Four fresh channels in heart_rate_pipe... picture_pipe, closed after the test.
struct private_channels {
  private_channels();
  ~private_channels();
};

// Bytes waiting in a pipe or terminal's input queue.
int queued(int descriptor);
// Reads exactly what is waiting now, without blocking.
bytes drain(int descriptor);
// Reads exactly n bytes, waiting at most timeout_s for them; returns what came.
bytes read_exactly(int descriptor, std::size_t n, double timeout_s = patient_s);
// Waits until the descriptor is readable; false on time-out.
bool wait_readable(int descriptor, double timeout_s);

// Seconds on the process's clock (compressed when libfaketime is preloaded),
// and a sleep on that clock.
double clock_s();
void sleep_s(double seconds);

// A pseudo-terminal pair; both ends closed after the test.  The slave starts
// with the settings it is given, or the system's defaults.
struct pty_pair {
  pty_pair();
  ~pty_pair();
  void make_raw(unsigned char vmin, unsigned char vtime);
  int master = -1;
  int slave = -1;
  std::string slave_path;
};

// The line descriptor `fd` as it was, put back when the test is over.
struct saved_fd {
  saved_fd();
  ~saved_fd();
  int value;
};

std::string hex(const bytes &b);
