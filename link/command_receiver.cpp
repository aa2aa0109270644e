#include "link/command_receiver.h"

#include <unistd.h>

#include "link/serial_line.h"
#include "pacing/release.h"

void receive_command() {
  for (;;) {
    receive_command_downsem();
    unsigned char command[1];
    // Not acted on, and a failed read ends the pass like a successful one.
    const ssize_t got = read(fd, command, sizeof command);
    static_cast<void>(got);
  }
}
