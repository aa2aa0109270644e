// The ground side's frame decoding, over byte buffers.
#include "monitor/frame_decoder.h"

#include <gtest/gtest.h>

#include "tests/support.h"

namespace {

bytes frame(unsigned char heart_rate, unsigned char temperature, unsigned char battery,
            unsigned char resp_rate, unsigned char picture_byte = 0) {
  bytes f(status_frame_size, 0);
  f[frame_picture_offset + frame_picture_size - 1] = picture_byte;
  f[frame_heart_rate_offset] = heart_rate;
  f[frame_temperature_offset] = temperature;
  f[frame_battery_offset] = battery;
  f[frame_resp_rate_offset] = resp_rate;
  return f;
}

bytes operator+(bytes a, const bytes &b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

constexpr std::uint32_t zero_picture_crc = 0xefb5af2e;  // CRC-32 of 1024 zero bytes

struct decode_case {
  const char *legend;
  bytes stream;
  std::size_t max_frames;
  std::size_t frames, used;
  std::vector<std::array<unsigned, 4>> readings;
};

TEST(FrameDecoder, CutsTheStreamIntoWholeFrames) {
  const decode_case cases[] = {
      {"empty stream", {}, 4, 0, 0, {}},
      {"one frame from the unit", frame(72, 70, 12, 16), 4, 1, 1028, {{72, 70, 12, 16}}},
      {"two frames back to back",
       frame(72, 70, 12, 16) + frame(1, 2, 3, 4),
       4,
       2,
       2056,
       {{72, 70, 12, 16}, {1, 2, 3, 4}}},
      {"first part of a split frame: nothing yet", bytes(500, 0), 4, 0, 0, {}},
      {"a frame and the start of the next",
       frame(72, 70, 12, 16) + bytes(100, 9),
       4,
       1,
       1028,
       {{72, 70, 12, 16}}},
      {"one byte short of a frame", bytes(1027, 0), 4, 0, 0, {}},
      {"more frames than room: the rest stays",
       frame(1, 1, 1, 1) + frame(2, 2, 2, 2) + frame(3, 3, 3, 3),
       2,
       2,
       2056,
       {{1, 1, 1, 1}, {2, 2, 2, 2}}},
      {"no room at all", frame(1, 1, 1, 1), 0, 0, 0, {}},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.legend);
    decoded_frame out[4] = {};
    std::size_t used = 99;
    const std::size_t n = decode_frames(c.stream.data(), c.stream.size(), out, c.max_frames, &used);
    EXPECT_EQ(n, c.frames);
    EXPECT_EQ(used, c.used);
    for (std::size_t i = 0; i < n && i < c.readings.size(); ++i) {
      const std::array<unsigned, 4> seen = {out[i].heart_rate, out[i].temperature, out[i].battery,
                                            out[i].resp_rate};
      EXPECT_EQ(seen, c.readings[i]) << "frame " << i;
    }
  }
}

TEST(FrameDecoder, SummarisesThePicture) {
  struct {
    const char *legend;
    unsigned char last_picture_byte;
    bool all_zero;
  } const cases[] = {{"all zero", 0, true}, {"last byte set", 0x80, false}};
  for (const auto &c : cases) {
    SCOPED_TRACE(c.legend);
    const bytes f = frame(72, 70, 12, 16, c.last_picture_byte);
    decoded_frame out{};
    std::size_t used = 0;
    ASSERT_EQ(decode_frames(f.data(), f.size(), &out, 1, &used), 1u);
    EXPECT_EQ(out.picture_all_zero, c.all_zero);
    EXPECT_EQ(out.picture_crc32 == zero_picture_crc, c.all_zero);
  }
  const unsigned char check[] = "123456789";
  EXPECT_EQ(crc32(check, 9), 0xcbf43926u) << "the standard CRC-32 check value";
}

// The CRC-32 by its definition, one bit at a time.
std::uint32_t bitwise_crc32(const unsigned char *data, std::size_t len) {
  std::uint32_t crc = 0xffffffffu;
  for (std::size_t i = 0; i < len; ++i) {
    crc ^= data[i];
    for (int bit = 0; bit < 8; ++bit) crc = (crc >> 1) ^ (0xedb88320u & (0u - (crc & 1u)));
  }
  return ~crc;
}

// The table-driven CRC takes eight bytes at a time, then the tail byte by
// byte: every tail length (0 to 7) after no block, one block and many, from
// every start within a block, must give what the definition gives.
TEST(FrameDecoder, Crc32AgreesWithTheBitwiseDefinitionAtEveryLength) {
  bytes data(1100);
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<unsigned char>(i * 131 + 7);
  for (std::size_t start = 0; start < 8; ++start) {
    for (std::size_t len = 0; len <= 1100 - start; len += (len == 24 ? 992 : 1)) {
      ASSERT_EQ(crc32(data.data() + start, len), bitwise_crc32(data.data() + start, len))
          << "from byte " << start << ", " << len << " bytes";
    }
  }
}

// A picture that is not all zero has its own CRC, over exactly its 1024 bytes:
// a changed first or last byte changes it, the readings after it do not.
TEST(FrameDecoder, APictureCrcCoversExactlyThePicture) {
  struct {
    const char *legend;
    std::size_t changed;  // offset of the one byte set to 0x5a
  } const cases[] = {{"first picture byte", frame_picture_offset},
                     {"a middle picture byte", frame_picture_offset + 511},
                     {"last picture byte", frame_picture_offset + frame_picture_size - 1}};
  for (const auto &c : cases) {
    SCOPED_TRACE(c.legend);
    bytes f = frame(72, 70, 12, 16);
    f[c.changed] = 0x5a;
    decoded_frame out{};
    std::size_t used = 0;
    ASSERT_EQ(decode_frames(f.data(), f.size(), &out, 1, &used), 1u);
    EXPECT_FALSE(out.picture_all_zero);
    EXPECT_EQ(out.picture_crc32,
              bitwise_crc32(f.data() + frame_picture_offset, frame_picture_size));
  }
}

// A frame that arrives in pieces is decoded once all of it is there, as the
// monitor does: append each read, decode, keep the rest.
TEST(FrameDecoder, AFrameSplitAcrossReads) {
  const bytes stream = frame(72, 70, 12, 16) + frame(5, 6, 7, 8);
  for (std::size_t piece : {1u, 7u, 500u, 1027u, 1029u}) {
    SCOPED_TRACE(piece);
    bytes pending;
    std::vector<unsigned> heart_rates;
    for (std::size_t at = 0; at < stream.size(); at += piece) {
      pending.insert(pending.end(), stream.begin() + static_cast<long>(at),
                     stream.begin() + static_cast<long>(std::min(at + piece, stream.size())));
      decoded_frame out[2];
      std::size_t used = 0;
      const std::size_t n = decode_frames(pending.data(), pending.size(), out, 2, &used);
      for (std::size_t i = 0; i < n; ++i) heart_rates.push_back(out[i].heart_rate);
      pending.erase(pending.begin(), pending.begin() + static_cast<long>(used));
    }
    EXPECT_EQ(heart_rates, (std::vector<unsigned>{72, 5}));
    EXPECT_TRUE(pending.empty());
  }
}

}  // namespace
