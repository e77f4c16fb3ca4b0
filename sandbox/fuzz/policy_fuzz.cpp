// read_policy_file, decision_log_path and network_policy_json on any bytes: no crash, an error
// always placed by line and column, and every accepted text valid JSON whose network policy text
// reads back as the same value.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "policy/policy.hpp"

namespace {

void check(bool condition) {
  if (!condition) std::abort();
}

// "{description} at line {} column {}", both numbers from 1.
bool ends_with_position(std::string_view message) {
  const auto number_at_end = [&message] {
    const auto digits = message.find_last_not_of("0123456789") + 1;
    const bool ok = digits < message.size() && message[digits] != '0';
    message.remove_suffix(message.size() - digits);
    return ok;
  };
  if (!number_at_end() || !message.ends_with(" column ")) return false;
  message.remove_suffix(8);
  if (!number_at_end() || !message.ends_with(" at line ")) return false;
  return message.size() > 9;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using nlohmann::json;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto policy = tarnel::read_policy_file(text);
  const auto path = tarnel::decision_log_path(text);
  if (!policy) {
    check(ends_with_position(policy.error()));
    return 0;
  }

  const auto reference = json::parse(text, nullptr, false);
  check(reference.is_object() && reference.contains("sandbox"));
  const auto member = reference.find("networkPolicy");
  const bool has_network_policy = member != reference.end() && !member->is_null();
  check(policy->network_policy.has_value() == has_network_policy);

  std::optional<std::string> expected_path;
  if (has_network_policy && member->is_object() && member->contains("logging")) {
    const auto& logging = (*member)["logging"];
    if (logging.is_object() && logging.contains("decisionLogPath") &&
        logging["decisionLogPath"].is_string()) {
      expected_path = logging["decisionLogPath"].get<std::string>();
    }
  }
  check(path == expected_path);

  const auto network_text = tarnel::network_policy_json(*policy);
  check(network_text.has_value() == has_network_policy);
  if (!network_text) return 0;
  const auto again = json::parse(*network_text, nullptr, false);
  check(!again.is_discarded() && again == *policy->network_policy && again == *member);
  check(again.dump() == *network_text);
  // What the proxy child does with it: any outcome, but no crash.
  if (auto parsed = tarnel::parse_network_policy(*network_text)) {
    (void)tarnel::validate_network_policy(std::move(*parsed));
  }
  return 0;
}
