#include "monitor/frame_decoder.h"

std::uint32_t crc32(const unsigned char *data, std::size_t len) {
  std::uint32_t crc = 0xffffffffu;
  for (std::size_t i = 0; i < len; ++i) {
    crc ^= data[i];
    for (int bit = 0; bit < 8; ++bit) crc = (crc >> 1) ^ (0xedb88320u & (0u - (crc & 1u)));
  }
  return ~crc;
}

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
    d.picture_all_zero = true;
    for (std::size_t i = 0; i < frame_picture_size; ++i) {
      d.picture_all_zero = d.picture_all_zero && frame[frame_picture_offset + i] == 0;
    }
    d.picture_crc32 = crc32(frame + frame_picture_offset, frame_picture_size);
    ++frames;
    at += status_frame_size;
  }
  *used = at;
  return frames;
}
