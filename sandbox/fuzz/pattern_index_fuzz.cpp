// The pattern index against the plain ordered walk: lists and queries are drawn from the input,
// and matched_rule and evaluate must pick exactly the entry the walk picks.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "policy/matcher.hpp"
#include "support/ordered_scan.hpp"

namespace {

using namespace tarnel;
using boost::asio::ip::address_v4;
using boost::asio::ip::address_v6;

void require(bool condition) {
  if (!condition) std::abort();
}

// Addresses from few distinct bits, so that entries and queries meet often.
IpAddress make_address(FuzzedDataProvider& input) {
  const auto family = input.ConsumeIntegralInRange<int>(0, 2);
  // Mostly 10.0.0.0/14 (or the matching IPv6 range), sometimes anywhere.
  const std::uint32_t value =
      input.ConsumeIntegralInRange<int>(0, 3) == 0
          ? input.ConsumeIntegral<std::uint32_t>()
          : 0x0A000000u | input.ConsumeIntegralInRange<std::uint32_t>(0, 0x3FFFF);
  if (family == 0) return address_v4(value);
  if (family == 1) return make_address_v6(boost::asio::ip::v4_mapped, address_v4(value));
  address_v6::bytes_type bytes{0x20, 0x01, 0x0d, 0xb8};
  for (std::size_t i = 0; i < 4; ++i) bytes[4 + i] = static_cast<unsigned char>(value >> (8 * i));
  bytes[15] = input.ConsumeIntegral<unsigned char>();
  return address_v6(bytes);
}

std::string make_host(FuzzedDataProvider& input, const std::vector<std::string_view>& entries) {
  // Often a known entry with a label in front, so that exact and wildcard entries are hit.
  if (!entries.empty() && input.ConsumeBool()) {
    std::string host(entries[input.ConsumeIntegralInRange<std::size_t>(0, entries.size() - 1)]);
    if (host.starts_with("*.")) host.erase(0, 2);
    if (input.ConsumeBool()) host = input.ConsumeRandomLengthString(8) + "." + host;
    return host;
  }
  return input.ConsumeRandomLengthString(32);
}

std::string make_entry(FuzzedDataProvider& input) {
  switch (input.ConsumeIntegralInRange<int>(0, 3)) {
    case 0:
    case 1: {
      const IpAddress address = make_address(input);
      const unsigned bits = address.is_v4() ? 32 : 128;
      return address.to_string() + "/" +
             std::to_string(input.ConsumeIntegralInRange<unsigned>(0, bits));
    }
    case 2:
      return "*." + input.ConsumeRandomLengthString(16);
    default:
      return input.ConsumeRandomLengthString(24);
  }
}

IpAddress offset(const IpAddress& base, std::uint32_t delta) {
  if (base.is_v4()) return address_v4(base.to_v4().to_uint() + delta);
  address_v6::bytes_type bytes = base.to_v6().to_bytes();
  std::uint32_t low = 0;
  for (std::size_t i = 12; i < 16; ++i) low = low << 8 | bytes[i];
  low += delta;
  for (std::size_t i = 16; i-- > 12; low >>= 8) bytes[i] = static_cast<unsigned char>(low);
  return address_v6(bytes);
}

// Every entry is parsed and indexed three times per input and walked by every query, so lists
// stay short enough for about a thousand inputs a second. A run still makes more segments than
// the index needs before it adds buckets.
constexpr std::uint32_t kMaxRun = 34;
constexpr std::size_t kMaxList = 40;

// Evenly spaced networks of one long prefix length: the many segments of a large address list
// from a few input bytes.
void add_network_run(FuzzedDataProvider& input, std::vector<std::string>& entries) {
  const IpAddress base = make_address(input);
  const auto count = input.ConsumeIntegralInRange<std::uint32_t>(1, kMaxRun);
  const auto step = input.ConsumeIntegralInRange<std::uint32_t>(1, 1 << 12);
  const unsigned bits = base.is_v4() ? 32 : 128;
  const auto prefix = std::to_string(input.ConsumeIntegralInRange<unsigned>(bits - 20, bits));
  for (std::uint32_t i = 0; i < count; ++i) {
    entries.push_back(offset(base, i * step).to_string() + "/" + prefix);
  }
}

std::vector<std::string> make_list(FuzzedDataProvider& input) {
  std::vector<std::string> entries;
  for (auto n = input.ConsumeIntegralInRange<int>(0, 16); n > 0 && entries.size() < kMaxList; --n) {
    if (input.ConsumeIntegralInRange<int>(0, 7) == 0) {
      add_network_run(input, entries);
      continue;
    }
    std::string entry = make_entry(input);
    if (parse_pattern(entry)) entries.push_back(std::move(entry));
  }
  return entries;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider input(data, size);
  const std::vector<std::string> deny = make_list(input);
  const std::vector<std::string> allow = make_list(input);
  const auto deny_set = PatternSet::build(deny);
  const auto allow_set = PatternSet::build(allow);
  const auto matcher = NetworkPolicyMatcher::create(deny, allow, DefaultAction::allow);
  require(deny_set && allow_set && matcher);

  std::vector<std::string_view> known(deny.begin(), deny.end());
  known.insert(known.end(), allow.begin(), allow.end());
  for (int query = 0; query < 16 && input.remaining_bytes() > 0; ++query) {
    const std::string host = make_host(input, known);
    std::vector<IpAddress> addresses;
    for (auto n = input.ConsumeIntegralInRange<int>(0, 3); n > 0; --n) {
      addresses.push_back(make_address(input));
    }
    const auto denied_by = testing::ordered_scan(deny_set->patterns(), host, addresses);
    const auto allowed_by = testing::ordered_scan(allow_set->patterns(), host, addresses);
    require(deny_set->matched_rule(host, addresses) == denied_by);
    require(allow_set->matched_rule(host, addresses) == allowed_by);

    const NetworkDecision decision = matcher->evaluate(host, addresses);
    if (denied_by) {
      require(decision.denied && decision.reason == DecisionReason::deny_list);
      require(decision.matched_rule == denied_by);
    } else if (allowed_by) {
      require(!decision.denied && decision.reason == DecisionReason::allow_list);
      require(decision.matched_rule == allowed_by);
    } else {
      require(decision.denied == !allow.empty() && !decision.matched_rule);
      require(decision.reason ==
              (allow.empty() ? DecisionReason::default_allow : DecisionReason::allow_list));
    }
  }
  return 0;
}
