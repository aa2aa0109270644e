/*
 * Builds the surroundings a test runs in and takes them down again in destructors. The semaphore
 * set and the channels replace what the globals sem_id and the four pipe arrays hold, so they must
 * exist before a child is forked: the child works on the copies it gets at the fork. Parent and
 * child then meet only through kernel objects such as semaphores, pipes and terminals. The read
 * helpers check for waiting bytes first, so a silent peer costs a time-out and not a hang.
 */
#include "tests/support.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <sys/sem.h>
#include <sys/wait.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>

#include "acquisition/channels.h"
#include "link/serial_line.h"
#include "pacing/release.h"

private_release_set::private_release_set(int nsems, std::vector<int> counts)
    : id(semget(IPC_PRIVATE, nsems, IPC_CREAT | 0600)), saved_sem_id(sem_id) {
  // Semaphores beyond the end of `counts` keep the value a new set starts with, which is zero on
  // Linux.
  for (std::size_t i = 0; i < counts.size(); ++i) {
    semctl(id, static_cast<int>(i), SETVAL, counts[i]);
  }
  sem_id = id;
}

private_release_set::~private_release_set() {
  // A System V set outlives the process that made it, so it has to be removed explicitly.
  semctl(id, 0, IPC_RMID);
  sem_id = saved_sem_id;
}

int semaphore_count(int set, int n) { return semctl(set, n, GETVAL); }

std::vector<int> semaphore_counts(int set, int nsems) {
  std::vector<int> counts;
  for (int n = 0; n < nsems; ++n) counts.push_back(semaphore_count(set, n));
  return counts;
}

forked_child::forked_child(const std::function<void()> &body, bool capture_stderr) {
  int err[2] = {-1, -1};
  if (capture_stderr && pipe(err) != 0) abort();
  // Text still buffered at the fork would exist in both processes and could be printed twice.
  fflush(stdout);
  fflush(stderr);
  pid = fork();
  if (pid == 0) {
    if (capture_stderr) {
      dup2(err[1], 2);
      close(err[0]);
      close(err[1]);
    }
    body();
    // Leaves without exit handlers or stdio flushing, so the child never goes on into the test
    // runner's code.
    _exit(0);
  }
  if (capture_stderr) {
    // While the parent held this write end, reading could not reach end-of-file after the child's
    // death.
    close(err[1]);
    stderr_fd = err[0];
  }
}

forked_child::~forked_child() {
  stop();
  if (stderr_fd >= 0) close(stderr_fd);
}

void forked_child::stop() {
  if (pid > 0) {
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
    // Makes a second stop harmless; a test that reaps the child itself sets -1 for the same
    // reason.
    pid = -1;
  }
}

char forked_child::state() const {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  std::getline(stat, line);
  // The command name stands in parentheses and may itself contain spaces or a ')', so the last one
  // is sought: in "12 (a) b) S 1" the state is two characters after it.
  const auto close_paren = line.rfind(')');
  return close_paren == std::string::npos || close_paren + 2 >= line.size() ? '?'
                                                                            : line[close_paren + 2];
}

bool forked_child::wait_until_sleeping(double timeout_s) const {
  return wait_until_blocked_in("", timeout_s);
}

bool forked_child::wait_until_blocked_in(const char *where, double timeout_s) const {
  const double end = clock_s() + timeout_s;
  while (clock_s() < end) {
    std::ifstream wchan("/proc/" + std::to_string(pid) + "/wchan");
    std::string name;
    std::getline(wchan, name);
    if (state() == 'S' && name.find(where) != std::string::npos) return true;
    sleep_s(0.001);
  }
  return false;
}

std::string forked_child::stderr_text(double quiet_s) {
  std::string text;
  while (wait_readable(stderr_fd, quiet_s)) {
    char chunk[512];
    const ssize_t n = read(stderr_fd, chunk, sizeof chunk);
    if (n <= 0) break;
    text.append(chunk, static_cast<std::size_t>(n));
  }
  return text;
}

private_channels::private_channels() { create_reading_channels(); }

private_channels::~private_channels() {
  for (int *channel : {heart_rate_pipe, therm_bat_pipe, resp_rate_pipe, picture_pipe}) {
    close(channel[0]);
    close(channel[1]);
    channel[0] = channel[1] = -1;
  }
}

int queued(int descriptor) {
  int n = -1;
  ioctl(descriptor, FIONREAD, &n);
  return n;
}

bytes drain(int descriptor) {
  // When nothing waits, or the count fails with -1, the size is 0 and the read that could block is
  // skipped.
  bytes out(static_cast<std::size_t>(queued(descriptor) > 0 ? queued(descriptor) : 0));
  if (!out.empty()) {
    const ssize_t n = read(descriptor, out.data(), out.size());
    out.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
  }
  return out;
}

bool wait_readable(int descriptor, double timeout_s) {
  pollfd p{descriptor, POLLIN, 0};
  // Whole milliseconds: 0.05 s becomes 50, and anything under 0.001 s only polls. A hang-up with
  // no data left counts as not readable.
  return poll(&p, 1, static_cast<int>(timeout_s * 1000)) == 1 && (p.revents & POLLIN);
}

bytes read_exactly(int descriptor, std::size_t n, double timeout_s) {
  bytes out;
  const double end = clock_s() + timeout_s;
  while (out.size() < n) {
    const double left = end - clock_s();
    if (left <= 0 || !wait_readable(descriptor, left)) break;
    unsigned char chunk[4096];
    // Never asks for more than is missing, so later bytes stay queued: for n = 5000, at most 4096
    // and then the remainder.
    const std::size_t want = std::min(sizeof chunk, n - out.size());
    const ssize_t got = read(descriptor, chunk, want);
    if (got <= 0) break;
    out.insert(out.end(), chunk, chunk + got);
  }
  return out;
}

double clock_s() {
  timespec t{};
  clock_gettime(CLOCK_MONOTONIC, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

void sleep_s(double seconds) {
  timespec t{};
  t.tv_sec = static_cast<time_t>(seconds);
  // The fraction goes into nanoseconds: 2.5 s gives 2 and 500000000.
  t.tv_nsec = static_cast<long>((seconds - static_cast<double>(t.tv_sec)) * 1e9);
  nanosleep(&t, nullptr);
}

pty_pair::pty_pair() {
  master = posix_openpt(O_RDWR | O_NOCTTY);
  // The slave can be opened only after the master has been granted and unlocked.
  grantpt(master);
  unlockpt(master);
  slave_path = ptsname(master);
  slave = open(slave_path.c_str(), O_RDWR | O_NOCTTY);
}

pty_pair::~pty_pair() {
  if (slave >= 0) close(slave);
  if (master >= 0) close(master);
}

void pty_pair::make_raw(unsigned char vmin, unsigned char vtime) {
  termios t{};
  tcgetattr(slave, &t);
  cfmakeraw(&t);
  // Set after cfmakeraw, which in glibc writes VMIN and VTIME itself.
  t.c_cc[VMIN] = vmin;
  t.c_cc[VTIME] = vtime;
  tcsetattr(slave, TCSANOW, &t);
}

saved_fd::saved_fd() : value(fd) {}
// Restores the number only; whatever the test opened in between is the test's to close.
saved_fd::~saved_fd() { fd = value; }

std::string hex(const bytes &b) {
  std::string s;
  char two[4];
  for (unsigned char c : b) {
    snprintf(two, sizeof two, "%02x", c);
    s += two;
  }
  return s;
}
