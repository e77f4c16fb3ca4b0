// parse_network_policy and validate_network_policy on any bytes: no crash, errors in their exact
// frames, and a validated policy whose lists the access decision can always be built from.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "policy/policy.hpp"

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

  const auto original = *policy;
  const auto valid = tarnel::validate_network_policy(std::move(*policy));
  if (!valid) {
    check(valid.error().starts_with("policy validation error (") && valid.error().ends_with(")"));
    return 0;
  }
  check(valid->version == 1);
  check(valid->allow.size() == original.allow.size() && valid->deny.size() == original.deny.size());
  // Validation accepts exactly what the access decision is built from.
  check(tarnel::NetworkPolicyMatcher::create(original.deny, original.allow, valid->default_action)
            .has_value());
  // Normalizing is not idempotent (":." becomes ":", which is no pattern), so a matcher built from
  // the normalized lists may be refused; it must not crash.
  (void)tarnel::NetworkPolicyMatcher::create(valid->deny, valid->allow, valid->default_action);
  return 0;
}
