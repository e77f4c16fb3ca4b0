/*
 * Tests the host-pattern parser, the PatternSet index and NetworkPolicyMatcher. Table-driven cases
 * check how entries normalize into exact, wildcard and network patterns and which error each bad
 * entry gives. Sets built from entries are then queried with a host and its resolved addresses to
 * see which rule text wins. The matcher joins a deny set, an allow set and a default action into a
 * decision with a reason. Randomized tests require the index and the matcher to agree with
 * testing::ordered_scan, a walk over the patterns in list order.
 */
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "policy/ip_text.hpp"
#include "policy/matcher.hpp"
#include "support/ordered_scan.hpp"

namespace tarnel {
namespace {

using boost::asio::ip::make_address;

// Uses the throwing overload of make_address, so every text passed here must be a valid address
// literal or the test aborts with an exception.
std::vector<IpAddress> addresses(std::initializer_list<const char*> texts) {
  std::vector<IpAddress> out;
  for (const char* text : texts) out.push_back(make_address(text));
  return out;
}

// Each entry must be rejected, and display() must be the message prefixed with "invalid pattern:
// ".
TEST(PatternParse, ErrorMessages) {
  struct Case {
    std::string entry;
    const char* message;
  };
  // The table shows the order of the checks. An entry that is blank after trimming gives "empty
  // pattern". One whose host is empty once scheme, path, port, brackets and dots are removed gives
  // "empty domain pattern". A "*." with no usable suffix, or a further "*" in the suffix, is
  // "invalid". Any other "*" or "?" is "unsupported".
  const Case cases[] = {
      {"", "empty pattern"},
      {" \t\r\n", "empty pattern"},
      {"\xC2\xA0\xE3\x80\x80\xE2\x80\xA9", "empty pattern"},  // NBSP, ideographic space, PS
      {" [ ](https://example.com) ", "empty pattern"},        // link text is white space
      {"ftp://", "empty domain pattern"},
      {"ftp://:443/x", "empty domain pattern"},
      {"...", "empty domain pattern"},
      {"https:///path", "empty domain pattern"},
      {"[]:443", "empty domain pattern"},
      {"[\xC2\xA0.]", "empty domain pattern"},
      {"*.", "invalid wildcard pattern"},
      {"*..", "invalid wildcard pattern"},
      {"*.*", "invalid wildcard pattern"},
      {"*.*.", "invalid wildcard pattern"},
      {"*.a*b.com", "invalid wildcard pattern"},
      {"https://*.:443", "invalid wildcard pattern"},
      {"*", "unsupported wildcard pattern"},
      {"*example.com", "unsupported wildcard pattern"},
      {"ex*ample.com", "unsupported wildcard pattern"},
      {"exa?mple.com", "unsupported wildcard pattern"},
      {"example.com?x=1", "unsupported wildcard pattern"},
      {"a.*.example.com", "unsupported wildcard pattern"},
      {"**.example.com", "unsupported wildcard pattern"},
  };
  // ASSERT_FALSE ends the test on the first accepted entry, because error() is only read on a
  // failed result.
  for (const auto& c : cases) {
    const auto result = parse_pattern(c.entry);
    ASSERT_FALSE(result) << c.entry;
    EXPECT_EQ(result.error().message, c.message) << c.entry;
    EXPECT_EQ(result.error().display(), std::string("invalid pattern: ") + c.message);
  }
}

TEST(PatternParse, HostsAndWildcards) {
  struct Case {
    std::string entry;
    PatternKind kind;
    const char* text;
    const char* host;  // the suffix for wildcards
  };
  // In the wildcard rows only the leading "*." or "*.*." is consumed. So "*..b" keeps ".b" as its
  // suffix, and "*.*.Example.COM." keeps both stars in text but only the lowercased name in host.
  const Case cases[] = {
      {"example.com", PatternKind::Exact, "example.com", "example.com"},
      {"WSS://Example.COM:8443/path", PatternKind::Exact, "example.com", "example.com"},
      {"example.com:abc", PatternKind::Exact, "example.com:abc", "example.com:abc"},
      {"example.com:", PatternKind::Exact, "example.com", "example.com"},
      {"a:b:1", PatternKind::Exact, "a:b:1", "a:b:1"},
      {"https://example.com/a:1", PatternKind::Exact, "example.com", "example.com"},
      {"[example.com](ftp://example.com/)", PatternKind::Exact, "example.com", "example.com"},
      {"x [Y](z) w", PatternKind::Exact, "x y", "x y"},  // text before the "[" stays
      {"[a]b(c)", PatternKind::Exact, "a", "a"},         // no "(" right after "]": brackets
      {"[::1]", PatternKind::Exact, "::1", "::1"},
      {"[2001:db8::1]:443", PatternKind::Exact, "2001:db8::1", "2001:db8::1"},
      {"http://[::1]:8080/x", PatternKind::Exact, "::1", "::1"},
      {"[unclosed", PatternKind::Exact, "[unclosed", "[unclosed"},
      {" Example.COM.. ", PatternKind::Exact, "example.com", "example.com"},
      {"example.com. :80", PatternKind::Exact, "example.com", "example.com"},
      {"user@Host %20", PatternKind::Exact, "user@host %20", "user@host %20"},
      {"\xE2\x80\x83\xC3\x89\x43OLE.fr\xC2\xA0", PatternKind::Exact, "\xC3\xA9\x63ole.fr",
       "\xC3\xA9\x63ole.fr"},  // em space, NBSP around
      {"\xC4\xB0.com", PatternKind::Exact, "i\xCC\x87.com", "i\xCC\x87.com"},  // İ
      {"\xCE\x9F\xCE\x94\xCE\x9F\xCE\xA3.gr", PatternKind::Exact,
       "\xCE\xBF\xCE\xB4\xCE\xBF\xCF\x83.gr", "\xCE\xBF\xCE\xB4\xCE\xBF\xCF\x83.gr"},  // ΟΔΟΣ
      {"*.example.com", PatternKind::Wildcard, "*.example.com", "example.com"},
      {"*.*.Example.COM.", PatternKind::Wildcard, "*.*.example.com", "example.com"},
      {"https://*.Example.com:443/x", PatternKind::Wildcard, "*.example.com", "example.com"},
      {"*.?x", PatternKind::Wildcard, "*.?x", "?x"},  // "?" is not examined after "*."
      {"*..b", PatternKind::Wildcard, "*..b", ".b"},
  };
  // The failure message includes the parser's error, so a wrongly rejected entry shows why.
  for (const auto& c : cases) {
    const auto result = parse_pattern(c.entry);
    ASSERT_TRUE(result) << c.entry << ": " << result.error().message;
    EXPECT_EQ(result->kind, c.kind) << c.entry;
    EXPECT_EQ(result->text, c.text) << c.entry;
    EXPECT_EQ(result->host, c.host) << c.entry;
  }
}

// A network pattern stores the address and a prefix length. A plain address gets the full length,
// 32 or 128, and text keeps the entry's own spelling. A bad prefix, a mask that is not contiguous,
// or text that is no address falls back to an exact host. In that fallback, anything from the "/"
// on is dropped.
TEST(PatternParse, Networks) {
  struct Case {
    std::string entry;
    const char* address;  // nullptr: not a network, read as the exact host `text`
    unsigned prefix;
    const char* text;
  };
  const Case cases[] = {
      {"10.0.0.0/8", "10.0.0.0", 8, "10.0.0.0/8"},
      {"10.0.0.0/255.0.0.0", "10.0.0.0", 8, "10.0.0.0/255.0.0.0"},
      {" 10.0.0.5/24 ", "10.0.0.5", 24, "10.0.0.5/24"},  // host bits kept
      {"10.0.0.0/+8", "10.0.0.0", 8, "10.0.0.0/+8"},
      {"10.0.0.0/008", "10.0.0.0", 8, "10.0.0.0/008"},
      {"1.2.3.4", "1.2.3.4", 32, "1.2.3.4"},
      {"0.0.0.0/0", "0.0.0.0", 0, "0.0.0.0/0"},
      {"10.1.2.3/0.0.0.0", "10.1.2.3", 0, "10.1.2.3/0.0.0.0"},
      {"10.1.2.3/255.255.255.255", "10.1.2.3", 32, "10.1.2.3/255.255.255.255"},
      {"255.255.255.255/32", "255.255.255.255", 32, "255.255.255.255/32"},
      {"FE80::/10", "fe80::", 10, "FE80::/10"},
      {"::", "::", 128, "::"},
      {"::/0", "::", 0, "::/0"},
      {"::1", "::1", 128, "::1"},
      {"::ffff:1.2.3.4", "::ffff:1.2.3.4", 128, "::ffff:1.2.3.4"},
      {"::1.2.3.4/96", "::102:304", 96, "::1.2.3.4/96"},
      {"1:2:3:4:5:6:1.2.3.4", "1:2:3:4:5:6:102:304", 128, "1:2:3:4:5:6:1.2.3.4"},
      {"1:2:3:4:5:6:7::", "1:2:3:4:5:6:7:0", 128, "1:2:3:4:5:6:7::"},
      {"::2:3:4:5:6:7:8", "0:2:3:4:5:6:7:8", 128, "::2:3:4:5:6:7:8"},
      {"0001:0DB8:0000::0/+128", "1:db8::", 128, "0001:0DB8:0000::0/+128"},
      {"2001:db8::/32", "2001:db8::", 32, "2001:db8::/32"},
      // Not networks: parsing goes on as a host name.
      {"10.0.0.0/33", nullptr, 0, "10.0.0.0"},
      {"10.0.0.0/255.0.255.0", nullptr, 0, "10.0.0.0"},
      {"10.0.0.0/255.0.0.00", nullptr, 0, "10.0.0.0"},
      {"10.0.0.0/8/8", nullptr, 0, "10.0.0.0"},
      {"10.0.0.0/", nullptr, 0, "10.0.0.0"},
      {"10.0.0.0/+", nullptr, 0, "10.0.0.0"},
      {"10.0.0.0/-8", nullptr, 0, "10.0.0.0"},
      {"10.0.0.0/ 8", nullptr, 0, "10.0.0.0"},
      {"010.0.0.1", nullptr, 0, "010.0.0.1"},
      {"1.2.3", nullptr, 0, "1.2.3"},
      {"1.2.3.4.5", nullptr, 0, "1.2.3.4.5"},
      {"256.1.1.1", nullptr, 0, "256.1.1.1"},
      {"1.2.3.4 ", "1.2.3.4", 32, "1.2.3.4"},
      {"::1/129", nullptr, 0, "::1"},
      {"::1/255.0.0.0", nullptr, 0, "::1"},
      {"1::2::3", nullptr, 0, "1::2::3"},
      {"12345::", nullptr, 0, "12345::"},
      {":1::", nullptr, 0, ":1::"},
      {"1:::2", nullptr, 0, "1:::2"},
      {"1:2:3:4:5:6:7:8:9", nullptr, 0, "1:2:3:4:5:6:7:8:9"},
      {"1:2:3:4:5:6:7:8::", nullptr, 0, "1:2:3:4:5:6:7:8::"},
      {"1:2:3:4:5:6:7", nullptr, 0, "1:2:3:4:5:6:7"},
      {"1.2.3.4::", nullptr, 0, "1.2.3.4::"},
      {"::1.2.3.04", nullptr, 0, "::1.2.3.04"},
      {"1:2:3:4:5:6:7:1.2.3.4", nullptr, 0, "1:2:3:4:5:6:7:1.2.3.4"},
      {"fe80::1%eth0", nullptr, 0, "fe80::1%eth0"},
      {"::g", nullptr, 0, "::g"},
  };
  for (const auto& c : cases) {
    const auto result = parse_pattern(c.entry);
    ASSERT_TRUE(result) << c.entry;
    EXPECT_EQ(result->text, c.text) << c.entry;
    // For the fallback rows only the kind and the trimmed text are checked.
    if (c.address == nullptr) {
      EXPECT_EQ(result->kind, PatternKind::Exact) << c.entry;
      continue;
    }
    // ASSERT rather than EXPECT, because the network fields below mean something only for a Cidr
    // pattern.
    ASSERT_EQ(result->kind, PatternKind::Cidr) << c.entry;
    EXPECT_EQ(result->network.address, make_address(c.address)) << c.entry;
    EXPECT_EQ(result->network.prefix_length, c.prefix) << c.entry;
  }
}

// Each parser accepts only its own family, with no prefix and no brackets. IPv6 hex digits are
// read case-insensitively, so the result equals the lowercase address.
TEST(PatternIpText, AddressFamiliesStayApart) {
  EXPECT_TRUE(parse_ipv4_text("192.0.2.7"));
  EXPECT_FALSE(parse_ipv4_text("::1"));
  EXPECT_FALSE(parse_ipv4_text("192.0.2.7/32"));
  EXPECT_FALSE(parse_ipv6_text("192.0.2.7"));
  EXPECT_FALSE(parse_ipv6_text("[::1]"));
  EXPECT_EQ(parse_ipv6_text("A:b:C::d"), make_address("a:b:c::d").to_v6());
}

// matched_rule returns the text of the winning pattern, or nullopt when none matches. Exact host
// patterns beat wildcards, and the earliest matching wildcard wins. Networks are tested only
// against the given addresses, never the host text. The first address that falls in any network
// decides, then the earliest network in list order that contains it.
TEST(PatternSet, MatchedRule) {
  struct Query {
    const char* host;
    std::vector<IpAddress> addresses;
    // nullopt means no entry matches this host and address list.
    std::optional<std::string> rule;
  };
  struct Case {
    std::vector<std::string> entries;
    std::vector<Query> queries;
  };
  const std::vector<Case> cases = {
      {{"*.example.com"},
       {
           {"example.com", {}, "*.example.com"},
           {"a.example.com", {}, "*.example.com"},
           {"A.B.Example.Com.", {}, "*.example.com"},
           {"a.example.com:443", {}, "*.example.com"},
           {"[a.example.com]:443", {}, "*.example.com"},
           {" a.example.com\xC2\xA0", {}, "*.example.com"},
           {"badexample.com", {}, std::nullopt},
           {"example.com.example.org", {}, std::nullopt},
           {"example.com:x", {}, std::nullopt},
           {"example.com.:443", {}, std::nullopt},  // dots go before the port
       }},
      {{"*.example.com", "a.example.com", "*.a.example.com"},
       {
           {"a.example.com", {}, "a.example.com"},    // exact before wildcard
           {"b.a.example.com", {}, "*.example.com"},  // earliest wildcard, not the longest
       }},
      {{"10.0.0.0/8"},
       {
           {"anything", addresses({"10.1.2.3"}), "10.0.0.0/8"},
           {"anything", addresses({"192.0.2.1", "10.1.2.3"}), "10.0.0.0/8"},
           {"anything", {}, std::nullopt},
           {"10.1.2.3", {}, std::nullopt},  // the host text is not an address here
           {"anything", addresses({"::a01:203"}), std::nullopt},
           // An IPv4-mapped address meets IPv4 networks as its IPv4 address.
           {"anything", addresses({"::ffff:10.1.2.3"}), "10.0.0.0/8"},
           {"anything", addresses({"::ffff:11.1.2.3"}), std::nullopt},
       }},
      {{"::ffff:0:0/96", "::/0", "10.0.0.0/8", "0.0.0.0/0"},
       {
           {"h", addresses({"::ffff:10.1.2.3"}), "::ffff:0:0/96"},
           {"h", addresses({"10.1.2.3"}), "10.0.0.0/8"},
           {"h", addresses({"2001:db8::1"}), "::/0"},
       }},
      {{"0.0.0.0/0", "10.0.0.0/8", "::ffff:10.0.0.0/104"},
       {
           {"h", addresses({"::ffff:10.1.2.3"}), "0.0.0.0/0"},
       }},
      {{"192.0.2.0/24", "10.0.0.0/8", "10.1.0.0/16", "10.1.2.3"},
       {
           // The earliest address decides, then the earliest network containing it.
           {"h", addresses({"10.1.2.3", "192.0.2.9"}), "10.0.0.0/8"},
           {"h", addresses({"192.0.2.9", "10.1.2.3"}), "192.0.2.0/24"},
           {"h", addresses({"198.51.100.1", "10.9.0.0"}), "10.0.0.0/8"},
       }},
      {{"10.1.0.0/16", "10.0.0.0/8", "10.1.2.3", "10.1.2.0/24"},
       {
           {"h", addresses({"10.1.2.3"}), "10.1.0.0/16"},
           {"h", addresses({"10.2.0.0"}), "10.0.0.0/8"},
       }},
      {{"10.0.0.5/24", "FE80::1/10"},
       {
           {"h", addresses({"10.0.0.200"}), "10.0.0.5/24"},  // host bits beyond the prefix
           {"h", addresses({"10.0.1.5"}), std::nullopt},
           {"h", addresses({"febf::"}), "FE80::1/10"},
           {"h", addresses({"fec0::"}), std::nullopt},
       }},
      {{"example.com", "*.example.com", "10.0.0.0/8"},
       {
           {"EXAMPLE.com:8443", addresses({"10.0.0.1"}), "example.com"},
           {"x.example.com", addresses({"10.0.0.1"}), "*.example.com"},
           {"example.org", addresses({"10.0.0.1"}), "10.0.0.0/8"},
       }},
      {{"192.0.2.7"},
       {
           {"192.0.2.7", addresses({"192.0.2.7"}), "192.0.2.7"},
       }},
      {{"[::1]", "*.xn--bcher-kva.example"},
       {
           {"[::1]:443", {}, "::1"},
           {"[::1", {}, std::nullopt},
           {"a.XN--BCHER-KVA.example", {}, "*.xn--bcher-kva.example"},
       }},
      {{}, {{"example.com", addresses({"10.0.0.1", "::1"}), std::nullopt}}},
  };
  // Every case's entries are valid, so build must succeed before any query runs.
  for (const auto& c : cases) {
    const auto set = PatternSet::build(c.entries);
    ASSERT_TRUE(set);
    for (const auto& q : c.queries) {
      EXPECT_EQ(set->matched_rule(q.host, q.addresses), q.rule)
          << q.host << " with " << q.addresses.size() << " addresses, first entry "
          << (c.entries.empty() ? "" : c.entries.front());
    }
  }
}

TEST(PatternSet, BuildStopsAtTheFirstBadEntry) {
  const std::vector<std::string> entries = {"example.com", "*", "ftp://", "*.*"};
  const auto set = PatternSet::build(entries);
  ASSERT_FALSE(set);
  EXPECT_EQ(set.error().message, "unsupported wildcard pattern");

  // "A.com." normalizes to "a.com", so index 1 repeats index 0. No deduplication happens.
  const std::vector<std::string> duplicates = {"a.com", "A.com.", "*.a.com", "*.A.com"};
  const auto kept = PatternSet::build(duplicates);
  ASSERT_TRUE(kept);
  ASSERT_EQ(kept->patterns().size(), 4u);  // duplicates are kept, in list order
  EXPECT_EQ(kept->patterns()[1].text, "a.com");
  EXPECT_EQ(kept->patterns()[3].kind, PatternKind::Wildcard);
}

// The deny set is consulted first, and a match there denies with reason deny_list. Otherwise a
// non-empty allow list decides alone. A match allows, and no match denies, both with reason
// allow_list, whatever the default. Only with an empty allow list does the default action apply,
// as default_deny or default_allow.
TEST(NetworkPolicyMatcher, Decisions) {
  struct Case {
    std::vector<std::string> deny;
    std::vector<std::string> allow;
    DefaultAction default_action;
    const char* host;
    std::vector<IpAddress> addresses;
    // matched_rule is the deny rule when one matched, else the allow rule, else nullopt.
    bool denied;
    DecisionReason reason;
    std::optional<std::string> rule;
  };
  using enum DecisionReason;
  const Case cases[] = {
      {{}, {}, DefaultAction::deny, "example.com", {}, true, default_deny, std::nullopt},
      {{}, {}, DefaultAction::allow, "example.com", {}, false, default_allow, std::nullopt},
      {{},
       {"example.com"},
       DefaultAction::allow,
       "example.org",
       {},
       true,
       allow_list,
       std::nullopt},
      {{},
       {"example.com"},
       DefaultAction::deny,
       "Example.com.",
       {},
       false,
       allow_list,
       "example.com"},
      {{"*.example.com"},
       {"*.example.com"},
       DefaultAction::allow,
       "a.example.com",
       {},
       true,
       deny_list,
       "*.example.com"},
      {{"10.0.0.0/8"},
       {},
       DefaultAction::allow,
       "internal.test",
       addresses({"10.1.2.3"}),
       true,
       deny_list,
       "10.0.0.0/8"},
      {{"10.0.0.0/8"},
       {},
       DefaultAction::allow,
       "internal.test",
       {},
       false,
       default_allow,
       std::nullopt},
      {{"10.0.0.0/8"},
       {},
       DefaultAction::allow,
       "::ffff:10.1.2.3",
       addresses({"::ffff:10.1.2.3"}),
       true,
       deny_list,
       "10.0.0.0/8"},
      {{},
       {"192.0.2.7"},
       DefaultAction::deny,
       "192.0.2.7",
       addresses({"192.0.2.7"}),
       false,
       allow_list,
       "192.0.2.7"},
      {{},
       {"10.0.0.0/8"},
       DefaultAction::deny,
       "h",
       addresses({"::ffff:10.0.0.1"}),
       false,
       allow_list,
       "10.0.0.0/8"},
      {{"example.com"},
       {"*.com"},
       DefaultAction::deny,
       "example.com:443",
       {},
       true,
       deny_list,
       "example.com"},
      {{"example.com"},
       {"*.com"},
       DefaultAction::deny,
       "example.com:8443",
       {},
       true,
       deny_list,
       "example.com"},
      {{"example.com"},
       {"*.com"},
       DefaultAction::deny,
       "www.example.com",
       {},
       false,
       allow_list,
       "*.com"},
  };
  for (const auto& c : cases) {
    const auto matcher = NetworkPolicyMatcher::create(c.deny, c.allow, c.default_action);
    ASSERT_TRUE(matcher);
    const NetworkDecision decision = matcher->evaluate(c.host, c.addresses);
    EXPECT_EQ(decision.denied, c.denied) << c.host;
    EXPECT_EQ(decision.reason, c.reason) << c.host;
    EXPECT_EQ(decision.matched_rule, c.rule) << c.host;
  }
  // A default-constructed matcher, built from no lists, still answers, and it denies.
  const NetworkPolicyMatcher unset;
  EXPECT_TRUE(unset.evaluate("example.com", {}).denied);
}

// The proxy matches a host that is an address by its address alone (an empty name). Entries that
// read as an address once brackets or a bad prefix are taken off still name that address.
TEST(NetworkPolicyMatcher, AddressLikeEntriesMatchTheirAddress) {
  // rule is the expected matched text. It keeps the entry's spelling after normalization, so
  // "[0:0::1]" reports "0:0::1" while matching ::1.
  struct Case {
    const char* entry;
    const char* address;
    const char* rule;
  };
  const Case cases[] = {
      {"[::1]", "::1", "::1"},
      {"[::1]:443", "::1", "::1"},
      {"[0:0::1]", "::1", "0:0::1"},
      {"10.0.0.0/33", "10.0.0.0", "10.0.0.0"},
      {"[::ffff:127.0.0.3]", "::ffff:127.0.0.3", "::ffff:127.0.0.3"},
  };
  for (const auto& c : cases) {
    const std::vector<std::string> deny = {c.entry};
    const auto matcher = NetworkPolicyMatcher::create(deny, {}, DefaultAction::allow);
    ASSERT_TRUE(matcher) << c.entry;
    // An empty host leaves only the address to match against the entry.
    const NetworkDecision decision = matcher->evaluate("", addresses({c.address}));
    EXPECT_TRUE(decision.denied) << c.entry;
    EXPECT_EQ(decision.reason, DecisionReason::deny_list) << c.entry;
    EXPECT_EQ(decision.matched_rule, std::optional<std::string>(c.rule)) << c.entry;
  }
  // Such an entry is no name: a host spelled like it but resolving elsewhere is not matched.
  const std::vector<std::string> deny = {"[::1]"};
  const auto matcher = NetworkPolicyMatcher::create(deny, {}, DefaultAction::allow);
  EXPECT_FALSE(matcher->evaluate("elsewhere.test", addresses({"192.0.2.1"})).denied);
}

// The deny list is parsed before the allow list, so its error is the one reported even though the
// allow list also holds a bad, empty entry. The second create shows the allow list's own error
// once the deny list is empty.
TEST(NetworkPolicyMatcher, DenyListErrorComesFirst) {
  const std::vector<std::string> deny = {"ok.com", "*."};
  const std::vector<std::string> allow = {""};
  const auto matcher = NetworkPolicyMatcher::create(deny, allow, DefaultAction::deny);
  ASSERT_FALSE(matcher);
  EXPECT_EQ(matcher.error().display(), "invalid pattern: invalid wildcard pattern");
  const auto allow_error = NetworkPolicyMatcher::create({}, allow, DefaultAction::deny);
  ASSERT_FALSE(allow_error);
  EXPECT_EQ(allow_error.error().message, "empty pattern");
}

// allow_list and default_deny share one display text. The name is what tells them apart.
TEST(MatcherDecisionReason, NamesAndDisplayTexts) {
  struct Case {
    DecisionReason reason;
    const char* name;
    const char* display;
  };
  const Case cases[] = {
      {DecisionReason::deny_list, "deny_list", "deny list"},
      {DecisionReason::allow_list, "allow_list", "not on allow list"},
      {DecisionReason::default_deny, "default_deny", "not on allow list"},
      {DecisionReason::default_allow, "default_allow", "allowed by default"},
      {DecisionReason::policy_invalid, "policy_invalid", "policy invalid"},
      {DecisionReason::unsupported_protocol, "unsupported_protocol", "unsupported protocol"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(reason_name(c.reason), c.name);
    EXPECT_EQ(reason_display(c.reason), c.display);
    // &c - cases is the row index, so the enum values must run 0 to 5 in this table's order.
    EXPECT_EQ(static_cast<int>(c.reason), &c - cases);  // the values are part of the log format
  }
}

// Random lists over a small vocabulary, so that entries overlap, repeat and nest often, queried
// with random hosts and addresses: the index must pick exactly what the ordered walk picks.
// Wide lists mix every kind and prefix length; block lists are mostly long networks in a few
// ranges, queried from inside and outside those ranges, as large address lists are.
class RandomPolicy {
 public:
  // wide mixes all entry kinds over small ranges; block_list is dominated by long-prefix networks.
  enum class Shape { wide, block_list };
  // mt19937 is deterministic for a given seed, so a failing seed reproduces the same lists and
  // queries.
  RandomPolicy(unsigned seed, Shape shape) : random_(seed), wide_(shape == Shape::wide) {}

  // Draws 1 to 4 labels from eight. The empty label makes runs like "a..b". One draw in six adds a
  // trailing dot, and one in six adds a port from 0 to 99.
  std::string host() {
    static const char* const labels[] = {"a", "b", "Ex", "com", "xn--d", "\xC3\x89", "", "c"};
    std::string out;
    for (int n = pick(1, 4); n > 0; --n) {
      if (!out.empty()) out += '.';
      out += labels[pick(0, 7)];
    }
    if (pick(0, 5) == 0) out += '.';
    if (pick(0, 5) == 0) out.append(":").append(std::to_string(pick(0, 99)));
    return out;
  }

  // wide draws 0 to 4: host, wildcard and bare address each one in five, IPv6 network two in five.
  // block_list draws 0 to 9: the first three kinds one in ten each, IPv6 network three in ten,
  // IPv4 network four in ten.
  std::string entry() {
    switch (pick(0, wide_ ? 4 : 9)) {
      case 0:
        return host();
      case 1:
        // One wildcard in four gets the "*.*." prefix.
        return (pick(0, 3) == 0 ? "*.*." : "*.") + host();
      case 2:
        return pick(0, 1) ? v4_text(false) : v6_text(false);
      case 3:
      case 4:
      case 5:
        return v6_text(false) + "/" + std::to_string(prefix(128));
      default:
        return v4_text(false) + "/" + std::to_string(prefix(32));
    }
  }

  // Addresses for queries draw from the wider query ranges, so some fall outside every entry.
  IpAddress address() { return make_address(pick(0, 1) ? v4_text(true) : v6_text(true)); }

  // uniform_int_distribution includes both ends, so pick(0, 5) has six outcomes.
  int pick(int low, int high) { return std::uniform_int_distribution<int>(low, high)(random_); }

 private:
  // wide takes any length from 0 to bits. block_list picks a short prefix in 1 of 50 draws.
  // Otherwise, for 32 bits, it picks from 16 to 32, and for 128 bits from 48 to 128.
  int prefix(int bits) {
    if (wide_) return pick(0, bits);
    const int long_from = bits == 32 ? 16 : 48;
    return pick(0, 49) == 0 ? pick(0, long_from - 1) : pick(long_from, bits);
  }

  // In wide shape the first octet is 10 or 20. block_list entries use 10 or 11, while queries also
  // use 12 and 200, so half of query first octets lie in no listed range. The second octet stays
  // in 0 to 2 so networks overlap.
  std::string v4_text(bool query) {
    static const int block_list_firsts[] = {10, 11, 12, 200};
    const int first = wide_ ? pick(1, 2) * 10 : block_list_firsts[pick(0, query ? 3 : 1)];
    return std::to_string(first) + "." + std::to_string(pick(0, 2)) + "." +
           std::to_string(pick(0, 255)) + "." + std::to_string(pick(0, 255));
  }

  // One draw in three gives an IPv4-mapped form, testing the mapped matching rule. block_list
  // queries also use 2001:db9 one time in five, and a third group up to 3, both outside every
  // entry.
  std::string v6_text(bool query) {
    if (pick(0, 2) == 0) return "::ffff:" + v4_text(query);
    if (wide_) {
      if (pick(0, 1)) return "::" + std::to_string(pick(0, 3));
      return "2001:db8:" + std::to_string(pick(0, 2)) + "::" + std::to_string(pick(0, 9));
    }
    if (query && pick(0, 4) == 0) return "2001:db9::" + std::to_string(pick(0, 9));
    return "2001:db8:" + std::to_string(pick(0, query ? 3 : 2)) + ":" +
           std::to_string(pick(0, 255)) + "::" + std::to_string(pick(0, 9));
  }

  // Shared by every draw, so the order of calls fixes the whole sequence for a seed.
  std::mt19937 random_;
  bool wide_;
};

// Deny and allow lists from one policy shape; each set and the matcher built from both must
// answer as the ordered walk over each list does.
void expect_index_agrees(RandomPolicy::Shape shape, unsigned seeds, int max_entries, int queries) {
  // Each seed yields one deny list, one allow list and a batch of random queries.
  for (unsigned seed = 0; seed < seeds; ++seed) {
    RandomPolicy policy(seed, shape);
    std::vector<std::string> lists[2];
    for (auto& entries : lists) {
      // Every fourth seed allows up to max_entries entries per list; the rest stay at 25 or fewer.
      for (int n = policy.pick(0, seed % 4 == 0 ? max_entries : 25); n > 0; --n) {
        std::string entry = policy.entry();
        // Entries the parser rejects are dropped, so both builds and create must succeed.
        if (parse_pattern(entry)) entries.push_back(std::move(entry));
      }
    }
    const auto deny = PatternSet::build(lists[0]);
    const auto allow = PatternSet::build(lists[1]);
    // With default allow, a denial comes from the deny list or from a non-empty allow list that
    // failed to match.
    const auto matcher = NetworkPolicyMatcher::create(lists[0], lists[1], DefaultAction::allow);
    ASSERT_TRUE(deny && allow && matcher);
    for (int q = 0; q < queries; ++q) {
      const std::string host = policy.host();
      std::vector<IpAddress> query_addresses;
      for (int n = policy.pick(0, 3); n > 0; --n) query_addresses.push_back(policy.address());
      // ordered_scan is the reference answer that the indexed lookups must equal.
      const auto denied_by = testing::ordered_scan(deny->patterns(), host, query_addresses);
      const auto allowed_by = testing::ordered_scan(allow->patterns(), host, query_addresses);
      const std::string context = "seed " + std::to_string(seed) + ", " +
                                  std::to_string(lists[0].size()) + " + " +
                                  std::to_string(lists[1].size()) + " entries, host " + host;
      ASSERT_EQ(deny->matched_rule(host, query_addresses), denied_by) << context;
      ASSERT_EQ(allow->matched_rule(host, query_addresses), allowed_by) << context;
      const NetworkDecision decision = matcher->evaluate(host, query_addresses);
      // The decision's rule follows the deny-then-allow order. Denial is a deny match, or no allow
      // match when the allow list is not empty.
      ASSERT_EQ(decision.matched_rule, denied_by ? denied_by : allowed_by) << context;
      ASSERT_EQ(decision.denied, denied_by || (!allowed_by && !lists[1].empty())) << context;
    }
  }
}

// block_list seeds reach 3000 entries to load the network index with many nested long prefixes.
TEST(PatternSet, IndexAgreesWithOrderedScan) {
  expect_index_agrees(RandomPolicy::Shape::wide, 200, 400, 200);
  expect_index_agrees(RandomPolicy::Shape::block_list, 100, 3000, 200);
}

// Lists of thousands of names, as large policies have: the index takes another layout for
// them (a filter in front of the name tables, tables on large pages).
TEST(PatternSet, LargeListsAgreeWithOrderedScan) {
  // Up to 8000 entries per list on every fourth seed, with more queries per seed.
  expect_index_agrees(RandomPolicy::Shape::wide, 8, 8000, 400);
}

}  // namespace
}  // namespace tarnel
