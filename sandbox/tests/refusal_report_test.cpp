/*
 * Checks the one-line refusal records written for denied connections, and the tally that reads
 * them back into a summary note. refusal_line turns a host, port and decision into "DENY host port
 * reason rule", lower-casing the host, dropping its trailing dot and replacing characters that
 * would split the line. BlockedTally.add_line parses such lines, ignores any that do not fit the
 * form, counts `DROPPED n` lines towards the total, and note() lists distinct destinations. An
 * empty tally yields no note.
 */
#include "decision_log/refusal_report.hpp"

#include <string>

#include <gtest/gtest.h>

namespace tarnel {
namespace {

NetworkDecision denied(DecisionReason reason, std::optional<std::string> rule = std::nullopt) {
  return NetworkDecision{true, reason, std::move(rule)};
}

// Checks that the record holds exactly one newline, as its last byte, and returns it without that
// newline so cases compare only the fields.
std::string line_of(std::string_view host, std::uint16_t port, const NetworkDecision& decision) {
  auto line = refusal_line(host, port, decision);
  EXPECT_TRUE(line.ends_with('\n'));
  EXPECT_EQ(line.find('\n'), line.size() - 1);
  line.pop_back();
  return line;
}

// Whatever a client names, the line has its five fields and reads back as the log's host.
TEST(RefusalReport, HostileNamesStayOneLineOfFiveFields) {
  struct Case {
    std::string host;
    NetworkDecision decision;
    std::string line;
  };
  // The missing rule is written "=", while a rule whose text is "=" becomes "_", so the two stay
  // apart; an empty host becomes "_" so the field count stays five.
  const Case cases[] = {
      {"Example.COM.", denied(DecisionReason::deny_list, "*.example.com"),
       "DENY example.com 443 deny_list *.example.com"},
      {"a b\nDENY x 1 deny_list =", denied(DecisionReason::default_deny),
       "DENY a_b_deny_x_1_deny_list__ 443 default_deny ="},
      {"", denied(DecisionReason::allow_list, "="), "DENY _ 443 allow_list _"},
      {"::1", denied(DecisionReason::unsupported_protocol), "DENY _ 443 unsupported_protocol ="},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(line_of(c.host, 443, c.decision), c.line) << c.host;
  }
}

TEST(BlockedTally, SumsUpDistinctDestinationsAndIgnoresWhatIsNoRefusalLine) {
  BlockedTally tally;
  // A tally that has seen nothing gives no note at all, not a note about zero connections.
  EXPECT_FALSE(tally.note());
  // Each line is rejected for one reason: wrong keyword, too few or too many fields, a port over
  // 65535, an unknown reason, or a host split by a space.
  for (const std::string_view line :
       {"OK 1 2", "DENY a.test 80", "DENY a.test 80 deny_list x extra",
        "DENY a.test 99999 deny_list =", "DENY a.test 80 no_such_reason =",
        "DENY a b 80 deny_list =", "DROPPED x"}) {
    tally.add_line(line);
  }
  EXPECT_FALSE(tally.note());

  tally.add_line(line_of("a.test", 80, denied(DecisionReason::deny_list, "a.test")));
  tally.add_line(line_of("b.test", 443, denied(DecisionReason::default_deny)));
  tally.add_line(line_of("A.test.", 80, denied(DecisionReason::deny_list, "a.test")));
  // Three connections are counted, but "A.test." folds into a.test:80 and is listed once.
  EXPECT_EQ(*tally.note(),
            "sandbox: blocked 3 connection(s): a.test:80 (deny list, rule a.test), b.test:443 (not "
            "on allow list)");

  // Worked numbers: 3 + 12 + the dropped 5 gives 20; the list stops after ten destinations
  // (a.test, b.test, c.test:1 to c.test:8), leaving c.test:9 to c.test:12 as "4 more".
  for (int port = 1; port <= 12; ++port) {
    tally.add_line(
        line_of("c.test", static_cast<std::uint16_t>(port), denied(DecisionReason::allow_list)));
  }
  tally.add_line("DROPPED 5");
  const auto note = *tally.note();
  EXPECT_TRUE(
      note.starts_with("sandbox: blocked 20 connection(s): a.test:80 (deny list, rule "
                       "a.test), b.test:443 (not on allow list), c.test:1 (not on allow "
                       "list), "))
      << note;
  EXPECT_TRUE(note.ends_with("c.test:8 (not on allow list), and 4 more")) << note;
}

}  // namespace
}  // namespace tarnel
