#include "monitor/line.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "monitor/report.h"
#include "monitor/serial_terminal.h"

int line = -1;
bool line_is_terminal = false;
const char *watched = "standard input";

namespace {

char watched_fd[32];

// Not waiting for carrier: a port whose modem lines are low would hold a
// blocking open for ever.  Every read waits in poll first, so the
// descriptor is made blocking again once it is set up.
int open_path(const options &o) {
  return open(o.path, (o.send_len > 0 ? O_RDWR : O_RDONLY) | O_NOCTTY | O_NONBLOCK);
}

int make_blocking(int fd) {
  const int flags = fcntl(fd, F_GETFL);
  return flags < 0 ? -1 : fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
}

// Takes the device for this monitor alone, as the serial tools people use
// do (an exclusive flock): a second watch of one device would split its
// frames between them.  False when another process holds it.
bool lock_device(int fd) { return flock(fd, LOCK_EX | LOCK_NB) == 0 || errno != EWOULDBLOCK; }

// Who holds the lock on fd's device, from /proc/locks: "process 1234
// (status_monitor)", or "another process" where that cannot be known.
void lock_holder(int fd, char *out, std::size_t room) {
  snprintf(out, room, "another process");
  struct stat st {};
  FILE *locks = fstat(fd, &st) == 0 ? fopen("/proc/locks", "r") : nullptr;
  if (locks == nullptr) return;
  char entry[256];
  while (fgets(entry, sizeof entry, locks) != nullptr) {
    char kind[16], how[16];
    unsigned long pid = 0, ino = 0;
    unsigned major_dev = 0, minor_dev = 0;
    // "1: FLOCK  ADVISORY  WRITE 1234 00:1a:3 0 EOF"
    if (sscanf(entry, "%*s %15s %*s %15s %lu %x:%x:%lu", kind, how, &pid, &major_dev, &minor_dev,
               &ino) != 6) {
      continue;
    }
    if (strcmp(kind, "FLOCK") != 0 || ino != st.st_ino || major_dev != major(st.st_dev) ||
        minor_dev != minor(st.st_dev)) {
      continue;
    }
    char path[64], name[64] = "";
    snprintf(path, sizeof path, "/proc/%lu/comm", pid);
    if (FILE *comm = fopen(path, "r")) {
      if (fgets(name, sizeof name, comm) == nullptr) name[0] = '\0';
      fclose(comm);
    }
    name[strcspn(name, "\n")] = '\0';
    snprintf(out, room, name[0] != '\0' ? "process %lu (%s)" : "process %lu", pid, name);
    break;
  }
  fclose(locks);
}

}  // namespace

int set_up_line(const options &o) {
  line = o.line;
  const bool is_stdin = line < 0 && (o.path == nullptr || strcmp(o.path, "-") == 0);
  if (is_stdin) {
    line = 0;
    // Raw, the person's own terminal would take no Ctrl-C, Ctrl-\ or Ctrl-Z.
    if (isatty(0) != 0) {
      return usage(
          "standard input is a terminal: name the device to read (or pipe a "
          "capture in)");
    }
  } else if (line < 0) {
    watched = o.path;
    line = open_path(o);
    if (line < 0 && o.reconnect && (errno == ENOENT || errno == ENODEV || errno == ENXIO)) {
      // Not there yet (an adapter plugged in after the service started):
      // waited for as one that went away is; the read loop says so.
      line_is_terminal = true;
      return -1;
    }
    if (line < 0) {
      report("cannot open %s: %s", o.path, strerror(errno));
      return 2;
    }
    if (isatty(line) != 0 && !lock_device(line)) {
      char holder[96];
      lock_holder(line, holder, sizeof holder);
      report("%s is in use by %s: one watch for each device", o.path, holder);
      close(line);
      return 1;
    }
  } else {
    snprintf(watched_fd, sizeof watched_fd, "--fd %d", line);
    watched = watched_fd;
  }
  const bool terminal = isatty(line) != 0;
  line_is_terminal = terminal;
  if (terminal && serial_terminal_is_own(line)) {
    return usage("that is this session's own terminal, not a line to read",
                 o.path != nullptr ? o.path : "--fd");
  }
  if (o.send_len > 0 && (is_stdin || (o.line < 0 && !terminal))) {
    return usage("--send needs a device or --fd to write to");
  }
  if (o.baud != 0 && !terminal) return usage("--baud is for a terminal only");
  if (o.reconnect && !terminal) return usage("--reconnect is for a device only", o.path);
  if (terminal && serial_terminal_take(line, o.baud) != 0) {
    report("cannot set the line up: %s", strerror(errno));
    return 1;
  }
  if (o.line < 0 && !is_stdin && make_blocking(line) != 0) {
    report("cannot set the line up: %s", strerror(errno));
    serial_terminal_give_back(false);
    return 1;
  }
  return -1;
}

int reopen_line(const options &o, char *held_by, std::size_t room) {
  held_by[0] = '\0';
  const int fd = open_path(o);
  if (fd < 0) return -1;
  pollfd p{fd, POLLIN, 0};
  // A path that opens but is still hung up (or now names the person's own
  // terminal) is not the device back.
  const bool usable = isatty(fd) != 0 && !serial_terminal_is_own(fd) && poll(&p, 1, 0) >= 0 &&
                      (p.revents & (POLLHUP | POLLERR | POLLNVAL)) == 0;
  if (usable && !lock_device(fd)) {
    lock_holder(fd, held_by, room);
    close(fd);
    return -1;
  }
  if (!usable || serial_terminal_take(fd, o.baud) != 0) {
    close(fd);
    return -1;
  }
  if (make_blocking(fd) != 0) {
    serial_terminal_give_back(false);
    serial_terminal_forget();
    close(fd);
    return -1;
  }
  return fd;
}
