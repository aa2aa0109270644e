#include "monitor/numbers.h"

#include <time.h>

#include <cmath>
#include <cstdlib>

bool parse_number(const char *text, unsigned long long max, unsigned long long *out) {
  if (*text == '\0') return false;
  unsigned long long value = 0;
  for (const char *p = text; *p != '\0'; ++p) {
    if (*p < '0' || *p > '9') return false;
    const unsigned long long digit = static_cast<unsigned long long>(*p - '0');
    if (value > (max - digit) / 10) return false;
    value = value * 10 + digit;
  }
  *out = value;
  return true;
}

bool parse_seconds(const char *text, double max, double *out, bool zero_ok) {
  bool digits = false, point = false;
  for (const char *p = text; *p != '\0'; ++p) {
    if (*p >= '0' && *p <= '9') {
      digits = true;
    } else if (*p == '.' && !point) {
      point = true;
    } else {
      return false;
    }
  }
  if (!digits) return false;
  const double value = strtod(text, nullptr);
  if (!std::isfinite(value) || value < 0 || (value == 0 && !zero_ok) || value > max) {
    return false;
  }
  *out = value;
  return true;
}

namespace {

// `count` digits at `*p` as a number, *p moved past them; -1 if they are not.
int digits_at(const char **p, int count) {
  int value = 0;
  for (int i = 0; i < count; ++i, ++*p) {
    if (**p < '0' || **p > '9') return -1;
    value = value * 10 + (**p - '0');
  }
  return value;
}

bool next_is(const char **p, char c) {
  if (**p != c) return false;
  ++*p;
  return true;
}

int days_in(int year, int month) {
  static const int days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  return month == 2 && leap ? 29 : days[month - 1];
}

}  // namespace

bool parse_utc_ms(const char *text, long long *out) {
  const char *p = text;
  const int year = digits_at(&p, 4);
  if (year < 1970 || !next_is(&p, '-')) return false;
  const int month = digits_at(&p, 2);
  if (month < 1 || month > 12 || !next_is(&p, '-')) return false;
  const int day = digits_at(&p, 2);
  if (day < 1 || day > days_in(year, month) || !next_is(&p, 'T')) return false;
  const int hour = digits_at(&p, 2);
  if (hour < 0 || hour > 23 || !next_is(&p, ':')) return false;
  const int minute = digits_at(&p, 2);
  if (minute < 0 || minute > 59 || !next_is(&p, ':')) return false;
  const int second = digits_at(&p, 2);
  if (second < 0 || second > 59) return false;
  int ms = 0;
  if (next_is(&p, '.')) {
    int places = 0;
    for (; *p >= '0' && *p <= '9'; ++p, ++places) {
      if (places < 3) ms = ms * 10 + (*p - '0');
    }
    if (places == 0 || places > 9) return false;
    for (; places < 3; ++places) ms *= 10;
  }
  long long offset_min = 0;
  if (!next_is(&p, 'Z')) {
    const char sign = *p;
    if (sign != '+' && sign != '-') return false;
    ++p;
    const int oh = digits_at(&p, 2);
    if (oh < 0 || oh > 23 || !next_is(&p, ':')) return false;
    const int om = digits_at(&p, 2);
    if (om < 0 || om > 59) return false;
    offset_min = (sign == '+' ? 1 : -1) * (oh * 60LL + om);
  }
  if (*p != '\0') return false;
  tm t{};
  t.tm_year = year - 1900;
  t.tm_mon = month - 1;
  t.tm_mday = day;
  t.tm_hour = hour;
  t.tm_min = minute;
  t.tm_sec = second;
  *out = (static_cast<long long>(timegm(&t)) - offset_min * 60) * 1000 + ms;
  return true;
}
