#pragma once
// What the proxy refused, told to the parent: the child writes one line per refusal on its
// standard output after the readiness line, and the parent sums them up once the command ends.
//
// A line is "DENY <host> <port> <reason> <rule>", fields separated by one space: the host in the
// reduced, sanitized form of the decision log, the decimal port, the decision log's reason name
// and the sanitized matched rule, or "=" without one (no sanitized text is "="). "DROPPED <n>"
// says that n refusals found the queue full and were not written one by one.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "policy/matcher.hpp"

namespace tarnel {

// The most refusal lines that wait for the writer; the rest are counted.
inline constexpr std::size_t kRefusalQueueLines = 4096;

std::string refusal_line(std::string_view host, std::uint16_t port,
                         const NetworkDecision& decision);

// The child's side. Thread-safe and never blocking: lines wait in a bounded queue for a thread of
// their own, so a parent that reads slowly holds up no connection.
class RefusalReport {
 public:
  // Writes to standard output once started.
  RefusalReport();
  ~RefusalReport();
  RefusalReport(const RefusalReport&) = delete;
  RefusalReport& operator=(const RefusalReport&) = delete;

  // Starts the writer; refusals added before wait in the queue. Fails only when no thread starts.
  bool start();
  void add(std::string_view host, std::uint16_t port, const NetworkDecision& decision);

 private:
  struct State;
  std::shared_ptr<State> state_;
};

// The parent's side: the refusal lines read, summed up.
class BlockedTally {
 public:
  // One line without its line feed; lines that are not refusal lines are ignored.
  void add_line(std::string_view line);
  // The note for standard error (without line feed), or nothing when nothing was refused.
  std::optional<std::string> note() const;

 private:
  static constexpr std::size_t kShownDestinations = 10;
  // Beyond this many distinct destinations, each further refusal of one not remembered counts as
  // another destination: a flood of names costs no more memory than this.
  static constexpr std::size_t kRememberedDestinations = 65536;

  std::uint64_t total_ = 0;
  std::vector<std::string> shown_;        // "host:port (reason[, rule rule])", first come
  std::unordered_set<std::string> seen_;  // "host:port"
  std::uint64_t unremembered_ = 0;
};

}  // namespace tarnel
