#include "decision_log/decision_log.hpp"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <exception>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>

#include "decision_log/log_record.hpp"
#include "decision_log/session.hpp"
#include "platform/broken_pipe.hpp"
#include "platform/log_file.hpp"
#include "platform/process_id.hpp"
#include "platform/sha256.hpp"
#include "text/unicode.hpp"

namespace tarnel {
namespace {

// One line on standard error in one write, so that lines of concurrent writers stay whole.
void report(std::string line) {
  line += '\n';
  std::fwrite(line.data(), 1, line.size(), stderr);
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

// The file and the queue in front of it. The writer thread holds the state too, so a thread that
// is still stuck in a write when the log goes may be left behind safely.
class DecisionLog::Writer {
 public:
  Writer(LogFile file, std::string session_id, std::uint32_t pid)
      : state_(std::make_shared<State>(std::move(file), std::move(session_id), pid)) {
    thread_ = std::thread([state = state_] { state->run(); });
  }
  Writer(const Writer&) = delete;
  Writer& operator=(const Writer&) = delete;

  // Drains what is queued; a file that takes nothing (a pipe nobody reads) does not hold up the
  // end of the process for long.
  ~Writer() {
    std::unique_lock lock(state_->mutex);
    state_->stopping = true;
    state_->ready.notify_one();
    const bool done = state_->idle.wait_for(lock, kDrainLimit, [&] { return state_->done; });
    lock.unlock();
    if (done) {
      thread_.join();
    } else {
      thread_.detach();
    }
  }

  void push(std::string line) { state_->push(std::move(line)); }
  void flush() { state_->flush(); }

 private:
  static constexpr auto kDrainLimit = std::chrono::seconds(2);
  // Lines are appended in pieces of about this size, each piece whole lines in one write.
  static constexpr std::size_t kPiece = 64 * 1024;

  struct State {
    State(LogFile f, std::string session, std::uint32_t process)
        : file(std::move(f)),
          write_through(file.on_disk()),
          session_id(std::move(session)),
          pid(process) {}

    LogFile file;
    // A file on disk is written at once, by the caller, under the lock: its record is in the file
    // before the connection acts on the decision, and a proxy ended by force loses none. Anything
    // else (a pipe, a terminal) could wait on another process, so its records go through the queue.
    const bool write_through;
    const std::string session_id;
    const std::uint32_t pid;

    std::mutex mutex;
    std::condition_variable ready;  // records queued, or stopping
    std::condition_variable idle;   // everything queued so far is written, or the thread ended
    std::deque<std::string> lines;
    std::size_t queued_bytes = 0;
    std::uint64_t dropped = 0;  // since the last "dropped" record was queued for writing
    bool busy = false;          // the thread holds lines it has not written yet
    bool stopping = false;
    bool done = false;

    void push(std::string line) {
      std::unique_lock lock(mutex, std::defer_lock);
      try {
        lock.lock();
      } catch (const std::system_error&) {
        report("sandbox: failed to acquire network decision log lock");
        return;
      }
      if (write_through && lines.empty() && dropped == 0 && !busy) {
        if (!file.append(line)) report("sandbox: failed to write network decision log entry");
        return;
      }
      // One record always fits into an empty queue, whatever its size.
      if (!lines.empty() && queued_bytes + line.size() > kDecisionLogQueueBytes) {
        ++dropped;
        return;
      }
      const bool wake = lines.empty() && dropped == 0;
      queued_bytes += line.size();
      lines.push_back(std::move(line));
      lock.unlock();
      if (wake) ready.notify_one();
    }

    void flush() {
      std::unique_lock lock(mutex);
      idle.wait(lock, [&] { return done || (lines.empty() && dropped == 0 && !busy); });
    }

    void run() {
      block_broken_pipe_in_this_thread();
      std::unique_lock lock(mutex);
      for (;;) {
        ready.wait(lock, [&] { return !lines.empty() || dropped > 0 || stopping; });
        if (lines.empty() && dropped == 0) break;  // stopping, and all is written
        // Records were dropped only while the queue was full: after every record it holds.
        std::deque<std::string> batch;
        batch.swap(lines);
        queued_bytes = 0;
        const auto lost = std::exchange(dropped, 0);
        busy = true;
        lock.unlock();
        write(batch);
        if (lost > 0) write_dropped(lost);
        lock.lock();
        busy = false;
        idle.notify_all();
      }
      done = true;
      idle.notify_all();
    }

    void write(const std::deque<std::string>& batch) {
      std::string piece;
      std::size_t records = 0;
      const auto append = [&] {
        if (records == 0) return;
        if (!file.append(piece)) {
          for (std::size_t i = 0; i < records; ++i) {
            report("sandbox: failed to write network decision log entry");
          }
        }
        piece.clear();
        records = 0;
      };
      for (const auto& line : batch) {
        if (!piece.empty() && piece.size() + line.size() > kPiece) append();
        piece += line;
        ++records;
      }
      append();
    }

    void write_dropped(std::uint64_t count) {
      std::string line;
      try {
        const auto timestamp = now();
        line = dropped_record({timestamp, session_id, pid}, count);
      } catch (const std::exception& e) {
        report(std::string("sandbox: failed to serialize decision log entry: ") + e.what());
        return;
      }
      line += '\n';
      if (!file.append(line)) report("sandbox: failed to write network decision log entry");
    }
  };

  std::shared_ptr<State> state_;
  std::thread thread_;
};

DecisionLog::DecisionLog(std::string session_id, std::uint32_t pid)
    : session_id_(std::move(session_id)), pid_(pid) {}

DecisionLog DecisionLog::open(const std::optional<std::string>& path, std::string session_id) {
  DecisionLog log(std::move(session_id), current_process_id());
  if (!path) return log;
  auto file = LogFile::open(*path);
  if (!file) {
    report("sandbox: network decision log unavailable (label=" + sanitize_token(log_label(*path)) +
           ", hash=" + sha256_hex(*path) + ", err=" + file.error() + ")");
    return log;
  }
  try {
    log.file_ = std::make_shared<Writer>(std::move(*file), log.session_id_, log.pid_);
  } catch (const std::system_error& e) {
    report("sandbox: network decision log unavailable (label=" + sanitize_token(log_label(*path)) +
           ", hash=" + sha256_hex(*path) + ", err=" + e.code().message() + ")");
  }
  return log;
}

void DecisionLog::log_decision(std::string_view protocol, std::string_view host, std::uint16_t port,
                               std::span<const IpAddress> addresses,
                               const NetworkDecision& decision) const {
  // A log without a file drops its records; nothing about them can be observed, so they are not
  // built at all.
  if (!file_) return;
  std::string record;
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

void DecisionLog::flush() const {
  if (file_) file_->flush();
}

void DecisionLog::write(std::string record) const {
  record += '\n';
  file_->push(std::move(record));
}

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
    if (std::all_of(port.begin(), port.end(), is_ascii_digit)) text = text.substr(0, colon);
  }
  text = unicode::trim(text);
  while (text.ends_with('.')) text.remove_suffix(1);
  return sanitize_token(unicode::to_lower(text));
}

}  // namespace tarnel
