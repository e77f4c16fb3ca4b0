#pragma once
// The JSON Lines decision log: one record per access decision and per debug event.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "policy/matcher.hpp"

namespace tarnel {

class DecisionLog {
 public:
  // Never fails: without a path, or when the file cannot be opened (reported on standard error),
  // the log has no file and drops its records.
  static DecisionLog open(const std::optional<std::string>& path, std::string session_id);
  // A log without a file.
  DecisionLog() = default;

  // Thread-safe and never waiting on another process: a file on disk gets the record at once; any
  // other file (a pipe) gets it through a bounded queue and the log's own writer thread, which
  // appends whole lines. A record that finds the queue full is dropped and counted; the count goes
  // to the file as a "dropped" record once the file takes writes again.
  void log_decision(std::string_view protocol, std::string_view host, std::uint16_t port,
                    std::span<const IpAddress> addresses, const NetworkDecision& decision) const;
  void log_debug_event(std::string_view message) const;

  // Waits until every record given so far has been written (or has failed to be). The last copy
  // of a log does the same when it goes, for a bounded time.
  void flush() const;

 private:
  class Writer;

  DecisionLog(std::string session_id, std::uint32_t pid);
  void write(std::string record) const;

  std::string session_id_;
  std::uint32_t pid_ = 0;
  std::shared_ptr<Writer> file_;  // null: records are dropped
};

// The most bytes of records that wait for the writer thread.
inline constexpr std::size_t kDecisionLogQueueBytes = 4 * 1024 * 1024;

std::string sha256_hex(std::string_view text);
// Reduced, sanitized form of a host for the "host" and "url" members.
std::string log_host(std::string_view host);

}  // namespace tarnel
