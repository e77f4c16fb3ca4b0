// parse_network_policy and validate_network_policy on any bytes: no crash, errors in their exact
// frames, and validated lists that the access decision can always be built from.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "main/policy.hpp"

namespace {

void check(bool condition) {
  if (!condition) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto policy = tarnel::parse_network_policy(text);
  if (!policy) {
    check(policy.error().starts_with("policy parse error (") && policy.error().ends_with(")"));
    return 0;
  }
  check(!nlohmann::json::parse(text, nullptr, false).is_discarded());

  const auto allow_size = policy->allow.size();
  const auto deny_size = policy->deny.size();
  const auto valid = tarnel::validate_network_policy(std::move(*policy));
  if (!valid) {
    check(valid.error().starts_with("policy validation error (") && valid.error().ends_with(")"));
    return 0;
  }
  check(valid->version == 1);
  check(valid->allow.size() == allow_size && valid->deny.size() == deny_size);
  check(tarnel::NetworkPolicyMatcher::create(valid->deny, valid->allow, valid->default_action)
            .has_value());
  return 0;
}
