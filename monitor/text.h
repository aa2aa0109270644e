// Text from outside the monitor (a device's path, a name given) as the
// formats it goes into need it: a JSON string and a Prometheus label carry
// UTF-8 only.
#pragma once

#include <cstddef>
#include <string>

// Whether `text` is well-formed UTF-8 (no overlong form, no surrogate, no
// code point past U+10FFFF).
bool text_is_utf8(const char *text);

// How many bytes of UTF-8 `text` make at most `most` whole characters.
std::size_t utf8_prefix(const char *text, std::size_t most);

// Whether `text` is for a person to read and for a label: 1 to `most`
// characters, printable, one line, UTF-8 (what a label and a JSON string
// carry): a name (--name), a unit (--unit), and either as a store gives it.
bool text_is_plain(const char *text, std::size_t most);

// `text` as a JSON string's contents: '"' and '\\' escaped, and every byte
// below 0x20 as \u00XX.
std::string text_json_string(const char *text);
