/*
 * Parses allow and deny entries into destination patterns and decides on a host and its resolved
 * addresses. parse_pattern first tries the entry as a network. Otherwise it strips a Markdown
 * link, scheme, path, brackets or port, trailing dots and case, leaving an exact name or a "*."
 * wildcard suffix. PatternSet and NetworkPolicyMatcher compile the parsed lists into a read-only
 * PatternIndex held through a shared pointer. A query normalizes the host and takes the first
 * match of each list from the index. evaluate puts deny before allow, and a non-empty allow list
 * before the default action.
 */
#include "policy/matcher.hpp"

#include <algorithm>

#include "policy/ip_text.hpp"
#include "policy/pattern_index.hpp"
#include "text/unicode.hpp"

namespace tarnel {
namespace {

constexpr std::string_view kWildcardLabel = "*.";

tl::unexpected<PatternError> pattern_error(std::string message) {
  return tl::unexpected(PatternError{std::move(message)});
}

bool all_ascii_digits(std::string_view text) {
  return std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// "[text](target)" as pasted from Markdown becomes "text", with whatever stood before the "[",
// kept in `storage`. Any other text is returned as it is, without a copy.
std::string_view rewrite_link(std::string_view text, std::string& storage) {
  const std::size_t open = text.find('[');
  const std::size_t close = text.find(']');
  if (open == std::string_view::npos || close == std::string_view::npos || open > close ||
      close + 1 >= text.size() || text[close + 1] != '(') {
    return text;
  }
  storage.assign(text.substr(0, open)).append(text.substr(open + 1, close - open - 1));
  return storage;
}

// Inside brackets, the text up to the first "]"; otherwise a ":" followed only by digits goes.
std::string_view strip_brackets_or_port(std::string_view text) {
  if (text.starts_with('[')) {
    const std::size_t close = text.find(']');
    // An unclosed "[" leaves the text whole; anything after the "]", such as ":443", is dropped.
    return close == std::string_view::npos ? text : text.substr(1, close - 1);
  }
  // Without a bracket, a port is removed only when there is exactly one colon, so a bare "::1" is
  // kept. An empty port counts as digits: "a.com:" becomes "a.com".
  const std::size_t colon = text.find(':');
  if (colon != std::string_view::npos && text.find(':', colon + 1) == std::string_view::npos &&
      all_ascii_digits(text.substr(colon + 1))) {
    return text.substr(0, colon);
  }
  return text;
}

std::string_view strip_trailing_dots(std::string_view text) {
  while (text.ends_with('.')) text.remove_suffix(1);
  return text;
}

// The form of a queried host that entries are compared with. Dots and case come before brackets
// and port here, unlike in parse_pattern.
std::string normalize_query_host(std::string_view host) {
  std::string text = unicode::to_lower(strip_trailing_dots(unicode::trim(host)));
  const std::string_view kept = strip_brackets_or_port(text);
  // kept is a view into text, so its offset and size are used to cut text down in place rather
  // than copying.
  const auto offset = static_cast<std::size_t>(kept.data() - text.data());
  text.resize(offset + kept.size());
  text.erase(0, offset);
  return text;
}

// In list order; the first entry that does not parse is the error.
tl::expected<std::vector<DestinationPattern>, PatternError> parse_patterns(
    std::span<const std::string> entries) {
  std::vector<DestinationPattern> patterns;
  patterns.reserve(entries.size());
  for (const std::string& entry : entries) {
    auto pattern = parse_pattern(entry);
    // Entries after the first failing one are not parsed.
    if (!pattern) return tl::unexpected(std::move(pattern.error()));
    patterns.push_back(std::move(*pattern));
  }
  return patterns;
}

// An exact entry that reads as an address ("[::1]", or "10.0.0.0/33" cut to "10.0.0.0") names that
// address. A host that is an address is matched against address entries only (a name entry must
// never match an address spelled to look like it), so the decision takes such entries as one.
void exact_addresses_as_networks(std::vector<DestinationPattern>& patterns) {
  for (DestinationPattern& pattern : patterns) {
    // Only Exact entries are checked. parse_pattern has already stripped brackets and port, so
    // "[::1]" arrives here as "::1".
    if (pattern.kind != PatternKind::Exact) continue;
    if (const auto v4 = parse_ipv4_text(pattern.host)) {
      pattern.network = IpNetwork{IpAddress(*v4), 32};
    } else if (const auto v6 = parse_ipv6_text(pattern.host)) {
      pattern.network = IpNetwork{IpAddress(*v6), 128};
    } else {
      continue;
    }
    pattern.kind = PatternKind::Cidr;
    // The host is cleared so the index treats the entry only as a network; text still holds the
    // normalized entry for reporting.
    pattern.host.clear();
  }
}

std::string_view reason_text(DecisionReason reason, bool display) {
  // display selects the text shown to users; otherwise the identifier form is returned. allow_list
  // and default_deny share one display text. A value outside the enumeration leaves the switch and
  // gives an empty view.
  switch (reason) {
    case DecisionReason::deny_list:
      return display ? "deny list" : "deny_list";
    case DecisionReason::allow_list:
      return display ? "not on allow list" : "allow_list";
    case DecisionReason::default_deny:
      return display ? "not on allow list" : "default_deny";
    case DecisionReason::default_allow:
      return display ? "allowed by default" : "default_allow";
    case DecisionReason::policy_invalid:
      return display ? "policy invalid" : "policy_invalid";
    case DecisionReason::unsupported_protocol:
      return display ? "unsupported protocol" : "unsupported_protocol";
  }
  return {};
}

}  // namespace

bool IpNetwork::contains(const IpAddress& a) const {
  // An IPv4 network tests a mapped address by the IPv4 address inside it. The reverse case, an
  // IPv6 network against a plain IPv4 address, is a family mismatch and gives false.
  if (address.is_v4() && a.is_v6() && a.to_v6().is_v4_mapped()) {
    return contains(boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, a.to_v6()));
  }
  if (address.is_v4() != a.is_v4()) return false;
  const auto agree = [this](const auto& mine, const auto& theirs) {
    // Whole bytes are compared under 0xFF, then a final partial byte. Example /20: bytes 0 and 1
    // use 0xFF, byte 2 uses 0xF0, and then left is 0 and the loop stops. A prefix of 0 contains
    // every address of the family.
    unsigned left = prefix_length;
    for (std::size_t i = 0; i < mine.size() && left > 0; ++i) {
      const unsigned bits = std::min(left, 8u);
      const auto mask = static_cast<unsigned char>(0xFF << (8 - bits));
      if ((mine[i] & mask) != (theirs[i] & mask)) return false;
      left -= bits;
    }
    return true;
  };
  return address.is_v4() ? agree(address.to_v4().to_bytes(), a.to_v4().to_bytes())
                         : agree(address.to_v6().to_bytes(), a.to_v6().to_bytes());
}

tl::expected<DestinationPattern, PatternError> parse_pattern(std::string_view entry) {
  std::string rewritten;
  // Trimming both before and after the link rewrite also drops spaces inside the brackets and
  // around the link.
  std::string_view text = unicode::trim(rewrite_link(unicode::trim(entry), rewritten));
  if (text.empty()) return pattern_error("empty pattern");

  if (auto network = parse_ip_network(text)) {
    // A network's rule text is the rewritten, trimmed entry; it is not lowercased.
    return DestinationPattern{std::string(text), PatternKind::Cidr, {}, std::move(*network)};
  }

  if (const std::size_t scheme = text.find("://"); scheme != std::string_view::npos) {
    text.remove_prefix(scheme + 3);
  }
  text = text.substr(0, text.find('/'));
  text = strip_brackets_or_port(text);

  const std::string_view trimmed = unicode::trim(text);
  const std::string_view without_dots = strip_trailing_dots(trimmed);
  std::string host = unicode::to_lower(without_dots);
  if (host.empty()) return pattern_error("empty domain pattern");

  // "*." itself counts as a wildcard with nothing after its label, although removing the
  // trailing dot leaves a lone "*".
  if (host.starts_with(kWildcardLabel) || (host == "*" && without_dots.size() < trimmed.size())) {
    std::string_view suffix = host;
    while (suffix.starts_with(kWildcardLabel)) suffix.remove_prefix(kWildcardLabel.size());
    if (suffix.empty() || suffix.find('*') != std::string_view::npos) {
      return pattern_error("invalid wildcard pattern");
    }
    std::string suffix_text(suffix);
    return DestinationPattern{std::move(host), PatternKind::Wildcard, std::move(suffix_text), {}};
  }
  // A "*" or "?" anywhere else, as in "a*.com", is rejected rather than read as part of a name.
  if (host.find_first_of("*?") != std::string::npos) {
    return pattern_error("unsupported wildcard pattern");
  }
  std::string text_copy = host;
  // For an exact name, text and host are equal; NetworkPolicyMatcher::create may later turn an
  // address-shaped one into a network.
  return DestinationPattern{std::move(text_copy), PatternKind::Exact, std::move(host), {}};
}

tl::expected<PatternSet, PatternError> PatternSet::build(std::span<const std::string> entries) {
  auto patterns = parse_patterns(entries);
  if (!patterns) return tl::unexpected(std::move(patterns.error()));
  PatternSet set;
  set.patterns_ = std::move(*patterns);
  const std::span<const DestinationPattern> lists[] = {set.patterns_};
  set.index_ = std::make_shared<const PatternIndex>(lists);
  return set;
}

std::optional<std::string> PatternSet::matched_rule(std::string_view host,
                                                    std::span<const IpAddress> addresses) const {
  // A default-constructed set has no index and matches nothing.
  if (!index_) return std::nullopt;
  // The host is normalized as in evaluate; slot 0 is the result for the set's only list.
  const PatternIndex::Match match = index_->find(normalize_query_host(host), addresses)[0];
  if (!match) return std::nullopt;
  return std::string(match.text);
}

std::string_view reason_name(DecisionReason reason) {
  return reason_text(reason, false);
}
std::string_view reason_display(DecisionReason reason) {
  return reason_text(reason, true);
}

tl::expected<NetworkPolicyMatcher, PatternError> NetworkPolicyMatcher::create(
    std::span<const std::string> deny, std::span<const std::string> allow,
    DefaultAction default_action) {
  // The deny list is parsed first, so a bad deny entry is reported even when the allow list also
  // has one.
  auto deny_patterns = parse_patterns(deny);
  if (!deny_patterns) return tl::unexpected(deny_patterns.error());
  auto allow_patterns = parse_patterns(allow);
  if (!allow_patterns) return tl::unexpected(allow_patterns.error());
  // Address-shaped exact entries become networks only here; PatternSet::build leaves them as
  // names.
  exact_addresses_as_networks(*deny_patterns);
  exact_addresses_as_networks(*allow_patterns);
  NetworkPolicyMatcher matcher;
  // The order of lists fixes the slots of find's result: 0 is deny, 1 is allow.
  const std::span<const DestinationPattern> lists[] = {*deny_patterns, *allow_patterns};
  matcher.index_ = std::make_shared<const PatternIndex>(lists);
  matcher.default_action_ = default_action;
  // Any non-empty allow list makes an unmatched destination denied, whatever default_action says.
  matcher.has_allow_ = !allow.empty();
  return matcher;
}

NetworkDecision NetworkPolicyMatcher::evaluate(std::string_view host,
                                               std::span<const IpAddress> addresses) const {
  if (index_) {
    const std::string normalized = normalize_query_host(host);
    const PatternIndex::Matches matches = index_->find(normalized, addresses);
    // Deny is checked first, so a destination on both lists is denied.
    if (const auto& deny = matches[0]) {
      return {true, DecisionReason::deny_list, std::string(deny.text)};
    }
    if (const auto& allow = matches[1]) {
      return {false, DecisionReason::allow_list, std::string(allow.text)};
    }
  }
  // Unmatched with an allow list present: denied with reason allow_list and no rule. A
  // default-constructed matcher has no index and no allow list, so it reaches the default action,
  // which is deny.
  if (has_allow_) return {true, DecisionReason::allow_list, std::nullopt};
  if (default_action_ == DefaultAction::deny) {
    return {true, DecisionReason::default_deny, std::nullopt};
  }
  return {false, DecisionReason::default_allow, std::nullopt};
}

}  // namespace tarnel
