/*
 * Writes moments and spans as text into buffers the caller provides. Both stamp functions break
 * the seconds down, let put_stamp lay out 23 characters at fixed positions, and then add their own
 * ending. The local form keeps its last broken-down second per thread, so threads share no cache.
 */
#include "monitor/time_words.h"

#include <cstdio>

namespace {

// Fills from the right, so a short value gets leading zeros (7 in three digits is "007") and
// digits beyond the width are dropped.
void put_digits(char *out, unsigned value, int digits) {
  for (int i = digits - 1; i >= 0; --i) {
    out[i] = static_cast<char>('0' + value % 10);
    value /= 10;
  }
}

// "YYYY-MM-DD?HH:MM:SS.mmm" from a broken-down time; 23 bytes.
void put_stamp(const tm &t, long ms, char between, char *out) {
  put_digits(out, static_cast<unsigned>(t.tm_year + 1900), 4);
  out[4] = '-';
  put_digits(out + 5, static_cast<unsigned>(t.tm_mon + 1), 2);
  out[7] = '-';
  put_digits(out + 8, static_cast<unsigned>(t.tm_mday), 2);
  out[10] = between;
  put_digits(out + 11, static_cast<unsigned>(t.tm_hour), 2);
  out[13] = ':';
  put_digits(out + 14, static_cast<unsigned>(t.tm_min), 2);
  out[16] = ':';
  put_digits(out + 17, static_cast<unsigned>(t.tm_sec), 2);
  out[19] = '.';
  put_digits(out + 20, static_cast<unsigned>(ms), 3);
}

}  // namespace

std::size_t time_local(const timespec &real, char *out) {
  thread_local time_t cached_second = -1;
  thread_local tm cached{};
  if (real.tv_sec != cached_second) {
    localtime_r(&real.tv_sec, &cached);
    cached_second = real.tv_sec;
  }
  // The milliseconds come from the argument, not the cache, so moments within one second still
  // differ.
  put_stamp(cached, real.tv_nsec / 1000000, ' ', out);
  out[23] = '\0';
  return 23;
}

std::size_t time_utc(const timespec &real, char *out) {
  tm t{};
  gmtime_r(&real.tv_sec, &t);
  put_stamp(t, real.tv_nsec / 1000000, 'T', out);
  out[23] = 'Z';
  out[24] = '\0';
  return 24;
}

void time_span(double s, char *out, std::size_t room) {
  const auto whole = static_cast<unsigned long long>(s);
  // For 3725.5 s, whole is 3725 and its 62 full minutes take off 3720, leaving 5.5: "1 h 2 min 5.5
  // s".
  const double rest = s - static_cast<double>(whole / 60 * 60);
  if (s < 60) {
    snprintf(out, room, "%.3f s", s);
  } else if (whole < 3600) {
    snprintf(out, room, "%llu min %.1f s", whole / 60, rest);
  } else {
    snprintf(out, room, "%llu h %llu min %.1f s", whole / 3600, whole / 60 % 60, rest);
  }
}
