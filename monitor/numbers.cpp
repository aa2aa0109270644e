#include "monitor/numbers.h"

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
