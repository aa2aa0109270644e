// The status frame and its sender, worker 4.
//
// The frame is the unit's only output on the serial line: 1028 raw bytes,
// nothing before or after them (no mark, length, sequence or checksum).
//
//   offset  size  field             source
//        0  1024  picture           the picture record, byte for byte
//     1024     1  heart rate        the heart-rate record
//     1025     1  temperature       byte 0 of the temperature/battery record
//     1026     1  battery           byte 1 of the temperature/battery record
//     1027     1  respiration rate  the respiration record
//
// With the unit's constant readings every frame is 1024 zero bytes, then 72,
// 70, 12, 16.
//
// Owns `send_buf`, the sender's frame buffer.  Every pass overwrites all of it
// before writing it out.  The sender is the only reader of the four reading
// channels and takes the oldest record of each, so the k-th frame of a run
// carries the k-th record of every channel.
#pragma once

#include <cstddef>

#include "acquisition/channels.h"

constexpr std::size_t frame_picture_offset = 0;
constexpr std::size_t frame_picture_size = picture_size;
constexpr std::size_t frame_heart_rate_offset = frame_picture_offset + frame_picture_size;
constexpr std::size_t frame_temperature_offset = frame_heart_rate_offset + heart_rate_record_size;
constexpr std::size_t frame_battery_offset = frame_temperature_offset + 1;
constexpr std::size_t frame_resp_rate_offset = frame_temperature_offset + therm_bat_record_size;
constexpr std::size_t status_frame_size = frame_resp_rate_offset + resp_rate_record_size;

static_assert(frame_picture_offset == 0 && frame_picture_size == 1024);
static_assert(frame_heart_rate_offset == 1024);
static_assert(frame_temperature_offset == 1025);
static_assert(frame_battery_offset == 1026);
static_assert(frame_resp_rate_offset == 1027);
static_assert(status_frame_size == 1028);

extern unsigned char send_buf[status_frame_size];

// Reads one record from each channel, in the order heart rate (blocking until
// it arrives, about ten seconds into a cycle), temperature/battery,
// respiration, picture, and fills all of send_buf.  Read results are not
// examined: every record enters its channel whole, so each read returns one.
void send_status_collect();

// Writes the 1028 bytes of send_buf to `fd`, continuing after each write that
// takes only part of them, so the frame leaves whole and in order.  Blocks
// while the line will not take the bytes (a full output queue, XOFF).  A write
// cut short by a signal before it took anything is repeated; a write that
// fails abandons the rest of this frame, silently.  Never touches memory
// outside send_buf.
void send_status_tx();

// The worker entry: wait for the release, collect, transmit, again; never
// returns.
[[noreturn]] void send_status();
