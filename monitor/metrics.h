// The watch as Prometheus metrics (/metrics on the --listen address), in the
// text exposition format 0.0.4, every series labelled with the unit's name
// (unit="..."), no timestamps on samples:
//
//   status_monitor_frames_total                  counters, as the summary
//   status_monitor_dropped_bytes_total             counts them
//   status_monitor_silences_total
//   status_monitor_missed_frames_total
//   status_monitor_hangups_total
//   status_monitor_reconnects_total
//   status_monitor_last_frame_timestamp_seconds  gauges: the last frame's time
//   status_monitor_watch_start_timestamp_seconds   (once one came), the
//   status_monitor_period_seconds                  watch's start and period,
//   status_monitor_overdue                         1 while a frame is overdue,
//   status_monitor_line_connected                  0 while the line is away,
//   status_monitor_heart_rate, _temperature,       and the last frame's
//     _battery, _respiration_rate                  readings (the unit's units)
//   status_monitor_frame_interval_seconds        histogram: the intervals,
//                                                  buckets a fraction or a
//                                                  multiple of the period
//   status_monitor_build_info{version="..."}     1
#pragma once

#include <string>

#include "monitor/page_history.h"

// The metrics of `s`, whole however long the names and however many series.
std::string metrics_text(const page_snapshot &s);
