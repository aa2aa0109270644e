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

namespace {

// Not waiting for carrier: a port whose modem lines are low would hold a
// blocking open for ever.  Every read waits in poll first, so the
// descriptor is made blocking again once it is set up.
int open_path(const line_settings &s) {
  return open(s.path, (s.sends ? O_RDWR : O_RDONLY) | O_NOCTTY | O_NONBLOCK);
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

const char *line_watched(const line_state &line) {
  return line.path != nullptr      ? line.path
         : line.fd_name[0] != '\0' ? line.fd_name
                                   : "standard input";
}

int set_up_line(const line_settings &s, line_state *line, line_refusal *refusal) {
  *line = line_state{};
  line->fd = s.fd;
  const auto refuse = [refusal](const char *problem, const char *value = nullptr) {
    *refusal = {problem, value};
    return 2;
  };
  const bool is_stdin = s.fd < 0 && (s.path == nullptr || strcmp(s.path, "-") == 0);
  if (is_stdin) {
    line->fd = 0;
    // Raw, the person's own terminal would take no Ctrl-C, Ctrl-\ or Ctrl-Z.
    if (isatty(0) != 0) {
      return refuse(
          "standard input is a terminal: name the device to read (or pipe a "
          "capture in)");
    }
  } else if (s.fd < 0) {
    line->path = s.path;
    line->fd = open_path(s);
    if (line->fd < 0 && s.reconnect && (errno == ENOENT || errno == ENODEV || errno == ENXIO)) {
      // Not there yet (an adapter plugged in after the service started):
      // waited for as one that went away is; the read loop says so.
      line->is_terminal = true;
      return -1;
    }
    if (line->fd < 0) {
      report("cannot open %s: %s", s.path, strerror(errno));
      return 2;
    }
    if (isatty(line->fd) != 0 && !lock_device(line->fd)) {
      char holder[96];
      lock_holder(line->fd, holder, sizeof holder);
      report("%s is in use by %s: one watch for each device", s.path, holder);
      close(line->fd);
      return 1;
    }
  } else {
    snprintf(line->fd_name, sizeof line->fd_name, "--fd %d", s.fd);
  }
  const bool terminal = isatty(line->fd) != 0;
  line->is_terminal = terminal;
  if (terminal && serial_terminal_is_own(line->fd)) {
    return refuse("that is this session's own terminal, not a line to read",
                  s.path != nullptr ? s.path : "--fd");
  }
  if (s.sends && (is_stdin || (s.fd < 0 && !terminal))) {
    return refuse("--send needs a device or --fd to write to");
  }
  if (s.baud != 0 && !terminal) return refuse("--baud is for a terminal only");
  if (s.reconnect && !terminal) return refuse("--reconnect is for a device only", s.path);
  if (terminal && serial_terminal_take(line->fd, s.baud) != 0) {
    report("cannot set the line up: %s", strerror(errno));
    return 1;
  }
  if (s.fd < 0 && !is_stdin && make_blocking(line->fd) != 0) {
    report("cannot set the line up: %s", strerror(errno));
    serial_terminal_give_back(false);
    return 1;
  }
  return -1;
}

int reopen_line(const line_settings &s, char *held_by, std::size_t room) {
  held_by[0] = '\0';
  const int fd = open_path(s);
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
  if (!usable || serial_terminal_take(fd, s.baud) != 0) {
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
