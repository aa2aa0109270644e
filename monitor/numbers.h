// The numbers a person writes on the monitor's command line, read strictly:
// plain decimals only, no sign, no blank, no exponent, no overflow, so that
// what is taken is what was meant.
#pragma once

// A whole number, at most `max`.
bool parse_number(const char *text, unsigned long long max, unsigned long long *out);

// Seconds (digits with at most one point), above zero (or zero too, when
// `zero_ok`) and at most `max`.
bool parse_seconds(const char *text, double max, double *out, bool zero_ok = false);

// A moment in ISO 8601 with its zone, as milliseconds since the epoch:
// "2026-12-17T03:14:07Z", "2026-12-17T03:14:07.250Z" or with an offset
// ("+01:00", "-05:00"); every field within its calendar's bounds (no
// month 13, no 30 February, no hour 24).
bool parse_utc_ms(const char *text, long long *out);
