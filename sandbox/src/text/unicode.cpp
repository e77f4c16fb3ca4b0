/*
 * Unicode helpers over UTF-8 text: strict decoding forwards and backwards, encoding, trimming of
 * white space, validation and full case mapping. Character properties and mappings come from
 * sorted tables searched by binary search: ranges for white space, cased and case-ignorable
 * characters, exact full mappings, and runs that shift code points by a delta. Case mapping goes
 * byte by byte for pure ASCII text; otherwise map_text decodes each character, copies undecodable
 * bytes unchanged and passes each character's byte position to a mapper, so lowering can look at
 * neighbours for the final sigma.
 */
#include "text/unicode.hpp"

#include <algorithm>
#include <span>

#include "unicode_tables.hpp"

namespace tarnel::unicode {
namespace {

using tables::CodeRange;
using tables::DeltaRun;
using tables::FullMapping;

// Capital sigma lowers to final sigma at the end of a word and to small sigma elsewhere.
constexpr char32_t kCapitalSigma = 0x03A3;
constexpr char32_t kSmallSigma = 0x03C3;
constexpr char32_t kFinalSigma = 0x03C2;

// One decoded character; `length` 0 marks a byte that starts no valid UTF-8 sequence.
struct Decoded {
  char32_t code = 0;
  std::size_t length = 0;
};

// Strict UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF.
Decoded decode(std::string_view text, std::size_t at) {
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  const unsigned char lead = byte(at);
  if (lead < 0x80) return {lead, 1};
  std::size_t length = 0;
  char32_t code = 0;
  char32_t min = 0;
  // Leads 0xC0, 0xC1 and 0xF5 to 0xFF are refused here; overlong E0 and F0 forms and F4 forms
  // above U+10FFFF are caught by the check after the loop.
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2, code = lead & 0x1F, min = 0x80;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3, code = lead & 0x0F, min = 0x800;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4, code = lead & 0x07, min = 0x10000;
  } else {
    return {};
  }
  if (text.size() - at < length) return {};
  for (std::size_t i = 1; i < length; ++i) {
    const unsigned char next = byte(at + i);
    if ((next & 0xC0) != 0x80) return {};
    code = (code << 6) | (next & 0x3F);
  }
  if (code < min || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) return {};
  return {code, length};
}

// The character that ends right before `end`, if those bytes are one valid sequence.
Decoded decode_before(std::string_view text, std::size_t end) {
  // Walks back at most four bytes to the first non-continuation byte; the decode from there must
  // end exactly at `end`, so stray continuation bytes or a cut sequence give length 0.
  std::size_t start = end;
  while (start > 0 && end - start < 4) {
    --start;
    if ((static_cast<unsigned char>(text[start]) & 0xC0) != 0x80) break;
  }
  if (start == end) return {};
  const Decoded d = decode(text, start);
  return d.length == end - start ? d : Decoded{};
}

bool in_ranges(std::span<const CodeRange> ranges, char32_t c) {
  // Ranges must be sorted by `first`: upper_bound finds the first range starting after c, and c is
  // inside only if the range before it reaches c. With 0x41 to 0x5A and 0x61 to 0x7A, c = 0x60
  // fails c <= 0x5A.
  const auto it = std::upper_bound(ranges.begin(), ranges.end(), c,
                                   [](char32_t v, const CodeRange& r) { return v < r.first; });
  return it != ranges.begin() && c <= std::prev(it)->last;
}

char32_t simple_map(std::span<const DeltaRun> runs, char32_t c) {
  const auto it = std::upper_bound(runs.begin(), runs.end(), c,
                                   [](char32_t v, const DeltaRun& r) { return v < r.first; });
  if (it == runs.begin()) return c;
  const DeltaRun& run = *std::prev(it);
  // Only every stride-th code point from `first` moves: with first 0x100, last 0x12F, stride 2 and
  // delta 1, 0x102 becomes 0x103 while 0x103 stays.
  if (c > run.last || (c - run.first) % run.stride != 0) return c;
  return static_cast<char32_t>(static_cast<std::int32_t>(c) + run.delta);
}

void append_mapped(std::string& out, char32_t c, std::span<const FullMapping> full,
                   std::span<const DeltaRun> runs) {
  // Full mappings take precedence and may emit several code points; otherwise the delta runs
  // apply, and a character covered by neither is copied.
  const auto it = std::lower_bound(full.begin(), full.end(), c,
                                   [](const FullMapping& m, char32_t v) { return m.code < v; });
  if (it != full.end() && it->code == c) {
    for (std::uint32_t i = 0; i < it->length; ++i) append_utf8(out, it->mapping[i]);
    return;
  }
  append_utf8(out, simple_map(runs, c));
}

// Final_Sigma looks past case-ignorable characters for a cased one; anything that is not valid
// UTF-8 ends the look like a character that is neither.
bool cased_before(std::string_view text, std::size_t end) {
  while (end > 0) {
    const Decoded d = decode_before(text, end);
    if (d.length == 0) return false;
    if (!in_ranges(tables::case_ignorable(), d.code)) return in_ranges(tables::cased(), d.code);
    end -= d.length;
  }
  return false;
}

bool cased_after(std::string_view text, std::size_t at) {
  while (at < text.size()) {
    const Decoded d = decode(text, at);
    if (d.length == 0) return false;
    if (!in_ranges(tables::case_ignorable(), d.code)) return in_ranges(tables::cased(), d.code);
    at += d.length;
  }
  return false;
}

bool is_ascii(std::string_view text) {
  return std::all_of(text.begin(), text.end(),
                     [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

// ASCII letters between `from` and `from` + 25 move by `delta`.
std::string map_ascii(std::string_view text, char from, int delta) {
  std::string out(text);
  for (char& c : out) {
    if (c >= from && c <= from + 25) c = static_cast<char>(c + delta);
  }
  return out;
}

template <typename MapCharacter>
std::string map_text(std::string_view text, MapCharacter map_character) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    const Decoded d = decode(text, i);
    // Malformed bytes are copied as they are, so mapping never drops or replaces them.
    if (d.length == 0) {
      out.push_back(text[i]);
      ++i;
      continue;
    }
    map_character(out, d.code, i, d.length);
    i += d.length;
  }
  return out;
}

}  // namespace

// Byte count follows c's size: U+03C2 takes two bytes, 0xC0 | 0xF = 0xCF, then 0x80 | 0x02 = 0x82.
void append_utf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out.push_back(static_cast<char>(c));
  } else if (c < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (c >> 6)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else if (c < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (c >> 12)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (c >> 18)));
    out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  }
}

bool is_white_space(char32_t c) {
  return in_ranges(tables::white_space(), c);
}

std::string_view trim(std::string_view text) {
  std::size_t begin = 0;
  // Stops at a byte that is not valid UTF-8 as well as at a non-space; the result views `text`.
  while (begin < text.size()) {
    const Decoded d = decode(text, begin);
    if (d.length == 0 || !is_white_space(d.code)) break;
    begin += d.length;
  }
  std::size_t end = text.size();
  while (end > begin) {
    const Decoded d = decode_before(text, end);
    if (d.length == 0 || !is_white_space(d.code)) break;
    end -= d.length;
  }
  return text.substr(begin, end - begin);
}

std::string to_lower(std::string_view text) {
  if (is_ascii(text)) return map_ascii(text, 'A', 'a' - 'A');
  return map_text(text, [&](std::string& out, char32_t c, std::size_t at, std::size_t length) {
    if (c < 0x80) {
      out.push_back(static_cast<char>(c >= 'A' && c <= 'Z' ? c + ('a' - 'A') : c));
      return;
    }
    if (c == kCapitalSigma) {
      // The one language-independent conditional mapping: a word-final capital sigma.
      const bool word_final = cased_before(text, at) && !cased_after(text, at + length);
      append_utf8(out, word_final ? kFinalSigma : kSmallSigma);
      return;
    }
    append_mapped(out, c, tables::lower_full(), tables::lower_runs());
  });
}

std::string to_upper(std::string_view text) {
  if (is_ascii(text)) return map_ascii(text, 'a', 'A' - 'a');
  return map_text(text, [](std::string& out, char32_t c, std::size_t, std::size_t) {
    if (c < 0x80) {
      out.push_back(static_cast<char>(c >= 'a' && c <= 'z' ? c - ('a' - 'A') : c));
      return;
    }
    append_mapped(out, c, tables::upper_full(), tables::upper_runs());
  });
}

// Uses the same strict decode, so overlong forms, surrogates and values above U+10FFFF fail; empty
// text passes.
bool is_valid_utf8(std::string_view text) {
  for (std::size_t i = 0; i < text.size();) {
    const Decoded d = decode(text, i);
    if (d.length == 0) return false;
    i += d.length;
  }
  return true;
}

}  // namespace tarnel::unicode
