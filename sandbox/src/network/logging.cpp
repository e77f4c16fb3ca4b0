/*
 * Writes network decision and debug records to an optional log file, and formats hosts and SHA-256
 * digests for log text. DecisionLog::open builds a log with the session id and this process's id.
 * If a path is given and opens, the file and a mutex go into a shared SharedFile, so copies of the
 * log write through one lock. log_decision and log_debug_event build a timestamped record, then
 * write appends it as one line under the lock. Failures to open, serialize, lock or write are
 * reported as one line on standard error, and the record is dropped.
 */
#include "network/logging.hpp"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <exception>
#include <mutex>
#include <system_error>

#include "main/process_id.hpp"
#include "main/session.hpp"
#include "main/unicode.hpp"
#include "network/log_file.hpp"
#include "network/log_record.hpp"
#include "network/sha256.hpp"

namespace tarnel {
namespace {

// One line on standard error in one write, so that lines of concurrent writers stay whole.
void report(std::string line) {
  line += '\n';
  std::fwrite(line.data(), 1, line.size(), stderr);
  // Flushed at once, so the line is not held in a stderr buffer.
  std::fflush(stderr);
}

std::string now() {
  return format_timestamp(
      std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now()));
}

bool is_ascii_digit(char c) {
  return c >= '0' && c <= '9';
}

}  // namespace

// Reached through a shared_ptr, so every copy of a DecisionLog appends to the same file under the
// same mutex.
struct DecisionLog::SharedFile {
  explicit SharedFile(LogFile f) : file(std::move(f)) {}
  LogFile file;
  std::mutex lock;
};

DecisionLog::DecisionLog(std::string session_id, std::uint32_t pid)
    : session_id_(std::move(session_id)), pid_(pid) {}

DecisionLog DecisionLog::open(const std::optional<std::string>& path, std::string session_id) {
  DecisionLog log(std::move(session_id), current_process_id());
  if (!path) return log;
  auto file = LogFile::open(*path);
  if (!file) {
    // The path itself is not printed, only a sanitized label and its SHA-256 hex. The log then
    // carries on without a file, and later records are skipped.
    report("sandbox: network decision log unavailable (label=" + sanitize_token(log_label(*path)) +
           ", hash=" + sha256_hex(*path) + ", err=" + file.error() + ")");
    return log;
  }
  log.file_ = std::make_shared<SharedFile>(std::move(*file));
  return log;
}

void DecisionLog::log_decision(std::string_view protocol, std::string_view host, std::uint16_t port,
                               std::span<const IpAddress> addresses,
                               const NetworkDecision& decision) const {
  // A log without a file drops its records; nothing about them can be observed, so they are not
  // built at all.
  if (!file_) return;
  std::string record;
  // Errors from the timestamp or from serialization are caught here, so a bad record is reported
  // and dropped instead of reaching the caller.
  try {
    const auto timestamp = now();
    record =
        decision_record({timestamp, session_id_, pid_}, protocol, host, port, addresses, decision);
  } catch (const std::exception& e) {
    report(std::string("sandbox: failed to serialize decision log entry: ") + e.what());
    return;
  }
  write(std::move(record));
}

void DecisionLog::log_debug_event(std::string_view message) const {
  if (!file_) return;
  std::string record;
  try {
    const auto timestamp = now();
    record = debug_record({timestamp, session_id_, pid_}, message);
  } catch (const std::exception& e) {
    report(std::string("sandbox: failed to serialize decision log entry: ") + e.what());
    return;
  }
  write(std::move(record));
}

// Callers have already checked that file_ is set. The newline makes each record exactly one line
// in the file.
void DecisionLog::write(std::string record) const {
  record += '\n';
  std::unique_lock lock(file_->lock, std::defer_lock);
  // std::mutex::lock may throw std::system_error; the record is then reported and dropped.
  try {
    lock.lock();
  } catch (const std::system_error&) {
    report("sandbox: failed to acquire network decision log lock");
    return;
  }
  if (!file_->file.append(record)) report("sandbox: failed to write network decision log entry");
}

// Each digest byte becomes two lowercase hex digits, high nibble first, so byte 0x3a gives "3a".
// The reserve of 64 fits a 32-byte digest.
std::string sha256_hex(std::string_view text) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string hex;
  hex.reserve(64);
  for (const unsigned char byte : sha256(text)) {
    hex += kDigits[byte >> 4];
    hex += kDigits[byte & 0x0F];
  }
  return hex;
}

std::string log_host(std::string_view host) {
  std::string_view text = unicode::trim(host);
  if (const auto at = text.rfind('@'); at != std::string_view::npos) text.remove_prefix(at + 1);
  if (text.starts_with('[')) {
    if (const auto close = text.find(']'); close != std::string_view::npos) {
      text = text.substr(1, close - 1);
    }
  } else if (const auto colon = text.rfind(':'); colon != std::string_view::npos) {
    const auto port = text.substr(colon + 1);
    // An empty port also passes all_of, so "host:" becomes "host".
    if (std::all_of(port.begin(), port.end(), is_ascii_digit)) text = text.substr(0, colon);
  }
  text = unicode::trim(text);
  while (text.ends_with('.')) text.remove_suffix(1);
  return sanitize_token(unicode::to_lower(text));
}

}  // namespace tarnel
