#include "link/serial_line.h"

#include <fcntl.h>
#include <termios.h>

#include <cstdio>

int fd = 0;

void setup_serial_com() {
  fd = open(serial_device, O_RDWR | O_NOCTTY | O_NONBLOCK);
  // O_NONBLOCK only kept the open from waiting for carrier; reads and writes
  // are meant to block.
  fcntl(fd, F_SETFL, 0);
  printf("Opened ttyS1 : %x\n", static_cast<unsigned>(fd));

  termios settings{};
  tcgetattr(fd, &settings);
  settings.c_cflag |= CLOCAL | CREAD;
  settings.c_lflag &= ~static_cast<tcflag_t>(ISIG | ICANON | ECHO | ECHOE);
  settings.c_oflag &= ~static_cast<tcflag_t>(OPOST);
  settings.c_cc[VMIN] = serial_read_min;
  settings.c_cc[VTIME] = serial_read_timeout_ds;
  tcsetattr(fd, TCSANOW, &settings);
}
