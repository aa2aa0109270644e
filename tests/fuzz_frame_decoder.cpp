// libFuzzer target: any bytes, any room; the decoder must stay inside both.
#include <cstddef>
#include <cstdint>

#include "monitor/frame_decoder.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  decoded_frame out[3];
  const std::size_t room = size % 4;  // 0 to 3 frames
  std::size_t used = 0;
  const std::size_t n = decode_frames(data, size, out, room, &used);
  if (n > room || used != n * status_frame_size || used > size ||
      (n < room && size - used >= status_frame_size)) {
    __builtin_trap();
  }
  return 0;
}
