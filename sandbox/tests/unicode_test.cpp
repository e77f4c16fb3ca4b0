#include <gtest/gtest.h>

#include "text/unicode.hpp"

namespace tarnel::unicode {
namespace {

struct TextCase {
  const char* in;
  const char* out;
};

TEST(UnicodeWhiteSpace, FollowsTheProperty) {
  for (char32_t c : {0x09, 0x0A, 0x0B, 0x0C, 0x0D, 0x20, 0x85, 0xA0, 0x1680, 0x2000, 0x200A, 0x2028,
                     0x2029, 0x202F, 0x205F, 0x3000}) {
    EXPECT_TRUE(is_white_space(c)) << std::hex << +c;
  }
  // Zero width space, byte order mark and the Mongolian vowel separator are not White_Space.
  for (char32_t c :
       {0x00, 0x08, 0x0E, 0x1F, 0x21, 0x84, 0x180E, 0x200B, 0x200C, 0x2060, 0xFEFF, 0x10FFFF}) {
    EXPECT_FALSE(is_white_space(c)) << std::hex << +c;
  }
}

TEST(UnicodeTrim, RemovesWhiteSpaceCharactersAtBothEnds) {
  const TextCase cases[] = {
      {"  a b \t\r\n", "a b"},
      {"\xC2\xA0\xE3\x80\x80x\xE2\x80\xA8\xC2\x85", "x"},  // NBSP, ideographic space, LS, NEL
      {" \xE2\x80\x8B x", "\xE2\x80\x8B x"},               // zero width space stays
      {"\xA0 x \xA0", "\xA0 x \xA0"},                      // a lone continuation byte is no NBSP
      {"x \xC2", "x \xC2"},                                // truncated sequence stays
      {"\xE1\x9A\x80\t ", ""},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(trim(c.in), c.out) << c.in;
}

TEST(UnicodeCase, LowerUsesFullMappings) {
  const TextCase cases[] = {
      {"ABC-xyz.09", "abc-xyz.09"},
      {"\xC3\x80\xC3\x89\xC3\x9E", "\xC3\xA0\xC3\xA9\xC3\xBE"},  // ÀÉÞ
      {"\xC4\xB0stanbul", "i\xCC\x87stanbul"},                   // İ -> i + combining dot
      {"\xE2\x84\xAA\xE2\x84\xA6", "k\xCF\x89"},                 // Kelvin, Ohm signs
      {"\xC4\x80\xC4\x81\xC4\x82", "\xC4\x81\xC4\x81\xC4\x83"},  // stride-2 run Āā Ă
      {"\xE1\xBA\x9E", "\xC3\x9F"},                              // ẞ -> ß
      {"\xF0\x90\x90\x80", "\xF0\x90\x90\xA8"},                  // Deseret 𐐀 -> 𐐨
      {"\xC7\x85", "\xC7\x86"},                                  // title case ǅ -> ǆ
      {"A\xFF"
       "B\xC0\x80"
       "C\xED\xA0\x80"
       "D",
       "a\xFF"
       "b\xC0\x80"
       "c\xED\xA0\x80"
       "d"},
      {"\xF4\x90\x80\x80Z", "\xF4\x90\x80\x80z"},  // above U+10FFFF stays
  };
  for (const auto& c : cases) EXPECT_EQ(to_lower(c.in), c.out) << c.in;
}

TEST(UnicodeCase, CapitalSigmaIsFinalOnlyAtTheEndOfAWord) {
  const TextCase cases[] = {
      {"\xCE\xA3", "\xCF\x83"},                  // Σ alone
      {"\xCE\x9F\xCE\xA3", "\xCE\xBF\xCF\x82"},  // ΟΣ -> ος
      {"\xCE\xA3\xCE\x91", "\xCF\x83\xCE\xB1"},  // ΣΑ -> σα
      {"A\xCE\xA3 b", "a\xCF\x82 b"},            // space ends the word
      {"A\xCE\xA3.b", "a\xCF\x83.b"},            // "." is case-ignorable
      {"A'\xCE\xA3'", "a'\xCF\x82'"},            // ignorables around it
      {"A\xCE\xA3\xCE\xA3", "a\xCF\x83\xCF\x82"},
      {"1\xCE\xA3", "1\xCF\x83"},        // a digit is not cased
      {"\xFF\xCE\xA3", "\xFF\xCF\x83"},  // nor is an invalid byte
      {"A\xCE\xA3\xFF"
       "b",
       "a\xCF\x82\xFF"
       "b"},
  };
  for (const auto& c : cases) EXPECT_EQ(to_lower(c.in), c.out) << c.in;
}

TEST(UnicodeCase, UpperUsesFullMappings) {
  const TextCase cases[] = {
      {"abc-XYZ.09", "ABC-XYZ.09"},
      {"stra\xC3\x9F"
       "e",
       "STRASSE"},                               // ß -> SS
      {"\xEF\xAC\x81", "FI"},                    // ﬁ ligature
      {"\xC5\x89", "\xCA\xBCN"},                 // ŉ -> ʼN
      {"\xCE\x90", "\xCE\x99\xCC\x88\xCC\x81"},  // ΐ -> three code points
      {"\xC4\xB1\xC5\xBF", "IS"},                // dotless i, long s
      {"\xC7\x85", "\xC7\x84"},                  // ǅ -> Ǆ
      {"\xC4\x80\xC4\x81", "\xC4\x80\xC4\x80"},
      {"\xCF\x82\xCF\x83", "\xCE\xA3\xCE\xA3"},
      {"a\x80"
       "b",
       "A\x80"
       "B"},
  };
  for (const auto& c : cases) EXPECT_EQ(to_upper(c.in), c.out) << c.in;
}

TEST(UnicodeUtf8, ValidityIsStrict) {
  struct Case {
    std::string_view text;
    bool valid;
  };
  const Case cases[] = {
      {"", true},
      {"plain", true},
      {"\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80", true},
      {"\xF4\x8F\xBF\xBF", true},  // U+10FFFF
      {{"a\0b", 3}, true},
      {"\x80", false},              // lone continuation
      {"\xC3", false},              // truncated
      {"\xC0\xAF", false},          // overlong "/"
      {"\xE0\x80\xAF", false},      // overlong, three bytes
      {"\xED\xA0\x80", false},      // surrogate
      {"\xF4\x90\x80\x80", false},  // above U+10FFFF
      {"\xF8\x88\x80\x80\x80", false},
      {"\xE2\x82"
       "a",
       false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_valid_utf8(c.text), c.valid) << c.text;
}

}  // namespace
}  // namespace tarnel::unicode
