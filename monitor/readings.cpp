#include "monitor/readings.h"

#include <cstring>

const reading readings[reading_count] = {
    {"heart_rate", "heart rate", "heart rate", &decoded_frame::heart_rate},
    {"temperature", "temperature", "temperature", &decoded_frame::temperature},
    {"battery", "battery", "battery", &decoded_frame::battery},
    {"respiration_rate", "respiration rate", "respiration", &decoded_frame::resp_rate},
};

std::size_t reading_of(const char *name, std::size_t length) {
  for (std::size_t i = 0; i < reading_count; ++i) {
    if (strlen(readings[i].name) == length && strncmp(name, readings[i].name, length) == 0) {
      return i;
    }
  }
  return reading_count;
}

std::string readings_joined(const char *pattern, const char *between) {
  std::string out;
  for (std::size_t i = 0; i < reading_count; ++i) {
    if (i > 0) out += between;
    for (const char *c = pattern; *c != '\0'; ++c) {
      if (*c == '@') {
        out += readings[i].name;
      } else {
        out += *c;
      }
    }
  }
  return out;
}

const char *readings_listed() {
  static const std::string listed = [] {
    std::string out;
    for (std::size_t i = 0; i < reading_count; ++i) {
      if (i > 0) out += i + 1 == reading_count ? " and " : ", ";
      out += readings[i].name;
    }
    return out;
  }();
  return listed.c_str();
}
