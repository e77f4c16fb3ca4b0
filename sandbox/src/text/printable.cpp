/*
 * Escapes text for display by decoding UTF-8 one character at a time and replacing control,
 * reordering and separator characters, backslashes and, when quoting, double quotes with escapes,
 * and each byte that starts no valid sequence with a \x escape. Both public functions share one
 * loop that stops after 200 shown characters.
 */
#include "text/printable.hpp"

#include <cstdio>

namespace tarnel {
namespace {

// Counts written characters, where an invalid byte escaped as \xNN counts as one.
constexpr std::size_t kMaxShown = 200;

bool needs_escape(char32_t c) {
  return c < 0x20 || (c >= 0x7F && c <= 0x9F) || c == 0x061C || c == 0x200E || c == 0x200F ||
         (c >= 0x2028 && c <= 0x202E) || (c >= 0x2066 && c <= 0x2069);
}

// The code point at the start of `text` and its length in bytes; 0 bytes when `text` does not
// start with a valid UTF-8 sequence.
std::size_t decode(std::string_view text, char32_t& c) {
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  const unsigned char first = byte(0);
  std::size_t length = 0;
  char32_t min = 0;
  if (first < 0x80) {
    c = first;
    return 1;
  } else if ((first & 0xE0) == 0xC0) {
    // Lead bytes 0xC0 and 0xC1 get through here, but their overlong result falls below `min` and
    // is rejected after the loop.
    length = 2, c = first & 0x1F, min = 0x80;
  } else if ((first & 0xF0) == 0xE0) {
    length = 3, c = first & 0x0F, min = 0x800;
  } else if ((first & 0xF8) == 0xF0) {
    length = 4, c = first & 0x07, min = 0x10000;
  } else {
    return 0;
  }
  if (text.size() < length) return 0;
  for (std::size_t i = 1; i < length; ++i) {
    if ((byte(i) & 0xC0) != 0x80) return 0;
    c = (c << 6) | (byte(i) & 0x3F);
  }
  if (c < min || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) return 0;
  return length;
}

std::string escaped(std::string_view text, bool quote) {
  std::string out;
  if (quote) out += '"';
  std::size_t shown = 0;
  while (!text.empty()) {
    // The check comes before decoding, so exactly 200 characters are written and "..." appears
    // only if text remains.
    if (shown++ == kMaxShown) {
      out += "...";
      break;
    }
    char32_t c = 0;
    const std::size_t length = decode(text, c);
    char escape[12];
    // Only the one bad byte is consumed, so a valid sequence right after it still shows as itself.
    if (length == 0) {
      std::snprintf(escape, sizeof escape, "\\x%02x", static_cast<unsigned char>(text[0]));
      out += escape;
      text.remove_prefix(1);
      continue;
    }
    if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c == '\t') {
      out += "\\t";
    } else if (c == '\\') {
      out += "\\\\";
    } else if (c == '"' && quote) {
      out += "\\\"";
    } else if (needs_escape(c)) {
      std::snprintf(escape, sizeof escape, "\\u%04x", static_cast<unsigned>(c));
      out += escape;
    } else {
      out.append(text.substr(0, length));
    }
    text.remove_prefix(length);
  }
  if (quote) out += '"';
  return out;
}

}  // namespace

std::string printable(std::string_view text) {
  return escaped(text, false);
}

std::string quoted_text(std::string_view text) {
  return escaped(text, true);
}

}  // namespace tarnel
