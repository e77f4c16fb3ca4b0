/*
 * Carries refusals from the child's proxy to the parent as text lines on standard output. In the
 * child, refusal_line formats a decision, RefusalReport::add puts it in a queue bounded by line
 * count, and a detached thread started by start() writes each batch, followed by a DROPPED count
 * when lines were turned away. In the parent, BlockedTally::add_line parses each line back,
 * checking every field, and note() turns the totals into one summary. The two sides share only the
 * line format, so refusal_line and add_line must change together.
 */
#include "decision_log/refusal_report.hpp"

#include <condition_variable>
#include <cstdio>
#include <deque>
#include <mutex>
#include <system_error>
#include <thread>

#include "decision_log/decision_log.hpp"
#include "decision_log/session.hpp"
#include "platform/broken_pipe.hpp"

namespace tarnel {
namespace {

constexpr std::string_view kNoRule = "=";

// Splits on every single space, so doubled spaces give empty fields that then fail the checks in
// add_line; an empty line gives no fields at all.
std::vector<std::string_view> split_spaces(std::string_view line) {
  std::vector<std::string_view> fields;
  while (!line.empty()) {
    const auto space = line.find(' ');
    fields.push_back(line.substr(0, space));
    if (space == std::string_view::npos) break;
    line.remove_prefix(space + 1);
  }
  return fields;
}

std::optional<DecisionReason> reason_from_name(std::string_view name) {
  for (const auto reason : {DecisionReason::deny_list, DecisionReason::allow_list,
                            DecisionReason::default_deny, DecisionReason::default_allow,
                            DecisionReason::policy_invalid, DecisionReason::unsupported_protocol}) {
    if (reason_name(reason) == name) return reason;
  }
  return std::nullopt;
}

bool is_token(std::string_view text) {
  return !text.empty() && sanitize_token(text) == text;
}

// At most five digits keeps value below 100000, so it cannot overflow before the 65535 check.
bool is_port(std::string_view text) {
  if (text.empty() || text.size() > 5) return false;
  unsigned value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + static_cast<unsigned>(c - '0');
  }
  return value <= 0xFFFF;
}

}  // namespace

std::string refusal_line(std::string_view host, std::uint16_t port,
                         const NetworkDecision& decision) {
  std::string rule = decision.matched_rule ? sanitize_token(*decision.matched_rule) : "";
  // "=" stands for no rule and "_" for a host that reduces to nothing, so the line always has five
  // non-empty fields.
  if (rule.empty()) rule = kNoRule;
  std::string reduced = log_host(host);
  if (reduced.empty()) reduced = "_";
  return "DENY " + reduced + " " + std::to_string(port) + " " +
         std::string(reason_name(decision.reason)) + " " + rule + "\n";
}

struct RefusalReport::State {
  std::mutex mutex;
  std::condition_variable ready;
  std::deque<std::string> lines;
  std::uint64_t dropped = 0;
  bool stopping = false;

  void run() {
    block_broken_pipe_in_this_thread();
    std::unique_lock lock(mutex);
    for (;;) {
      ready.wait(lock, [&] { return !lines.empty() || dropped > 0 || stopping; });
      // Once stopping is set, the thread returns without writing what is still queued.
      if (stopping) return;
      std::deque<std::string> batch;
      batch.swap(lines);
      std::string text;
      for (const auto& line : batch) text += line;
      if (dropped > 0) text += "DROPPED " + std::to_string(std::exchange(dropped, 0)) + "\n";
      lock.unlock();
      // A parent that stopped reading fails the write; nothing else depends on it.
      const bool written = std::fwrite(text.data(), 1, text.size(), stdout) == text.size() &&
                           std::fflush(stdout) == 0;
      lock.lock();
      // After a failed write the thread ends; later adds fill the queue up to kRefusalQueueLines
      // and are then only counted.
      if (!written) return;
    }
  }
};

RefusalReport::RefusalReport() : state_(std::make_shared<State>()) {}

// No join here: the detached thread holds its own reference to the state and ends the next time it
// wakes and sees stopping.
RefusalReport::~RefusalReport() {
  const std::lock_guard lock(state_->mutex);
  state_->stopping = true;
  state_->ready.notify_one();
}

bool RefusalReport::start() {
  try {
    // Detached: it may be stuck in a write when the process ends, and holds its own state.
    std::thread([state = state_] { state->run(); }).detach();
  } catch (const std::system_error&) {
    return false;
  }
  return true;
}

void RefusalReport::add(std::string_view host, std::uint16_t port,
                        const NetworkDecision& decision) {
  std::string line;
  try {
    line = refusal_line(host, port, decision);
  } catch (const std::bad_alloc&) {
    return;
  }
  const std::lock_guard lock(state_->mutex);
  if (state_->lines.size() >= kRefusalQueueLines) {
    ++state_->dropped;
    return;
  }
  state_->lines.push_back(std::move(line));
  state_->ready.notify_one();
}

void BlockedTally::add_line(std::string_view line) {
  const auto fields = split_spaces(line);
  if (fields.size() == 2 && fields[0] == "DROPPED") {
    std::uint64_t count = 0;
    for (const char c : fields[1]) {
      // A non-digit, or a count that would overflow, makes the whole DROPPED line ignored rather
      // than partly added.
      if (c < '0' || c > '9' || count > (UINT64_MAX - 9) / 10) return;
      count = count * 10 + static_cast<std::uint64_t>(c - '0');
    }
    total_ += count;
    return;
  }
  if (fields.size() != 5 || fields[0] != "DENY" || !is_token(fields[1]) || !is_port(fields[2]) ||
      !(fields[4] == kNoRule || is_token(fields[4]))) {
    return;
  }
  const auto reason = reason_from_name(fields[3]);
  if (!reason) return;
  ++total_;
  std::string key = std::string(fields[1]) + ":" + std::string(fields[2]);
  if (seen_.contains(key)) return;
  // Past 65536 distinct destinations, each refusal of one not in seen_ adds to unremembered_, even
  // when the same destination repeats.
  if (seen_.size() >= kRememberedDestinations) {
    ++unremembered_;
    return;
  }
  if (shown_.size() < kShownDestinations) {
    std::string text = key + " (" + std::string(reason_display(*reason));
    if (fields[4] != kNoRule) text += ", rule " + std::string(fields[4]);
    shown_.push_back(text + ")");
  }
  seen_.insert(std::move(key));
}

std::optional<std::string> BlockedTally::note() const {
  if (total_ == 0) return std::nullopt;
  std::string note = "sandbox: blocked " + std::to_string(total_) + " connection(s)";
  for (std::size_t i = 0; i < shown_.size(); ++i) note += (i == 0 ? ": " : ", ") + shown_[i];
  // Example: 12 distinct destinations refused 15 times gives "blocked 15 connection(s)", ten shown
  // entries, then ", and 2 more".
  const std::uint64_t more = seen_.size() - shown_.size() + unremembered_;
  if (more > 0) note += ", and " + std::to_string(more) + " more";
  return note;
}

}  // namespace tarnel
