// The decision log's records on any host, rule, session and message text: each is one line of
// valid JSON (strict UTF-8) with its members in the fixed order and of the fixed types, and the
// digests are taken of the bytes as given.
#include <fuzzer/FuzzedDataProvider.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "decision_log/decision_log.hpp"
#include "decision_log/log_record.hpp"
#include "policy/ip_text.hpp"

namespace {

using nlohmann::ordered_json;
using tarnel::IpAddress;

void require(bool condition) {
  if (!condition) std::abort();
}

// A record parses as one object with exactly these members, in this order.
ordered_json parse_line(const std::string& line, std::initializer_list<std::string_view> keys) {
  require(line.find('\n') == std::string::npos && line.find('\r') == std::string::npos);
  // Throws (and so fails the run) on anything that is not valid JSON in valid UTF-8.
  ordered_json record = ordered_json::parse(line);
  require(record.is_object() && record.size() == keys.size());
  auto member = record.begin();
  for (const std::string_view key : keys) require((member++).key() == key);
  require(record.dump() == line);
  return record;
}

IpAddress make_address(FuzzedDataProvider& input) {
  if (input.ConsumeBool()) {
    return boost::asio::ip::address_v4(input.ConsumeIntegral<std::uint32_t>());
  }
  boost::asio::ip::address_v6::bytes_type bytes{};
  for (auto& byte : bytes) byte = input.ConsumeIntegral<unsigned char>();
  return boost::asio::ip::address_v6(bytes);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider input(data, size);
  const auto nanoseconds = input.ConsumeIntegralInRange<std::int64_t>(0, INT64_MAX);
  const std::string timestamp = tarnel::format_timestamp(
      std::chrono::sys_time<std::chrono::nanoseconds>(std::chrono::nanoseconds(nanoseconds)));
  const std::string session_id = input.ConsumeRandomLengthString(32);
  const tarnel::RecordHeader header{timestamp, session_id, input.ConsumeIntegral<std::uint32_t>()};
  const std::string protocol = input.PickValueInArray({"http", "https", "socks5", "x\"\xff"});
  const std::string host = input.ConsumeRandomLengthString(300);
  const auto port = input.ConsumeIntegral<std::uint16_t>();
  std::vector<IpAddress> addresses;
  for (auto n = input.ConsumeIntegralInRange<int>(0, 3); n > 0; --n) {
    addresses.push_back(make_address(input));
  }
  tarnel::NetworkDecision decision;
  decision.denied = input.ConsumeBool();
  decision.reason = static_cast<tarnel::DecisionReason>(input.ConsumeIntegralInRange<int>(0, 5));
  if (input.ConsumeBool()) decision.matched_rule = input.ConsumeRandomLengthString(300);
  const std::string message = input.ConsumeRemainingBytesAsString();

  const auto record = parse_line(
      tarnel::decision_record(header, protocol, host, port, addresses, decision),
      {"timestamp", "session_id", "pid", "url", "url_hash", "host", "host_hash", "port", "protocol",
       "resolved_ips", "decision", "reason", "matched_rule", "matched_rule_hash"});
  require(record["timestamp"] == timestamp);
  require(record["pid"] == header.pid && record["port"] == port);
  require(record["host"].is_string() && record["url"].is_string());
  require(record["host_hash"] == tarnel::sha256_hex(host));
  require(record["url_hash"] ==
          tarnel::sha256_hex(protocol + "://" + host + ":" + std::to_string(port)));
  require(record["resolved_ips"].is_array() && record["resolved_ips"].size() == addresses.size());
  for (std::size_t i = 0; i < addresses.size(); ++i) {
    require(record["resolved_ips"][i] == tarnel::sha256_hex(tarnel::address_text(addresses[i])));
  }
  require(record["decision"] == (decision.denied ? "deny" : "allow"));
  require(record["reason"] == tarnel::reason_name(decision.reason));
  if (decision.matched_rule) {
    require(record["matched_rule"].is_string());
    require(record["matched_rule_hash"] == tarnel::sha256_hex(*decision.matched_rule));
  } else {
    require(record["matched_rule"].is_null() && record["matched_rule_hash"].is_null());
  }
  // The reduced host and rule are tokens: nothing in them can break out of a shell or a log view.
  for (const char c : record["host"].get<std::string>()) require(c >= 0x20 && c != 0x7f);

  const auto debug = parse_line(tarnel::debug_record(header, message),
                                {"event", "timestamp", "session_id", "pid", "message"});
  require(debug["event"] == "debug" && debug["pid"] == header.pid);
  return 0;
}
