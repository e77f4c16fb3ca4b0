/*
 * Builds the exact text of decision log records as one-line JSON objects with members in insertion
 * order, next to SHA-256 digests of the raw host, URL, rule and each resolved address. Each record
 * builder takes a RecordHeader whose timestamp and session id are views, so the strings behind
 * them must outlive the call. log_label is separate: it picks the name a log path is shown by when
 * it cannot be opened.
 */
#include "decision_log/log_record.hpp"

#include <array>
#include <cstdio>

#include <nlohmann/json.hpp>

#include "decision_log/decision_log.hpp"
#include "decision_log/session.hpp"
#include "policy/ip_text.hpp"

namespace tarnel {
namespace {

using Record = nlohmann::ordered_json;

std::string compact(const Record& record) {
  // Indent -1 gives one line with no added spaces, which one record per line needs; ensure_ascii
  // off keeps UTF-8 as is, and the replace handler writes invalid bytes as U+FFFD instead of
  // throwing.
  return record.dump(-1, ' ', false, Record::error_handler_t::replace);
}

}  // namespace

std::string format_timestamp(std::chrono::sys_time<std::chrono::nanoseconds> time) {
  using namespace std::chrono;
  const auto day = floor<days>(time);
  const year_month_day date(day);
  const hh_mm_ss clock(time - day);
  char text[48];
  int size = std::snprintf(
      text, sizeof text, "%04d-%02u-%02uT%02d:%02d:%02d", static_cast<int>(date.year()),
      static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()),
      static_cast<int>(clock.hours().count()), static_cast<int>(clock.minutes().count()),
      static_cast<int>(clock.seconds().count()));
  const auto nanos = static_cast<long>(clock.subseconds().count());
  char* end = text + size;
  const auto room = sizeof text - static_cast<std::size_t>(size);
  // The first branch that divides evenly sets the precision: 123000000 ns gives ".123", 123456000
  // gives ".123456", 500 gives ".000000500", and 0 adds nothing.
  if (nanos % 1'000'000 == 0 && nanos != 0) {
    size += std::snprintf(end, room, ".%03ld", nanos / 1'000'000);
  } else if (nanos % 1'000 == 0 && nanos != 0) {
    size += std::snprintf(end, room, ".%06ld", nanos / 1'000);
  } else if (nanos != 0) {
    size += std::snprintf(end, room, ".%09ld", nanos);
  }
  return std::string(text, static_cast<std::size_t>(size)) + "+00:00";
}

std::string decision_record(const RecordHeader& header, std::string_view protocol,
                            std::string_view host, std::uint16_t port,
                            std::span<const IpAddress> addresses, const NetworkDecision& decision) {
  const auto port_text = std::to_string(port);
  const std::string reduced = log_host(host);
  Record resolved = Record::array();
  for (const auto& address : addresses) resolved.push_back(sha256_hex(address_text(address)));

  Record record;
  record["timestamp"] = header.timestamp;
  record["session_id"] = header.session_id;
  record["pid"] = header.pid;
  // The url member is built from the reduced host, while url_hash digests the host exactly as
  // given, so two raw hosts that reduce alike still hash apart.
  record["url"] = std::string(protocol) + "://" + reduced + ":" + port_text;
  record["url_hash"] =
      sha256_hex(std::string(protocol) + "://" + std::string(host) + ":" + port_text);
  record["host"] = reduced;
  record["host_hash"] = sha256_hex(host);
  record["port"] = port;
  record["protocol"] = protocol;
  record["resolved_ips"] = std::move(resolved);
  record["decision"] = decision.denied ? "deny" : "allow";
  record["reason"] = reason_name(decision.reason);
  // Without a matched rule both members are written as JSON null rather than left out, so every
  // decision record has the same keys.
  record["matched_rule"] =
      decision.matched_rule ? Record(sanitize_token(*decision.matched_rule)) : Record(nullptr);
  record["matched_rule_hash"] =
      decision.matched_rule ? Record(sha256_hex(*decision.matched_rule)) : Record(nullptr);
  return compact(record);
}

std::string debug_record(const RecordHeader& header, std::string_view message) {
  Record record;
  record["event"] = "debug";
  record["timestamp"] = header.timestamp;
  record["session_id"] = header.session_id;
  record["pid"] = header.pid;
  record["message"] = message;
  return compact(record);
}

std::string dropped_record(const RecordHeader& header, std::uint64_t count) {
  Record record;
  record["event"] = "dropped";
  record["timestamp"] = header.timestamp;
  record["session_id"] = header.session_id;
  record["pid"] = header.pid;
  record["count"] = count;
  return compact(record);
}

std::string log_label(std::string_view path) {
  const auto is_separator = [](char c) { return c == '/' || c == '\\'; };
  const auto is_letter = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
  // Roots: a drive ("C:"), and a share ("\\server\share") whose two names are not file names.
  std::size_t skip = 0;
  // A drive prefix is dropped outright; for a share, skip makes the loop pass over the first two
  // non-empty components, so \\srv\share alone yields "decision.log".
  if (path.size() >= 2 && is_letter(path[0]) && path[1] == ':') {
    path.remove_prefix(2);
  } else if (path.size() >= 2 && is_separator(path[0]) && is_separator(path[1])) {
    skip = 2;
  }
  std::string_view last;
  std::size_t start = 0;
  // Looping while start <= size also visits the text after the last separator; empty components
  // from doubled or trailing separators and "." are passed over, so "a/b/" and "a/b/." both give
  // "b".
  while (start <= path.size()) {
    std::size_t end = start;
    while (end < path.size() && !is_separator(path[end])) ++end;
    const auto component = path.substr(start, end - start);
    if (!component.empty() && component != ".") {
      if (skip > 0) {
        --skip;
      } else {
        last = component;
      }
    }
    start = end + 1;
  }
  if (last.empty() || last == "..") return "decision.log";
  return std::string(last);
}

}  // namespace tarnel
