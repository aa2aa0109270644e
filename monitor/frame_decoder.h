// Decoding status frames on the ground side of the serial line.
//
// The unit sends bare 1028-byte frames (layout in link/status_frame.h) with
// nothing between them, so a stream is cut into frames by count alone.
#pragma once

#include <cstddef>
#include <cstdint>

#include "link/status_frame.h"

struct decoded_frame {
  unsigned char heart_rate;
  unsigned char temperature;
  unsigned char battery;
  unsigned char resp_rate;
  bool picture_all_zero;
  std::uint32_t picture_crc32;  // CRC-32 (IEEE 802.3) of the 1024 picture bytes
};

// Decodes the whole frames at the start of buf[0, len), at most max_frames of
// them, into out.  Returns how many; *used is set to the bytes they took
// (a multiple of status_frame_size).  What is left, buf[*used, len), is the
// start of a frame still arriving, or frames beyond max_frames.  Reads
// nothing outside buf and writes nothing outside out[0, max_frames).
std::size_t decode_frames(const unsigned char *buf, std::size_t len, decoded_frame *out,
                          std::size_t max_frames, std::size_t *used);

std::uint32_t crc32(const unsigned char *data, std::size_t len);
