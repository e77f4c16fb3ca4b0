/*
 * Converts text between UTF-8 and UTF-16 by hand, with no platform calls. next_code_point decodes
 * one UTF-8 sequence per call, and to_utf16 loops over it, splitting code points above U+FFFF into
 * surrogate pairs. Both from_utf16 functions share decode_utf16 and differ only in the callback
 * that handles an unpaired surrogate. Invalid UTF-8 never fails: it becomes U+FFFD, one byte at a
 * time.
 */
#include "text/utf16.hpp"

#include "text/unicode.hpp"

namespace tarnel {
namespace {

using unicode::append_utf8;

constexpr char32_t kReplacement = 0xFFFD;

// Shared walk over UTF-16 units; `on_bad` decides what an unpaired surrogate does.
template <typename OnBad>
bool decode_utf16(std::u16string_view units, std::string& out, OnBad on_bad) {
  for (std::size_t i = 0; i < units.size(); ++i) {
    const char32_t u = units[i];
    if (u >= 0xD800 && u <= 0xDBFF && i + 1 < units.size() && units[i + 1] >= 0xDC00 &&
        units[i + 1] <= 0xDFFF) {
      // For the pair D83D DE00: (0x3D << 10) = 0xF400 and 0xDE00 - 0xDC00 = 0x200, so 0x10000 +
      // 0xF400 + 0x200 = U+1F600.
      append_utf8(out, 0x10000 + ((u - 0xD800) << 10) + (units[i + 1] - 0xDC00));
      ++i;
    } else if (u >= 0xD800 && u <= 0xDFFF) {
      // A false return stops the walk. The text decoded so far stays in out, and from_utf16
      // discards it.
      if (!on_bad(out)) return false;
    } else {
      append_utf8(out, u);
    }
  }
  return true;
}

}  // namespace

char32_t next_code_point(std::string_view text, std::size_t& pos) {
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  const unsigned char lead = byte(pos);
  std::size_t length = 0;
  char32_t c = 0;
  char32_t minimum = 0;
  if (lead < 0x80) {
    ++pos;
    return lead;
  } else if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2, c = lead & 0x1F, minimum = 0x80;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3, c = lead & 0x0F, minimum = 0x800;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4, c = lead & 0x07, minimum = 0x10000;
  } else {
    ++pos;
    return kReplacement;
  }
  // Only one byte is consumed, so the bytes that follow are decoded afresh on the next call.
  if (pos + length > text.size()) {
    ++pos;
    return kReplacement;
  }
  for (std::size_t i = 1; i < length; ++i) {
    if ((byte(pos + i) & 0xC0) != 0x80) {
      ++pos;
      return kReplacement;
    }
    c = (c << 6) | (byte(pos + i) & 0x3F);
  }
  // The minimum check catches overlong forms such as E0 80 80, which gives 0 < 0x800. The other
  // checks reject F4 90 and above (past U+10FFFF) and encoded surrogates such as ED A0 80, which
  // gives 0xD800.
  if (c < minimum || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) {
    ++pos;
    return kReplacement;
  }
  pos += length;
  return c;
}

std::u16string to_utf16(std::string_view text) {
  std::u16string out;
  // No UTF-8 sequence yields more units than bytes: 1, 2 and 3 bytes give one unit each, and 4
  // bytes give two. So this reservation is never exceeded.
  out.reserve(text.size());
  for (std::size_t pos = 0; pos < text.size();) {
    const char32_t c = next_code_point(text, pos);
    if (c < 0x10000) {
      out.push_back(static_cast<char16_t>(c));
    } else {
      // For U+1F600, c - 0x10000 = 0xF600. The high unit is 0xD800 + 0x3D = D83D, and the low unit
      // is 0xDC00 + 0x200 = DE00.
      out.push_back(static_cast<char16_t>(0xD800 + ((c - 0x10000) >> 10)));
      out.push_back(static_cast<char16_t>(0xDC00 + ((c - 0x10000) & 0x3FF)));
    }
  }
  return out;
}

std::optional<std::string> from_utf16(std::u16string_view units) {
  std::string out;
  if (!decode_utf16(units, out, [](std::string&) { return false; })) return std::nullopt;
  return out;
}

std::string from_utf16_lossy(std::u16string_view units) {
  std::string out;
  decode_utf16(units, out, [](std::string& o) {
    append_utf8(o, kReplacement);
    return true;
  });
  return out;
}

}  // namespace tarnel
