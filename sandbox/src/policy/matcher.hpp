#pragma once
// Destination patterns (allow and deny entries) and the access decision built from them.
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/ip/address.hpp>
#include <tl/expected.hpp>

namespace tarnel {

using IpAddress = boost::asio::ip::address;

struct PatternError {
  std::string message;
  std::string display() const { return "invalid pattern: " + message; }
};

enum class PatternKind { Exact, Wildcard, Cidr };

struct IpNetwork {
  IpAddress address;  // as written; host bits beyond the prefix are kept
  unsigned prefix_length = 0;
  // Same family and the first prefix_length bits agree. An IPv4-mapped IPv6 address reaches the
  // IPv4 host, so an IPv4 network also contains ::ffff:a.b.c.d when it contains a.b.c.d.
  bool contains(const IpAddress& a) const;
};

struct DestinationPattern {
  std::string text;  // normalized text, reported as the matched rule
  PatternKind kind{};
  std::string host;   // Exact: the host; Wildcard: the suffix without its "*." labels
  IpNetwork network;  // Cidr only
};

tl::expected<DestinationPattern, PatternError> parse_pattern(std::string_view entry);

class PatternIndex;

// The compiled form of one list. Immutable once built; queries take no lock and never walk the
// list (see PatternIndex). A default-constructed set is empty and matches nothing.
class PatternSet {
 public:
  static tl::expected<PatternSet, PatternError> build(std::span<const std::string> entries);
  // Text of the first matching entry: exact entries first, then wildcards, then networks over the
  // addresses (earliest address, then earliest network).
  std::optional<std::string> matched_rule(std::string_view host,
                                          std::span<const IpAddress> addresses) const;
  // The parsed entries in list order.
  std::span<const DestinationPattern> patterns() const { return patterns_; }

 private:
  std::vector<DestinationPattern> patterns_;
  std::shared_ptr<const PatternIndex> index_;
};

enum class DefaultAction : std::uint8_t { allow, deny };

enum class DecisionReason : std::uint8_t {
  deny_list = 0,
  allow_list = 1,
  default_deny = 2,
  default_allow = 3,
  policy_invalid = 4,
  unsupported_protocol = 5,
};
std::string_view reason_name(DecisionReason reason);     // "deny_list", ...
std::string_view reason_display(DecisionReason reason);  // "deny list", ...

struct NetworkDecision {
  bool denied = true;
  DecisionReason reason = DecisionReason::default_deny;
  std::optional<std::string> matched_rule;
};

// A default-constructed matcher has empty lists and denies everything by default. Both lists share
// one PatternIndex, so that a decision looks each name and address up once.
class NetworkPolicyMatcher {
 public:
  // Builds the deny set first, then the allow set; the first bad entry is the error.
  static tl::expected<NetworkPolicyMatcher, PatternError> create(std::span<const std::string> deny,
                                                                 std::span<const std::string> allow,
                                                                 DefaultAction default_action);
  NetworkDecision evaluate(std::string_view host, std::span<const IpAddress> addresses) const;

 private:
  std::shared_ptr<const PatternIndex> index_;  // over the deny list, then the allow list
  DefaultAction default_action_ = DefaultAction::deny;
  bool has_allow_ = false;
};

}  // namespace tarnel
