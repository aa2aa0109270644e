// The board image's init: PID 1 of a test kernel on qemu's SA-1110 model.
//
// It gives the unit what a board gives it (devtmpfs, /proc, /dev/ttyS1 on the
// SA-11x0 UART that Linux calls ttySA1), starts the unchanged board binary in a
// session of its own, and reports on the console, one line per event with the
// guest's own monotonic clock, what the host needs to judge the run:
//
//   sa110-init: boot t=T
//   sa110-init: out t=T HEX            the unit's standard output, as it comes
//   sa110-init: err t=T HEX            its standard error (the first 2 KiB or so)
//   sa110-init: errors N lines, M unlike the first   all of it, tallied
//   sa110-init: release N after=T by=T   the controller's release N happened
//                                        in [after, by] (the heart-rate worker
//                                        taken off its semaphore's queue)
//   sa110-init: tx COUNT t=T           the UART's transmit count, as it grows
//   sa110-init: rx COUNT t=T           its receive count (flow-control bytes too)
//   sa110-init: exit STATUS t=T        the controller's end (STATUS as wait gives it)
//   sa110-init: settings IFLAG OFLAG CFLAG LFLAG VMIN VTIME   the line, read back
//   sa110-init: queued N               command bytes left unread on the line
//   sa110-init: set KEY NSEMS MODE C0 C1 ...   a semaphore set left behind
//   sa110-init: process PID PPID STATE WCHAN RSS PSS TTY   the controller, while
//                                      it runs, or a worker (memory in KiB; TTY
//                                      the controlling terminal's number, 0 for none)
//   sa110-init: done
//
// The kernel command line may carry:
//   sa110.nodevice    no /dev/ttyS1: the open fails
//   sa110.portless    the 8250 driver's own ttyS1 left in place: a node with no
//                     port behind it
//   sa110.grace=S     seconds to watch after the controller ends, or after the
//                     last frame asked for
//   sa110.frames=N    report once N frames have left, without waiting for the
//                     controller's end
//   sa110.nosample    no looks at the release set or the UART: only the unit's
//                     own work
//   sa110.cpu         at the end, each process's CPU time, the workers ended for
//                     it ("cpu PID USER_US SYSTEM_US")
//   sa110.scenario=NAME, one of:
//     leftover_counts a release set left with counts 0 2 0 0 0 3 before the start
//     short_set       a release set of three semaphores left before the start
//                     (each set made is reported: "scenario set KEY NSEMS MODE C0 ...")
//     stop_cont       the command receiver stopped once it is queued on its
//                     semaphore, 25 s or more in, and continued 20 s later, each
//                     act with the state it found ("act stop 5 in_wait=1
//                     left_wait=1 t=T", "act cont 5 t=T")
//     unread_stdout   the unit's standard output a pipe whose reader has gone
//                     before it starts: a console that nobody reads
//     later_run       once the first controller has ended, the unit started a
//                     second time, the first run's workers left as they are
//                     ("start 2 t=T")
//     later_run_ended_first   the same, the first run's whole process group
//                     ended first, as the board's start script does ("act
//                     end_group PGID ended=N t=T")
//                     In both, a release is the controller's next sleep (its
//                     voluntary context switches), whichever family of
//                     workers takes it; releases are numbered across runs.
//
// Built like the board binary (static, klibc, every instruction ARMv4), and
// held to the same check.  Where glibc's headers and klibc disagree it calls
// the kernel itself (clock_gettime, semctl).
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/sem.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>

extern "C" {
int reboot(int cmd);
}

namespace {

constexpr long sys_clock_gettime = 263;  // ARM EABI, 32-bit time
constexpr long sys_semctl = 300;
constexpr long sys_wait4 = 114;
constexpr int getpid_cmd = 11, getncnt_cmd = 14, getval_cmd = 12, ipc_stat_cmd = 2;
constexpr int ipc_64 = 0x100;  // glibc's semid_ds is the kernel's 64-bit layout
constexpr int frame_size = 1028;
constexpr int release_key = 0x1234, command_key = 0x1235;

long system_call(long number, long a, long b, long c, long d = 0) {
  register long r7 __asm__("r7") = number;
  register long r0 __asm__("r0") = a;
  register long r1 __asm__("r1") = b;
  register long r2 __asm__("r2") = c;
  register long r3 __asm__("r3") = d;
  __asm__ volatile("svc #0" : "+r"(r0) : "r"(r7), "r"(r1), "r"(r2), "r"(r3) : "memory");
  return r0;
}

struct guest_time {
  long sec, nsec;
};

// Microseconds on the guest's monotonic clock.  Integers throughout: klibc's
// formatted printing has no floating point.
using micros = long long;
constexpr micros second = 1000000;

micros now() {
  guest_time t{};
  system_call(sys_clock_gettime, CLOCK_MONOTONIC, reinterpret_cast<long>(&t), 0);
  return static_cast<micros>(t.sec) * second + t.nsec / 1000;
}

// "S.UUUUUU"
const char *seconds_text(micros t, char *out, size_t room) {
  snprintf(out, room, "%lld.%06lld", t / second, t % second);
  return out;
}

void say(const char *text) {
  char line[600];
  const int n = snprintf(line, sizeof line, "sa110-init: %s\n", text);
  if (n > 0) write(1, line, static_cast<size_t>(n) < sizeof line ? n : sizeof line - 1);
}

void say_at(const char *what, micros t) {
  char text[96], at[24];
  snprintf(text, sizeof text, "%s t=%s", what, seconds_text(t, at, sizeof at));
  say(text);
}

// The unit's output, relayed as hex so that no byte of it can look like a
// report or upset the console: one report for up to 200 bytes.
constexpr ssize_t relay_chunk = 200;

void say_bytes(const char *tag, const unsigned char *data, ssize_t n) {
  char text[520], when[24];
  int at = snprintf(text, sizeof text, "%s t=%s ", tag, seconds_text(now(), when, sizeof when));
  for (ssize_t i = 0; i < n; ++i) at += snprintf(text + at, sizeof text - at, "%02x", data[i]);
  say(text);
}

void relay(const char *tag, int from) {
  unsigned char data[relay_chunk];
  const ssize_t n = read(from, data, sizeof data);
  if (n > 0) say_bytes(tag, data, n);
}

// The unit's standard error, relayed up to a point and tallied by line: a
// flood of failed-wait reports (a set too short) would take the console
// minutes to carry.
struct error_tally {
  static constexpr long relay_limit = 2048;
  long relayed = 0, lines = 0, unlike_first = 0;
  char first[96] = "", current[96] = "";
  size_t first_length = 0, current_length = 0;
  bool overlong = false;
};

void take_errors(error_tally &e, int from) {
  unsigned char data[4096];
  const ssize_t n = read(from, data, sizeof data);
  if (n <= 0) return;
  for (ssize_t i = 0; i < n; ++i) {
    if (data[i] != '\n') {
      if (e.current_length < sizeof e.current) {
        e.current[e.current_length++] = static_cast<char>(data[i]);
      } else {
        e.overlong = true;
      }
      continue;
    }
    if (e.lines++ == 0) {
      memcpy(e.first, e.current, e.current_length);
      e.first_length = e.current_length;
    } else if (e.overlong || e.current_length != e.first_length ||
               memcmp(e.current, e.first, e.first_length) != 0) {
      ++e.unlike_first;
    }
    e.current_length = 0;
    e.overlong = false;
  }
  if (e.relayed >= error_tally::relay_limit) return;
  e.relayed += n;
  for (ssize_t at = 0; at < n && at < error_tally::relay_limit; at += relay_chunk) {
    say_bytes("err", data + at, n - at < relay_chunk ? n - at : relay_chunk);
  }
}

// The kernel's struct rusage on 32-bit ARM: the two times first, as
// seconds and microseconds.
struct kernel_rusage {
  long user_s, user_us, system_s, system_us;
  long rest[14];
};

// Ends a process it is the parent of and reports what it cost: CPU time,
// user and kernel, as the guest's scheduler accounts it.
pid_t reap(pid_t pid, int options, int *status, kernel_rusage *usage) {
  return static_cast<pid_t>(system_call(sys_wait4, pid, reinterpret_cast<long>(status), options,
                                        reinterpret_cast<long>(usage)));
}

void say_cpu(pid_t pid, const kernel_rusage &u) {
  char text[96];
  snprintf(text, sizeof text, "cpu %d %lld %lld", pid,
           static_cast<micros>(u.user_s) * second + u.user_us,
           static_cast<micros>(u.system_s) * second + u.system_us);
  say(text);
}

long semctl_call(int set, int n, int cmd, void *arg = nullptr) {
  return system_call(sys_semctl, set, n, cmd, reinterpret_cast<long>(arg));
}

// ttySA1's counts, sent and received, from one read of the serial core's
// table; -1 for one that cannot be read.
struct uart_counts {
  long tx = -1, rx = -1;
};

uart_counts read_uart_counts() {
  uart_counts c;
  const int f = open("/proc/tty/driver/ttySA", O_RDONLY);
  if (f < 0) return c;
  char text[1024];
  const ssize_t n = read(f, text, sizeof text - 1);
  close(f);
  if (n <= 0) return c;
  text[n] = '\0';
  const char *line = strstr(text, "\n1:");
  if (line == nullptr) return c;
  const char *tx = strstr(line, "tx:");
  const char *rx = strstr(line, "rx:");
  if (tx != nullptr) c.tx = strtol(tx + 3, nullptr, 10);
  if (rx != nullptr) c.rx = strtol(rx + 3, nullptr, 10);
  return c;
}

bool read_file(const char *path, char *out, size_t room) {
  const int f = open(path, O_RDONLY);
  if (f < 0) return false;
  const ssize_t n = read(f, out, room - 1);
  close(f);
  out[n > 0 ? n : 0] = '\0';
  return n > 0;
}

void pause_for(micros t) {
  timespec p{};
  p.tv_sec = static_cast<time_t>(t / second);
  p.tv_nsec = static_cast<long>(t % second) * 1000;
  nanosleep(&p, nullptr);
}

void make_line() {
  char dev[32];
  if (!read_file("/sys/class/tty/ttySA1/dev", dev, sizeof dev)) {
    say("no ttySA1 in /sys");
    return;
  }
  char *colon = nullptr;
  const unsigned long major = strtoul(dev, &colon, 10);
  const unsigned long minor = strtoul(colon + 1, nullptr, 10);
  // The kernel's device number for small majors and minors (glibc's makedev
  // is not in klibc).
  mknod("/dev/ttyS1", S_IFCHR | 0600, static_cast<dev_t>(major << 8 | minor));
}

// The heart-rate worker waits on semaphore 0 from about 10 s into a cycle
// until the next release, which takes it off the queue.  Sampled every
// millisecond near where a release or a frame is due, now and then otherwise.
struct watch {
  int releases = 0;
  // The semaphore's last-changed-by process before the unit started: 0, or
  // whoever made a set left for it (the init itself).
  long initial_pid = 0;
  micros waiting_since = 0, candidate_after = -1, candidate_by = 0, last_release = 0;
  bool was_waiting = false;
  long tx = 0, rx = 0;
  // With later runs: the releases seen as the current controller's sleeps.
  pid_t controller = 0;
  long switches = -1;
  micros previous_look = 0, fast_until = 0;
};

// How often a process has blocked of its own accord; -1 once it is gone.
long voluntary_switches(pid_t pid) {
  char path[48], status[4096];
  snprintf(path, sizeof path, "/proc/%d/status", pid);
  if (!read_file(path, status, sizeof status)) return -1;
  const char *at = strstr(status, "\nvoluntary_ctxt_switches:");
  return at != nullptr ? strtol(at + 26, nullptr, 10) : -1;
}

// Reports one of the UART's counts ("tx" or "rx") when it has changed.
void report_count(const char *name, long count, long &last) {
  if (count == last || count < 0) return;
  last = count;
  char text[64];
  snprintf(text, sizeof text, "%s %ld", name, count);
  say_at(text, now());
}

// One look at the release set and the UART; returns how long until the next
// is worth taking, in milliseconds.
// The release held as a candidate, confirmed: reported with its bracket.
void say_release(watch &w) {
  char text[96], a[24], b[24];
  snprintf(text, sizeof text, "release %d after=%s by=%s", ++w.releases,
           seconds_text(w.candidate_after, a, sizeof a), seconds_text(w.candidate_by, b, sizeof b));
  say(text);
  w.last_release = w.candidate_after;
  w.candidate_after = -1;
}

// A release of a later run's controller: the controller's sleep that
// follows it.  Two families of workers may wait on the same semaphores then,
// and whichever takes a release, the controller's own sleep marks it; of a
// burst of blocks (start-up), the last is the one before the long sleep.
void sample_controller(watch &w, micros before) {
  const long n = voluntary_switches(w.controller);
  const micros after = now();
  if (n >= 0 && w.switches >= 0 && n != w.switches) {
    w.candidate_after = w.previous_look;
    w.candidate_by = after;
  }
  if (n >= 0) w.switches = n;
  w.previous_look = before;
  if (w.candidate_after >= 0 && after - w.candidate_by >= second) say_release(w);
}

int sample(watch &w, micros start) {
  const micros before = now();
  const int set = w.controller > 0 ? -1 : semget(release_key, 0, 0);
  if (w.controller > 0) {
    // Reading a process's status costs the guest far more than a semaphore's
    // count: looked at only about when a release is due.
    const micros since = before - w.last_release;
    if (before < w.fast_until || w.releases == 0 || w.candidate_after >= 0 ||
        (since > 19900 * 1000 && since < 20500 * 1000)) {
      // A change found at a window's start is bracketed back to the last
      // look that read the status: wide, and seen as such.
      sample_controller(w, before);
    }
  } else if (set >= 0) {
    const long waiting = semctl_call(set, 0, getncnt_cmd);
    const long last_pid = semctl_call(set, 0, getpid_cmd);
    const micros after = now();
    bool released = waiting == 0 && w.was_waiting;
    if (w.releases == 0 && w.candidate_after < 0) {
      released = released || last_pid != w.initial_pid;
    }
    if (released && w.candidate_after < 0) {
      w.candidate_after = w.waiting_since;
      w.candidate_by = after;
    } else if (w.candidate_after >= 0 && waiting > 0) {
      w.candidate_after = -1;  // back at once: not a release
    }
    if (w.candidate_after >= 0 && after - w.candidate_by >= 2 * second) say_release(w);
    if (w.candidate_after < 0 && (waiting > 0 || w.releases == 0)) w.waiting_since = before;
    w.was_waiting = waiting > 0;
  } else {
    w.waiting_since = before;
  }
  const uart_counts counts = read_uart_counts();
  report_count("tx", counts.tx, w.tx);
  // What the ground sent, as the UART took it in (flow-control bytes too,
  // which never reach a reader).
  report_count("rx", counts.rx, w.rx);
  if (before < w.fast_until) return 1;
  // A release already seen only has to stay one: that is judged coarsely.
  if (w.candidate_after >= 0) return 50;
  if (w.releases == 0) return now() - start < 30 * second ? 1 : 50;
  const micros into = now() - w.last_release;
  const bool frame_due =
      into > 9800 * 1000 && into < 10800 * 1000 && w.tx < w.releases * frame_size;
  // Only about when it is due: a release that does not come (no worker
  // waits, as with a set too short) must not keep the init looking every
  // millisecond, which would take the guest's whole CPU.
  const bool release_due = w.controller > 0 ? into > 19900 * 1000 && into < 20500 * 1000
                                            : into > 19800 * 1000 && into < 21000 * 1000;
  return frame_due || release_due ? 1 : 50;
}

// What /proc/PID/stat says of a process: "PID (NAME) STATE PPID PGRP
// SESSION TTY ...", the name possibly with blanks of its own.
struct process_stat {
  char state = '?';
  long ppid = 0, tty = 0;
};

bool read_process_stat(pid_t pid, process_stat &p) {
  char path[48], stat[512];
  snprintf(path, sizeof path, "/proc/%d/stat", pid);
  if (!read_file(path, stat, sizeof stat)) return false;
  const char *rest = strrchr(stat, ')');
  if (rest == nullptr || rest[1] == '\0' || rest[2] == '\0') return false;
  p.state = rest[2];
  char *field = nullptr;
  p.ppid = strtol(rest + 3, &field, 10);
  strtol(field, &field, 10);  // process group
  strtol(field, &field, 10);  // session
  p.tty = strtol(field, nullptr, 10);
  return true;
}

// Makes the release set before the unit starts, as an earlier run may have
// left it, and says so.
void leave_release_set(int nsems, const int *counts) {
  constexpr int setval_cmd = 16;
  const int set = semget(release_key, nsems, IPC_CREAT | 0666);
  char text[160];
  int at = snprintf(text, sizeof text, "scenario set %#x %d 666", release_key, nsems);
  for (int n = 0; n < nsems; ++n) {
    semctl_call(set, n, setval_cmd, reinterpret_cast<void *>(static_cast<long>(counts[n])));
    at += snprintf(text + at, sizeof text - at, " %d", counts[n]);
  }
  say(text);
}

// Worker n of the unit: its children in the order they were forked.
pid_t worker_pid(pid_t unit, int n) {
  int found = 0;
  for (pid_t pid = unit + 1; pid < unit + 64; ++pid) {
    process_stat p;
    if (!read_process_stat(pid, p) || p.ppid != unit) continue;
    if (found++ == n) return pid;
  }
  return -1;
}

char process_state(pid_t pid) {
  process_stat p;
  return read_process_stat(pid, p) ? p.state : '?';
}

// The stop and continue of the command receiver: stopped once it is queued
// on its semaphore, 25 s or more into the run, continued a cycle later.  Each
// act is reported with the state it found.
struct stop_cont {
  int stage = 0;  // 0: to stop, 1: to continue, 2: done
  micros stopped_at = 0;
};

void stop_and_continue(stop_cont &sc, pid_t unit, micros start) {
  constexpr int receiver = 5;
  const micros t = now();
  if (sc.stage == 0 && t - start >= 25 * second) {
    const int set = semget(release_key, 0, 0);
    const pid_t pid = worker_pid(unit, receiver);
    if (set < 0 || pid < 0 || semctl_call(set, receiver, getncnt_cmd) != 1) return;
    kill(pid, SIGSTOP);
    // Until it is stopped, or gone.
    for (char state = process_state(pid); state != 'T' && state != '?';
         state = process_state(pid)) {
      pause_for(1000);
    }
    const long left = semctl_call(set, receiver, getncnt_cmd);
    char text[96];
    snprintf(text, sizeof text, "act stop %d in_wait=1 left_wait=%d", receiver, left == 0 ? 1 : 0);
    say_at(text, now());
    sc.stopped_at = now();
    sc.stage = 1;
  } else if (sc.stage == 1 && t - sc.stopped_at >= 20 * second) {
    kill(worker_pid(unit, receiver), SIGCONT);
    char text[48];
    snprintf(text, sizeof text, "act cont %d", receiver);
    say_at(text, now());
    sc.stage = 2;
  }
}

void final_report(pid_t first, pid_t unit) {
  const int line = open("/dev/ttyS1", O_RDWR | O_NOCTTY | O_NONBLOCK);
  termios t{};
  if (line >= 0 && tcgetattr(line, &t) == 0) {
    char text[128];
    snprintf(text, sizeof text, "settings %o %o %o %o %u %u", t.c_iflag, t.c_oflag, t.c_cflag,
             t.c_lflag, t.c_cc[VMIN], t.c_cc[VTIME]);
    say(text);
    int queued = -1;
    ioctl(line, FIONREAD, &queued);
    snprintf(text, sizeof text, "queued %d", queued);
    say(text);
  }
  for (const int key : {release_key, command_key}) {
    const int set = semget(key, 0, 0);
    if (set < 0) continue;
    semid_ds info{};
    semctl_call(set, 0, ipc_stat_cmd | ipc_64, &info);
    char text[160];
    int at = snprintf(text, sizeof text, "set %#x %lu %o", key,
                      static_cast<unsigned long>(info.sem_nsems), info.sem_perm.mode & 0777);
    for (unsigned long n = 0; n < info.sem_nsems && n < 16; ++n) {
      at += snprintf(text + at, sizeof text - at, " %ld",
                     semctl_call(set, static_cast<int>(n), getval_cmd));
    }
    say(text);
  }
  // The controller, while it runs, and its workers, forked just after it:
  // its children, or init's once it has ended.
  for (pid_t pid = first; pid < unit + 64; ++pid) {
    process_stat p;
    if (!read_process_stat(pid, p)) continue;
    const char state = p.state;
    const long ppid = p.ppid, tty = p.tty;
    if (pid != unit && ppid != unit && ppid != 1) continue;
    if (state == 'Z') continue;
    char path[48], wchan[64] = "?";
    snprintf(path, sizeof path, "/proc/%d/wchan", pid);
    read_file(path, wchan, sizeof wchan);
    snprintf(path, sizeof path, "/proc/%d/smaps_rollup", pid);
    char smaps[1024] = "";
    read_file(path, smaps, sizeof smaps);
    const char *rss = strstr(smaps, "\nRss:");
    const char *pss = strstr(smaps, "\nPss:");
    char text[200];
    snprintf(text, sizeof text, "process %d %ld %c %s %ld %ld %ld", pid, ppid, state, wchan,
             rss != nullptr ? strtol(rss + 5, nullptr, 10) : -1L,
             pss != nullptr ? strtol(pss + 5, nullptr, 10) : -1L, tty);
    say(text);
  }
}

// Starts the board binary in a session of its own, its standard output and
// error the given pipes' write ends, standard input /dev/null.
pid_t start_unit(int out_w, int err_w) {
  const pid_t unit = fork();
  if (unit == 0) {
    setsid();
    const int null_device = open("/dev/null", O_RDWR);
    dup2(null_device, 0);
    dup2(out_w, 1);
    dup2(err_w, 2);
    for (int fd = 3; fd < 32; ++fd) close(fd);
    char name[] = "/sa110_control";
    char *argv[] = {name, nullptr};
    char *envp[] = {nullptr};
    execve(name, argv, envp);
    _exit(127);
  }
  return unit;
}

// Ends an earlier run's whole process group (its controller has ended; its
// workers, init's children now, are reaped here), as the board's start
// script does before a new start.
void end_group(pid_t group) {
  const micros at = now();
  kill(-group, SIGKILL);
  int ended = 0, status = 0;
  while (reap(-group, 0, &status, nullptr) > 0) ++ended;
  char text[64];
  snprintf(text, sizeof text, "act end_group %d ended=%d", group, ended);
  say_at(text, at);
}

}  // namespace

int main() {
  mkdir("/dev", 0755);
  mkdir("/proc", 0555);
  mkdir("/sys", 0555);
  mount("devtmpfs", "/dev", "devtmpfs", 0, nullptr);
  mount("proc", "/proc", "proc", 0, nullptr);
  mount("sysfs", "/sys", "sysfs", 0, nullptr);
  const int console = open("/dev/console", O_RDWR | O_NOCTTY);
  if (console >= 0) {
    dup2(console, 1);
    dup2(console, 2);
  }
  const micros start = now();
  say_at("boot", start);
  char cmdline[512] = "";
  read_file("/proc/cmdline", cmdline, sizeof cmdline);
  // devtmpfs names the 8250 driver's ports ttyS0-3 (collie's PCMCIA serial
  // cards): the unit's /dev/ttyS1 must be the SA-11x0 UART's, or nothing.
  // "sa110.portless" keeps that node, with no port behind it, as a board
  // whose /dev/ttyS1 belongs to the wrong driver would have it.
  if (strstr(cmdline, "sa110.portless") == nullptr) {
    unlink("/dev/ttyS1");
    if (strstr(cmdline, "sa110.nodevice") == nullptr) make_line();
  } else {
    struct stat node {};
    char text[64];
    snprintf(text, sizeof text, "portless node %s %lu %lu",
             stat("/dev/ttyS1", &node) == 0 ? "kept" : "missing",
             static_cast<unsigned long>(node.st_rdev >> 8),
             static_cast<unsigned long>(node.st_rdev & 0xff));
    say(text);
  }
  const char *grace_arg = strstr(cmdline, "sa110.grace=");
  const micros grace = (grace_arg != nullptr ? strtol(grace_arg + 12, nullptr, 10) : 2) * second;
  const char *frames_arg = strstr(cmdline, "sa110.frames=");
  const long frames = frames_arg != nullptr ? strtol(frames_arg + 13, nullptr, 10) : 0;

  // "sa110.scenario=NAME": what a run of that name does to the unit.
  char scenario[32] = "";
  const char *scenario_arg = strstr(cmdline, "sa110.scenario=");
  if (scenario_arg != nullptr) {
    size_t n = 0;
    for (const char *c = scenario_arg + 15; *c > ' ' && n + 1 < sizeof scenario; ++c) {
      scenario[n++] = *c;
    }
    scenario[n] = '\0';
  }
  if (strcmp(scenario, "leftover_counts") == 0) {
    const int counts[6] = {0, 2, 0, 0, 0, 3};
    leave_release_set(6, counts);
  } else if (strcmp(scenario, "short_set") == 0) {
    const int counts[3] = {0, 0, 0};
    leave_release_set(3, counts);
  }

  // Read before the unit can touch the set.
  const int left_set = semget(release_key, 0, 0);
  const long initial_pid = left_set >= 0 ? semctl_call(left_set, 0, getpid_cmd) : 0;

  int out[2], err[2];
  pipe(out);
  pipe(err);
  const bool later_run = strcmp(scenario, "later_run") == 0;
  const bool ended_first = strcmp(scenario, "later_run_ended_first") == 0;
  int runs_left = later_run || ended_first ? 1 : 0;
  const pid_t first = start_unit(out[1], err[1]);
  pid_t unit = first;
  if (runs_left == 0) {
    close(out[1]);
    close(err[1]);
  }
  if (strcmp(scenario, "unread_stdout") == 0) {
    // Gone before the unit's first write; poll passes over a negative one.
    close(out[0]);
    out[0] = -1;
    say("stdout unread");
  }
  // Without sampling the init only relays output and waits, so that what the
  // unit's processes cost is theirs alone.
  const bool sampling = strstr(cmdline, "sa110.nosample") == nullptr;
  watch w;
  w.initial_pid = initial_pid;
  if (runs_left > 0) w.controller = unit;
  kernel_rusage controller_cost{};
  bool reaped = false;
  micros ended = -1;
  stop_cont sc;
  error_tally errors;
  const bool stopping = strcmp(scenario, "stop_cont") == 0;
  while (ended < 0 || now() - ended < grace) {
    int next_ms = sampling ? sample(w, start) : 50;
    if (stopping && sc.stage < 2) {
      stop_and_continue(sc, unit, start);
      if (next_ms > 10) next_ms = 10;
    }
    pollfd p[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
    if (poll(p, 2, next_ms) > 0) {
      if (p[0].revents & POLLIN) relay("out", out[0]);
      if (p[1].revents & POLLIN) take_errors(errors, err[0]);
    }
    int status = 0;
    if (ended < 0 && frames > 0 && w.tx >= frames * frame_size) ended = now();
    if (ended < 0 && reap(unit, WNOHANG, &status, &controller_cost) == unit) {
      reaped = true;
      ended = now();
      char text[48];
      snprintf(text, sizeof text, "exit %d", status);
      say_at(text, ended);
      if (runs_left > 0) {
        // The unit again, as a board started twice in one boot runs it.
        --runs_left;
        if (ended_first) end_group(unit);
        unit = start_unit(out[1], err[1]);
        say_at("start 2", now());
        if (runs_left == 0) {
          close(out[1]);
          close(err[1]);
        }
        w.controller = unit;
        w.switches = -1;
        w.fast_until = now() + 2 * second;
        reaped = false;
        ended = -1;
      }
    }
  }
  while (out[0] >= 0) {
    pollfd p[1] = {{out[0], POLLIN, 0}};
    if (poll(p, 1, 0) <= 0) break;
    relay("out", out[0]);
  }
  {
    char text[64];
    snprintf(text, sizeof text, "errors %ld lines, %ld unlike the first", errors.lines,
             errors.unlike_first);
    say(text);
  }
  final_report(first, unit);
  if (strstr(cmdline, "sa110.cpu") != nullptr && reaped) {
    // The workers never end by themselves: ended here, once every report
    // about them is out, each one's cost is known to the microsecond.
    say_cpu(unit, controller_cost);
    for (pid_t pid = unit + 1; pid < unit + 64; ++pid) {
      if (kill(pid, SIGKILL) != 0) continue;
      kernel_rusage cost{};
      int status = 0;
      if (reap(pid, 0, &status, &cost) == pid) say_cpu(pid, cost);
    }
  }
  say("done");
  sync();
  reboot(0x4321fedc);  // power off
  for (;;) pause_for(3600 * second);
}
