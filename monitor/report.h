// The monitor's one way to speak to the person on standard error: each line
// "status_monitor: " then the time of day then what happened, whoever says
// it (the watch's events, the page server, libmicrohttpd).  A line is built
// whole and written in one call, so that lines from several threads never
// mix; one too long for a line is cut with "..." at its end, never silently.
#pragma once

#include <cstdarg>

#include "monitor/watch.h"

// Who speaks: "status_monitor" unless a program of the same house (the
// ward's view) says otherwise, once, before its first line.
void report_as(const char *program);

// A line stamped with `when`'s time of day.
void report_at(const watch_moment &when, const char *format, ...)
    __attribute__((format(printf, 2, 3)));

// A line stamped now.
void report(const char *format, ...) __attribute__((format(printf, 1, 2)));

// A line that may come in floods (a library's complaint about each of many
// clients): at most one every `every_s` seconds for each `kind`; those held
// back are counted and the count said with the next one let through.
void report_limited(int kind, double every_s, const char *format, ...)
    __attribute__((format(printf, 3, 4)));

// The kinds of report_limited.
constexpr int report_kind_http = 0;
constexpr int report_kinds = 1;
