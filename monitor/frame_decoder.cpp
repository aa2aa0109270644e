#include "monitor/frame_decoder.h"

#include <cstring>

namespace {

// Slicing by eight: eight table look-ups per eight bytes instead of eight
// shifts per byte, so decoding keeps up with reading a capture from disk.
struct crc_tables {
  std::uint32_t t[8][256];
};

constexpr crc_tables make_tables() {
  crc_tables tables{};
  for (std::uint32_t b = 0; b < 256; ++b) {
    std::uint32_t crc = b;
    for (int bit = 0; bit < 8; ++bit) crc = (crc >> 1) ^ (0xedb88320u & (0u - (crc & 1u)));
    tables.t[0][b] = crc;
  }
  for (std::uint32_t b = 0; b < 256; ++b) {
    for (int k = 1; k < 8; ++k) {
      tables.t[k][b] = (tables.t[k - 1][b] >> 8) ^ tables.t[0][tables.t[k - 1][b] & 0xffu];
    }
  }
  return tables;
}

constexpr crc_tables tables = make_tables();

std::uint32_t load_le32(const unsigned char *p) {
  return static_cast<std::uint32_t>(p[0]) | static_cast<std::uint32_t>(p[1]) << 8 |
         static_cast<std::uint32_t>(p[2]) << 16 | static_cast<std::uint32_t>(p[3]) << 24;
}

const unsigned char zero_picture[frame_picture_size] = {};

}  // namespace

std::uint32_t crc32(const unsigned char *data, std::size_t len) {
  const auto &t = tables.t;
  std::uint32_t crc = 0xffffffffu;
  std::size_t i = 0;
  for (; i + 8 <= len; i += 8) {
    const std::uint32_t lo = load_le32(data + i) ^ crc;
    const std::uint32_t hi = load_le32(data + i + 4);
    crc = t[7][lo & 0xff] ^ t[6][(lo >> 8) & 0xff] ^ t[5][(lo >> 16) & 0xff] ^ t[4][lo >> 24] ^
          t[3][hi & 0xff] ^ t[2][(hi >> 8) & 0xff] ^ t[1][(hi >> 16) & 0xff] ^ t[0][hi >> 24];
  }
  for (; i < len; ++i) crc = (crc >> 8) ^ t[0][(crc ^ data[i]) & 0xff];
  return ~crc;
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
