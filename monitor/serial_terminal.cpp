#include "monitor/serial_terminal.h"

#include <signal.h>

namespace {

int line = -1;
termios saved{};
bool taken = false;
volatile sig_atomic_t stop_signal = 0;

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

int serial_terminal_take(int fd, speed_t speed) {
  if (tcgetattr(fd, &saved) != 0) return -1;
  line = fd;
  taken = true;
  termios raw = saved;
  cfmakeraw(&raw);
  raw.c_cc[VMIN] = 1;
  raw.c_cc[VTIME] = 0;
  // One call for both directions: a line read at one speed and answered at
  // another would garble every command byte.
  if (speed != 0 && cfsetspeed(&raw, speed) != 0) return -1;
  if (tcsetattr(fd, TCSANOW, &raw) != 0) {
    serial_terminal_give_back();
    return -1;
  }
  return 0;
}

void serial_terminal_give_back() {
  if (taken) tcsetattr(line, TCSANOW, &saved);
}

void serial_terminal_catch_stops() {
  struct sigaction on_stop {};
  on_stop.sa_handler = [](int sig) {
    if (stop_signal == 0) stop_signal = sig;
  };
  // While one stop is being noted, the others wait: the first one wins.
  sigemptyset(&on_stop.sa_mask);
  for (int sig : serial_terminal_stop_signals) sigaddset(&on_stop.sa_mask, sig);
  for (int sig : serial_terminal_stop_signals) sigaction(sig, &on_stop, nullptr);
}

int serial_terminal_stop_signal() { return stop_signal; }

void serial_terminal_end_by_stop_signal() {
  if (stop_signal == 0) return;
  signal(stop_signal, SIG_DFL);
  raise(stop_signal);
}
