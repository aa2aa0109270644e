#include "link/status_frame.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "acquisition/channels.h"
#include "link/serial_line.h"
#include "pacing/release.h"

unsigned char send_buf[status_frame_size];

namespace {

// Reads one record of `size` bytes from a channel into `scratch`.  The bytes
// are zeroed first, so a read that fails (a channel that was never made)
// leaves zeros in its field, never the bytes of the record read before it.
void take_record(const int channel[2], unsigned char *scratch, std::size_t size) {
  memset(scratch, 0, size);
  const ssize_t got = read(channel[0], scratch, size);
  static_cast<void>(got);
}

}  // namespace

void send_status_collect() {
  unsigned char scratch[frame_picture_size];

  take_record(heart_rate_pipe, scratch, heart_rate_record_size);
  send_buf[frame_heart_rate_offset] = scratch[0];

  take_record(therm_bat_pipe, scratch, therm_bat_record_size);
  send_buf[frame_temperature_offset] = scratch[0];
  send_buf[frame_battery_offset] = scratch[1];

  take_record(resp_rate_pipe, scratch, resp_rate_record_size);
  send_buf[frame_resp_rate_offset] = scratch[0];

  take_record(picture_pipe, scratch, frame_picture_size);
  memcpy(send_buf + frame_picture_offset, scratch, frame_picture_size);
}

void send_status_tx() {
  std::size_t sent = 0;
  while (sent < status_frame_size) {
    const ssize_t n = write(fd, send_buf + sent, status_frame_size - sent);
    if (n < 0) {
      if (errno == EINTR) {
        continue;
      }
      // A line that refuses the write (closed, hung up, never opened) would
      // refuse the rest as well; this frame is lost and the next pass tries
      // again with the next one.
      return;
    }
    sent += static_cast<std::size_t>(n);
  }
}

void send_status() {
  for (;;) {
    send_status_downsem();
    send_status_collect();
    send_status_tx();
  }
}
