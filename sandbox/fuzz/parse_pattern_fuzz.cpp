// parse_pattern on arbitrary bytes: never crashes, fails only with one of its four messages, and
// every pattern it returns keeps the promises its users rely on.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "policy/ip_text.hpp"
#include "policy/matcher.hpp"
#include "text/unicode.hpp"

namespace {

using namespace tarnel;

void require(bool condition) {
  if (!condition) std::abort();
}

bool is_trimmed(std::string_view text) {
  return unicode::trim(text) == text;
}

// Trailing white space can remain: the dots after it are removed after trimming.
bool starts_trimmed(std::string_view text) {
  return unicode::trim(text).data() == text.data();
}

// A query for `host` that normalizes to `host` itself: no white space at its ends (a wildcard's
// suffix may start with some), no port or brackets to remove.
bool queries_as_itself(std::string_view host) {
  return is_trimmed(host) && host.find(':') == std::string_view::npos && !host.starts_with('[');
}

void check(std::string_view entry, const DestinationPattern& pattern) {
  const auto set = PatternSet::build(std::vector<std::string>{std::string(entry)});
  require(set && set->patterns().size() == 1 && set->patterns()[0].text == pattern.text);
  const auto matches = [&](std::string_view host, std::span<const IpAddress> addresses) {
    return set->matched_rule(host, addresses) == pattern.text;
  };
  switch (pattern.kind) {
    case PatternKind::Exact:
      require(!pattern.host.empty() && pattern.host == pattern.text);
      require(pattern.host.find_first_of("*?") == std::string::npos);
      require(starts_trimmed(pattern.host) && !pattern.host.ends_with('.'));
      if (queries_as_itself(pattern.host)) require(matches(pattern.host, {}));
      break;
    case PatternKind::Wildcard:
      require(!pattern.host.empty() && pattern.host.find('*') == std::string::npos);
      require(pattern.text.starts_with("*.") && pattern.text.ends_with(pattern.host));
      require(!pattern.text.ends_with('.'));
      if (queries_as_itself(pattern.host)) {
        require(matches(pattern.host, {}) && matches("x." + pattern.host, {}));
      }
      break;
    case PatternKind::Cidr: {
      const IpNetwork& network = pattern.network;
      require(network.prefix_length <= (network.address.is_v4() ? 32u : 128u));
      require(!pattern.text.empty() && is_trimmed(pattern.text));
      const auto again = parse_ip_network(pattern.text);
      require(again && again->address == network.address &&
              again->prefix_length == network.prefix_length);
      std::vector<IpAddress> addresses = {network.address};
      if (network.address.is_v4()) {
        addresses.push_back(
            boost::asio::ip::make_address_v6(boost::asio::ip::v4_mapped, network.address.to_v4()));
      }
      for (const IpAddress& address : addresses) {
        require(network.contains(address));
        require(matches("unrelated.invalid", std::span(&address, 1)));
      }
      break;
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view entry(reinterpret_cast<const char*>(data), size);
  const auto pattern = parse_pattern(entry);
  if (!pattern) {
    const std::string& message = pattern.error().message;
    require(message == "empty pattern" || message == "empty domain pattern" ||
            message == "invalid wildcard pattern" || message == "unsupported wildcard pattern");
    return 0;
  }
  check(entry, *pattern);
  return 0;
}
