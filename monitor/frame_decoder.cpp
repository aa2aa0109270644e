#include "monitor/frame_decoder.h"

#include <zlib.h>

#include <cstring>

namespace {

const unsigned char zero_picture[frame_picture_size] = {};

}  // namespace

// zlib's, some three times faster than a table of our own: the CRC is most of
// what replaying a capture costs.
std::uint32_t crc32(const unsigned char *data, std::size_t len) {
  return static_cast<std::uint32_t>(crc32_z(0, data, len));
}

namespace {

// The unit's pictures are all zero, so their CRC is worked out once for all.
const std::uint32_t zero_picture_crc = crc32(zero_picture, frame_picture_size);

}  // namespace

std::size_t decode_frames(const unsigned char *buf, std::size_t len, decoded_frame *out,
                          std::size_t max_frames, std::size_t *used) {
  std::size_t frames = 0;
  std::size_t at = 0;
  while (frames < max_frames && len - at >= status_frame_size) {
    const unsigned char *frame = buf + at;
    decoded_frame &d = out[frames];
    d.heart_rate = frame[frame_heart_rate_offset];
    d.temperature = frame[frame_temperature_offset];
    d.battery = frame[frame_battery_offset];
    d.resp_rate = frame[frame_resp_rate_offset];
    d.picture_all_zero =
        memcmp(frame + frame_picture_offset, zero_picture, frame_picture_size) == 0;
    d.picture_crc32 = d.picture_all_zero ? zero_picture_crc
                                         : crc32(frame + frame_picture_offset, frame_picture_size);
    ++frames;
    at += status_frame_size;
  }
  *used = at;
  return frames;
}
