#include "acquisition/workers.h"

#include <unistd.h>

#include "pacing/release.h"

unsigned char pict_buf[picture_size];

namespace {

// A record's write is not examined; a channel that cannot take it blocks the
// writer until it can, and no broken-pipe case arises (every process holds
// every read end).
void put_record(const int channel[2], const void *record, std::size_t size) {
  const ssize_t written = write(channel[1], record, size);
  static_cast<void>(written);
}

unsigned char low_byte(int value) { return static_cast<unsigned char>(value & 0xff); }

}  // namespace

void report_heart_rate(int value) {
  const unsigned char record[heart_rate_record_size] = {low_byte(value)};
  put_record(heart_rate_pipe, record, sizeof record);
}

void report_temp_bat(int temperature, int battery) {
  const unsigned char record[therm_bat_record_size] = {low_byte(temperature), low_byte(battery)};
  put_record(therm_bat_pipe, record, sizeof record);
}

void report_resp_rate(int value) {
  const unsigned char record[resp_rate_record_size] = {low_byte(value)};
  put_record(resp_rate_pipe, record, sizeof record);
}

void report_picture() { put_record(picture_pipe, pict_buf, sizeof pict_buf); }

void read_heart_rate() {
  for (;;) {
    read_heart_rate_downsem();
    sleep(heart_rate_pause_s);
    report_heart_rate(heart_rate_reading);
  }
}

void read_therm_bat() {
  for (;;) {
    read_therm_bat_downsem();
    report_temp_bat(temperature_reading, battery_reading);
  }
}

void read_resp_rate() {
  for (;;) {
    read_resp_rate_downsem();
    sleep(resp_rate_pause_s);
    report_resp_rate(resp_rate_reading);
  }
}

void take_picture() {
  for (;;) {
    take_picture_downsem();
    sleep(picture_pause_s);
    report_picture();
  }
}
