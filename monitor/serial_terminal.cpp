#include "monitor/serial_terminal.h"

#include <errno.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <unistd.h>

namespace {

int line = -1;
termios saved{};
bool taken = false;
volatile sig_atomic_t stop_signal = 0;
volatile sig_atomic_t held_up = 0;
// The mask the monitor started with: what the stops' waits let through.
sigset_t wait_mask{};
// The stop signals whose handler is the monitor's (not those it found
// ignored, which, blocked, are kept pending all the same).
sigset_t caught{};

struct baud_rate {
  unsigned long rate;
  speed_t code;
};
const baud_rate baud_rates[] = {
    {1200, B1200},     {2400, B2400},     {4800, B4800},     {9600, B9600},
    {19200, B19200},   {38400, B38400},   {57600, B57600},   {115200, B115200},
    {230400, B230400}, {460800, B460800}, {921600, B921600},
};

}  // namespace

const int serial_terminal_stop_signals[8] = {SIGINT,  SIGTERM, SIGHUP,  SIGQUIT,
                                             SIGPIPE, SIGUSR1, SIGUSR2, SIGALRM};

speed_t serial_terminal_speed(unsigned long rate) {
  for (const auto &r : baud_rates) {
    if (r.rate == rate) return r.code;
  }
  return 0;
}

bool serial_terminal_is_own(int fd) {
  // The kernel names a terminal's session only to a process whose
  // controlling terminal it is.  qemu-user answers the call but does not
  // carry the number back, which leaves the mark: that success all the same.
  constexpr pid_t not_carried_back = -2;
  pid_t session = not_carried_back;
  if (ioctl(fd, TIOCGSID, &session) != 0) return false;
  return session == getsid(0) || session == not_carried_back;
}

int serial_terminal_take(int fd, speed_t speed) {
  if (tcgetattr(fd, &saved) != 0) return -1;
  line = fd;
  taken = true;
  termios raw = saved;
  cfmakeraw(&raw);
  raw.c_cflag |= CLOCAL;
  raw.c_cc[VMIN] = 1;
  raw.c_cc[VTIME] = 0;
  // One call for both directions: a line read at one speed and answered at
  // another would garble every command byte.
  if (speed != 0 && cfsetspeed(&raw, speed) != 0) return -1;
  if (tcsetattr(fd, TCSANOW, &raw) != 0) {
    serial_terminal_give_back(false);
    return -1;
  }
  return 0;
}

int serial_terminal_give_back(bool drain) {
  if (!taken) return 0;
  if (drain) {
    sigset_t run_mask;
    sigprocmask(SIG_SETMASK, &wait_mask, &run_mask);
    const int drained = stop_signal == 0 ? tcsetattr(line, TCSADRAIN, &saved) : -1;
    const int why = errno;
    sigprocmask(SIG_SETMASK, &run_mask, nullptr);
    if (drained == 0) return 0;
    if (stop_signal == 0 && why != EINTR) {
      errno = why;
      return -1;
    }
  }
  return tcsetattr(line, TCSANOW, &saved);
}

void serial_terminal_catch_stops() {
  struct sigaction on_stop {};
  on_stop.sa_handler = [](int sig) {
    if (stop_signal == 0) stop_signal = sig;
  };
  // While one stop is being noted, the others wait: the first one wins.
  sigset_t stops;
  sigemptyset(&stops);
  for (int sig : serial_terminal_stop_signals) sigaddset(&stops, sig);
  on_stop.sa_mask = stops;
  sigprocmask(SIG_BLOCK, &stops, &wait_mask);
  sigemptyset(&caught);
  // Going on after a stop still goes on (the default's effect); the note is
  // all the handler adds, and no call it cuts short fails for it.
  struct sigaction on_continue {};
  on_continue.sa_handler = [](int) { held_up = 1; };
  on_continue.sa_flags = SA_RESTART;
  sigaction(SIGCONT, &on_continue, nullptr);
  for (int sig : serial_terminal_stop_signals) {
    // A signal ignored when the monitor starts stays ignored: nohup, and a
    // script's background job, rely on it.
    struct sigaction was {};
    if (sigaction(sig, nullptr, &was) == 0 && was.sa_handler == SIG_IGN) continue;
    sigaction(sig, &on_stop, nullptr);
    sigdelset(&wait_mask, sig);
    sigaddset(&caught, sig);
  }
}

bool serial_terminal_held_up() {
  const bool was = held_up != 0;
  held_up = 0;
  return was;
}

void serial_terminal_forget() {
  taken = false;
  line = -1;
}

int serial_terminal_wait(pollfd *p, int timeout_ms) {
  if (timeout_ms == 0) {
    // A look that finds the input ready at once (a flood) takes a stop that
    // is waiting here: qemu-user, for one, delivers it only in a wait that
    // blocks, and the stop would wait for the input to run dry.
    sigset_t pending;
    sigpending(&pending);
    for (int sig : serial_terminal_stop_signals) {
      if (sigismember(&pending, sig) == 1 && sigismember(&caught, sig) == 1) {
        sigset_t one;
        sigemptyset(&one);
        sigaddset(&one, sig);
        const timespec now{0, 0};
        if (sigtimedwait(&one, nullptr, &now) == sig && stop_signal == 0) stop_signal = sig;
        errno = EINTR;
        return -1;
      }
    }
  }
  timespec limit{timeout_ms / 1000, (timeout_ms % 1000) * 1000000L};
  return ppoll(p, p != nullptr ? 1 : 0, timeout_ms < 0 ? nullptr : &limit, &wait_mask);
}

int serial_terminal_stop_signal() { return stop_signal; }

void serial_terminal_end_by_stop_signal() {
  if (stop_signal == 0) return;
  signal(stop_signal, SIG_DFL);
  sigprocmask(SIG_SETMASK, &wait_mask, nullptr);
  raise(stop_signal);
}
