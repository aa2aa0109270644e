// The four readings a frame carries, written once: what each is called in
// the JSON, the metrics, the options (--limit, --unit) and the store's
// columns; how a person reads it (an alarm's words, a metric's help, the
// page's tiles) and how a frame's text line gives it; where a decoded frame
// holds it.  Everything that names the readings is made from this table, so
// that a reading added or renamed here is added or renamed everywhere.
#pragma once

#include <cstddef>
#include <string>

#include "monitor/frame_decoder.h"

struct reading {
  const char *name;        // heart_rate: its one name for programs
  const char *words;       // "heart rate": what a person reads
  const char *line_words;  // on a frame's text line, kept short
  unsigned char decoded_frame::*member;
};

constexpr std::size_t reading_count = 4;
extern const reading readings[reading_count];

// The reading called `name` (its first `length` bytes), or reading_count.
std::size_t reading_of(const char *name, std::size_t length);

inline int reading_value(const decoded_frame &f, std::size_t i) { return f.*readings[i].member; }

// `pattern` once for each reading, its name put at every '@', the copies
// joined by `between`: ("min(@), max(@)", ", ") gives "min(heart_rate),
// max(heart_rate), min(temperature), ...".  For the store's SQL.
std::string readings_joined(const char *pattern, const char *between);

// The readings' names as a sentence lists them: "heart_rate, temperature,
// battery and respiration_rate".  For what an option's refusal says.
const char *readings_listed();
