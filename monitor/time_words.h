// The time's words: a moment and a span as every output writes them (the
// text lines, the JSON, the page's history, the store, the summary).
#pragma once

#include <time.h>

#include <cstddef>

// "2026-12-17 03:14:07.112", local time; out needs 24 bytes.  Returns the
// length.  The date is worked out again only when the second changes, so a
// long capture pays for it once a second, not once a frame.
std::size_t time_local(const timespec &real, char *out);

// "2026-12-17T03:14:07.112Z", UTC, ISO 8601; out needs 25 bytes.
std::size_t time_utc(const timespec &real, char *out);

// "12.345 s", "5 min 2.1 s", "3 h 0 min 5.0 s": a span as a person reads it.
void time_span(double s, char *out, std::size_t room);
