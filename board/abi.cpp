#include "board/abi.h"

#include <asm/ioctls.h>
#include <errno.h>
#include <sys/sem.h>
#include <termios.h>

#include <csignal>
#include <cstring>

// glibc's headers make errno a macro over __errno_location; here it is
// klibc's variable itself.
#undef errno

// klibc's own declarations, which glibc's headers do not make (or make with
// other types).
extern "C" {
extern int errno;
int ioctl(int descriptor, int request, void *argument);
}

namespace {

// ARM EABI system-call numbers.
constexpr long sys_rt_sigaction = 174;
constexpr long sys_semop = 298;
constexpr long sys_semget = 299;

// The kernel's struct sigaction on ARM, as rt_sigaction takes it.  Without
// SA_RESTORER a handler returns through the kernel's own sigreturn code.
struct kernel_sigaction {
  __sighandler_t handler;
  unsigned long flags;
  void (*restorer)();
  unsigned long mask[2];
};
constexpr unsigned long kernel_sigset_size = sizeof(kernel_sigaction::mask);

// The kernel's struct termios on ARM, as TCGETS and TCSETS take it.
constexpr int kernel_nccs = 19;
struct kernel_termios {
  tcflag_t c_iflag, c_oflag, c_cflag, c_lflag;
  cc_t c_line;
  cc_t c_cc[kernel_nccs];
};

// One system call with up to four arguments; a result in [-4095, -1] is an
// error number, as everywhere on Linux.
long system_call(long number, long a, long b, long c, long d = 0) {
  register long r7 __asm__("r7") = number;
  register long r0 __asm__("r0") = a;
  register long r1 __asm__("r1") = b;
  register long r2 __asm__("r2") = c;
  register long r3 __asm__("r3") = d;
  __asm__ volatile("svc #0" : "+r"(r0) : "r"(r7), "r"(r1), "r"(r2), "r"(r3) : "memory");
  if (r0 < 0 && r0 >= -4095) {
    errno = static_cast<int>(-r0);
    return -1;
  }
  return r0;
}

}  // namespace

extern "C" {

int *__errno_location() noexcept { return &errno; }

// klibc's signal hands the kernel one record as both the new action and the
// old: sound on Linux, but qemu-user writes the old action into it before it
// reads the new one, so under the emulator SIGPIPE stayed fatal.  The two
// apart, with glibc's meaning (the handler stays, calls are restarted).
__sighandler_t signal(int signal_number, __sighandler_t handler) noexcept {
  kernel_sigaction action{handler, SA_RESTART, nullptr, {0, 0}};
  kernel_sigaction old{};
  if (system_call(sys_rt_sigaction, signal_number, reinterpret_cast<long>(&action),
                  reinterpret_cast<long>(&old), static_cast<long>(kernel_sigset_size)) != 0) {
    return SIG_ERR;
  }
  return old.handler;
}

int semget(key_t key, int nsems, int flags) noexcept {
  return static_cast<int>(system_call(sys_semget, key, nsems, flags));
}

int semop(int set, sembuf *operations, size_t count) noexcept {
  return static_cast<int>(
      system_call(sys_semop, set, reinterpret_cast<long>(operations), static_cast<long>(count)));
}

int tcgetattr(int descriptor, termios *settings) noexcept {
  kernel_termios k{};
  if (ioctl(descriptor, TCGETS, &k) != 0) return -1;
  memset(settings, 0, sizeof *settings);
  settings->c_iflag = k.c_iflag;
  settings->c_oflag = k.c_oflag;
  settings->c_cflag = k.c_cflag;
  settings->c_lflag = k.c_lflag;
  settings->c_line = k.c_line;
  memcpy(settings->c_cc, k.c_cc, sizeof k.c_cc);
  settings->c_ispeed = settings->c_ospeed = k.c_cflag & CBAUD;
  return 0;
}

int tcsetattr(int descriptor, int when, const termios *settings) noexcept {
  int request = TCSETS;
  if (when == TCSADRAIN) {
    request = TCSETSW;
  } else if (when == TCSAFLUSH) {
    request = TCSETSF;
  } else if (when != TCSANOW) {
    errno = EINVAL;
    return -1;
  }
  kernel_termios k{};
  k.c_iflag = settings->c_iflag;
  k.c_oflag = settings->c_oflag;
  k.c_cflag = settings->c_cflag;
  k.c_lflag = settings->c_lflag;
  k.c_line = settings->c_line;
  memcpy(k.c_cc, settings->c_cc, sizeof k.c_cc);
  return ioctl(descriptor, request, &k);
}

}  // extern "C"
