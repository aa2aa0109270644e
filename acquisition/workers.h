// Measurement workers: workers 0 to 3, and the records they put into their
// reading channels.
//
// Each worker loops for ever: wait for its release, pause for its acquisition
// time, write one record into its channel.  The readings are constants and the
// picture is a buffer that nothing fills, so the records of every cycle are
// the same.  From the release, the records appear at fixed offsets:
//
//   worker             channel          record                     pause
//   0 read_heart_rate  heart_rate_pipe  1 byte: heart rate (72)     10 s
//   1 read_therm_bat   therm_bat_pipe   2 bytes: temperature (70),  none
//                                               battery (12)
//   2 read_resp_rate   resp_rate_pipe   1 byte: respiration (16)    10 s
//   3 take_picture     picture_pipe     1024 bytes of pict_buf       1 s
//
// The records and their channels are in acquisition/channels.h.  A writer
// whose record does not fit blocks until it does, and its releases pile up
// meanwhile.  Results of pauses and writes are not examined.
#pragma once

#include "acquisition/channels.h"

constexpr unsigned heart_rate_pause_s = 10;
constexpr unsigned resp_rate_pause_s = 10;
constexpr unsigned picture_pause_s = 1;

constexpr int heart_rate_reading = 72;
constexpr int temperature_reading = 70;
constexpr int battery_reading = 12;
constexpr int resp_rate_reading = 16;

// The picture, zero at start; nothing writes into it.
extern unsigned char pict_buf[picture_size];

// Report operations: each writes one record to the write end of its channel
// and blocks only while the channel cannot take the whole record.  The
// readings' low eight bits are stored.
void report_heart_rate(int value);
void report_temp_bat(int temperature, int battery);
void report_resp_rate(int value);
void report_picture();

// Worker entries, started by the controller in forked children.
[[noreturn]] void read_heart_rate();
[[noreturn]] void read_therm_bat();
[[noreturn]] void read_resp_rate();
[[noreturn]] void take_picture();
