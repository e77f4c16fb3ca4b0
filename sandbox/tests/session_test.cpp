/*
 * Checks two helpers from the session header: generated session ids must read "sbx-", a positive
 * number, "-", another positive number, with no leading zeros, and sanitizing must turn each
 * disallowed character, however many bytes it takes, into one underscore.
 */
#include <gtest/gtest.h>

#include <regex>

#include "decision_log/session.hpp"

namespace tarnel {
namespace {

TEST(SessionId, HasPidAndMillisWithoutLeadingZeros) {
  EXPECT_TRUE(std::regex_match(make_session_id(), std::regex("sbx-[1-9][0-9]*-[1-9][0-9]*")));
}

TEST(SanitizeToken, ReplacesEachCharacterNotByte) {
  struct Case {
    const char* in;
    const char* out;
  };
  const Case cases[] = {
      {"ab C:/\xC3\xA9z", "ab_C___z"},  // space, colon, slash and one two-byte letter
      {"*.-_", "*.-_"},
      {"proxy policy error: x (y)\n", "proxy_policy_error__x__y__"},
      {"\xF0\x9F\x98\x80", "_"},  // four-byte character
      {"", ""},
  };
  // Printing the input on failure shows which case broke.
  for (const auto& c : cases) EXPECT_EQ(sanitize_token(c.in), c.out) << c.in;
}

}  // namespace
}  // namespace tarnel
