/*
 * Checks and measures NUL-terminated text as UTF-8, and escapes it for JSON. character_at decodes
 * one character, and both the validity test and the prefix count step through the text with it.
 * text_is_plain builds on those two and adds a test for control bytes.
 */
#include "monitor/text.h"

#include <cstdio>

namespace {

// The length of the well-formed character at `p`, or 0.
std::size_t character_at(const unsigned char *p) {
  const unsigned c = p[0];
  if (c < 0x80) return 1;
  std::size_t n = 0;
  unsigned least = 0, value = 0;
  if ((c & 0xe0) == 0xc0) {
    n = 2, least = 0x80, value = c & 0x1f;
  } else if ((c & 0xf0) == 0xe0) {
    n = 3, least = 0x800, value = c & 0x0f;
  } else if ((c & 0xf8) == 0xf0) {
    n = 4, least = 0x10000, value = c & 0x07;
  } else {
    return 0;
  }
  for (std::size_t i = 1; i < n; ++i) {
    // A terminating NUL fails this test too, so a sequence cut short by the end of the text is
    // never read past it.
    if ((p[i] & 0xc0) != 0x80) return 0;
    value = (value << 6) | (p[i] & 0x3f);
  }
  if (value < least || value > 0x10ffff || (value >= 0xd800 && value <= 0xdfff)) return 0;
  return n;
}

}  // namespace

bool text_is_utf8(const char *text) {
  const auto *p = reinterpret_cast<const unsigned char *>(text);
  while (*p != 0) {
    const std::size_t n = character_at(p);
    if (n == 0) return false;
    p += n;
  }
  return true;
}

std::size_t utf8_prefix(const char *text, std::size_t most) {
  const auto *p = reinterpret_cast<const unsigned char *>(text);
  std::size_t bytes = 0;
  for (std::size_t characters = 0; characters < most && p[bytes] != 0; ++characters) {
    const std::size_t n = character_at(p + bytes);
    // A malformed byte counts as one character, so the walk still moves on.
    bytes += n == 0 ? 1 : n;
  }
  return bytes;
}

bool text_is_plain(const char *text, std::size_t most) {
  // Anything left after `most` characters means too long: with most 3, "abcd" has a prefix of 3
  // bytes and text[3] is 'd'.
  if (text[0] == '\0' || !text_is_utf8(text) || text[utf8_prefix(text, most)] != '\0') {
    return false;
  }
  for (const char *p = text; *p != '\0'; ++p) {
    // Without the cast, a signed char would make UTF-8 bytes from 0x80 up negative, and so below
    // 0x20.
    if (static_cast<unsigned char>(*p) < 0x20 || *p == 0x7f) return false;
  }
  return true;
}

std::string text_json_string(const char *text) {
  std::string out;
  for (const char *s = text; *s != '\0'; ++s) {
    const auto c = static_cast<unsigned char>(*s);
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c < 0x20) {
      char escaped[8];
      snprintf(escaped, sizeof escaped, "\\u%04x", c);
      out += escaped;
    } else {
      // Bytes from 0x80 up pass unchanged, so the result is UTF-8 only if `text` is.
      out += static_cast<char>(c);
    }
  }
  return out;
}
