// Cross-checks the generated Unicode tables with ICU over every code point.
//
// Debian's unicode-data and ICU may describe different Unicode versions. The comparison is
// restricted to code points assigned in both: UnicodeData.txt read here, and ICU's own general
// category. Unassigned code points map to themselves and have no White_Space in either, so nothing
// of value is skipped while the versions agree.
#include <gtest/gtest.h>

#include <unicode/uchar.h>
#include <unicode/ustring.h>

#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "text/unicode.hpp"

namespace tarnel::unicode {
namespace {

std::vector<bool> assigned_in_unicode_data() {
  std::vector<bool> assigned(0x110000, false);
  std::ifstream in(std::string(TARNEL_UCD_DIR) + "/UnicodeData.txt");
  EXPECT_TRUE(in) << "cannot read UnicodeData.txt in " << TARNEL_UCD_DIR;
  std::string line;
  char32_t range_first = 0;
  while (std::getline(in, line)) {
    const auto semicolon = line.find(';');
    if (semicolon == std::string::npos) continue;
    const auto code = static_cast<char32_t>(std::stoul(line.substr(0, semicolon), nullptr, 16));
    // Large blocks appear as a "<..., First>" line and a "<..., Last>" line.
    if (line.find(", First>") != std::string::npos) {
      range_first = code;
      continue;
    }
    const char32_t first = line.find(", Last>") != std::string::npos ? range_first : code;
    for (char32_t c = first; c <= code; ++c) assigned[c] = true;
  }
  return assigned;
}

std::string utf8(char32_t c) {
  std::string out;
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
  return out;
}

using IcuCaseFunction = int32_t (*)(UChar*, int32_t, const UChar*, int32_t, const char*,
                                    UErrorCode*);

// ICU's full case mapping in the root locale, on UTF-8 text.
std::string icu_case(IcuCaseFunction convert, const std::string& text) {
  UErrorCode status = U_ZERO_ERROR;
  UChar source[64];
  int32_t source_length = 0;
  u_strFromUTF8(source, 64, &source_length, text.data(), static_cast<int32_t>(text.size()),
                &status);
  UChar mapped[192];
  const int32_t mapped_length = convert(mapped, 192, source, source_length, "", &status);
  char out[576];
  int32_t out_length = 0;
  u_strToUTF8(out, sizeof out, &out_length, mapped, mapped_length, &status);
  EXPECT_TRUE(U_SUCCESS(status)) << u_errorName(status);
  return std::string(out, static_cast<std::size_t>(out_length));
}

TEST(UnicodeIcu, EveryAssignedCodePointAgrees) {
  const std::vector<bool> assigned = assigned_in_unicode_data();
  int compared = 0;
  int mismatches = 0;
  for (char32_t c = 0; c <= 0x10FFFF; ++c) {
    if (c >= 0xD800 && c <= 0xDFFF) continue;  // not encodable in UTF-8
    if (!assigned[c] || u_charType(static_cast<UChar32>(c)) == U_UNASSIGNED) continue;
    ++compared;
    const std::string text = utf8(c);
    const bool white = u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_WHITE_SPACE);
    const std::string lower = icu_case(u_strToLower, text);
    const std::string upper = icu_case(u_strToUpper, text);
    if (is_white_space(c) != white || to_lower(text) != lower || to_upper(text) != upper) {
      if (++mismatches <= 20) ADD_FAILURE() << "U+" << std::hex << std::uppercase << +c;
    }
  }
  EXPECT_EQ(mismatches, 0);
  // Unicode 15 assigns about 290 000 code points outside the surrogates.
  EXPECT_GT(compared, 250000);
}

// Word-final sigma depends on context, so single code points do not cover it: compare random
// strings drawn from characters that matter to it (cased, case-ignorable, both, neither).
TEST(UnicodeIcu, SigmaContextsAgree) {
  const char32_t pool[] = {
      0x03A3, 0x03A3, 0x03C3, 0x0041, 0x0062, 0x0130, 0x00DF, 0x0027, 0x002E,  0x003A, 0x00AD,
      0x0301, 0x0345, 0x02B0, 0x1D2C, 0x0020, 0x0031, 0x05D0, 0x2019, 0x10400, 0xFB01,
  };
  std::mt19937 random(7);
  std::uniform_int_distribution<std::size_t> pick(0, std::size(pool) - 1);
  std::uniform_int_distribution<int> length(0, 7);
  for (int i = 0; i < 20000; ++i) {
    std::string text;
    for (int n = length(random); n > 0; --n) text += utf8(pool[pick(random)]);
    ASSERT_EQ(to_lower(text), icu_case(u_strToLower, text)) << text;
    ASSERT_EQ(to_upper(text), icu_case(u_strToUpper, text)) << text;
  }
}

}  // namespace
}  // namespace tarnel::unicode
