#pragma once
// The exact text of the decision log's records; the log itself adds the clock and the file.
#include <chrono>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "policy/matcher.hpp"

namespace tarnel {

// RFC 3339 in UTC with the offset "+00:00"; the fraction of the second has 3, 6 or 9 digits, the
// fewest that are exact, and is left out when zero.
std::string format_timestamp(std::chrono::sys_time<std::chrono::nanoseconds> time);

// What every record carries besides its own members.
struct RecordHeader {
  std::string_view timestamp;
  std::string_view session_id;
  std::uint32_t pid = 0;
};

// One record as compact JSON without its line feed. Bytes that are not UTF-8 are written as
// U+FFFD, so that the line stays valid JSON; the digests are taken of the bytes as given.
std::string decision_record(const RecordHeader& header, std::string_view protocol,
                            std::string_view host, std::uint16_t port,
                            std::span<const IpAddress> addresses, const NetworkDecision& decision);
std::string debug_record(const RecordHeader& header, std::string_view message);
// Written once the log can take records again after it had to drop `count` of them: laid out as a
// debug record, with the event "dropped" and the number in place of the message.
std::string dropped_record(const RecordHeader& header, std::uint64_t count);

// The name a log path is shown by when it cannot be opened, before sanitizing: its last
// component, or "decision.log" for a path that is only a root or ends in "..".
std::string log_label(std::string_view path);

}  // namespace tarnel
