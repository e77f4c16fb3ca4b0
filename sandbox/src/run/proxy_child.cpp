#include "run/proxy_child.hpp"

#include <condition_variable>
#include <future>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>

#include "decision_log/refusal_report.hpp"
#include "decision_log/session.hpp"
#include "platform/host.hpp"
#include "platform/pipe.hpp"
#include "platform/process.hpp"
#include "runner/child_environment.hpp"
#include "runner/runner.hpp"
#include "text/ascii.hpp"
#include "text/unicode.hpp"
#include "text/utf16.hpp"

namespace tarnel {
namespace {

using LineResult = tl::expected<std::string, std::string>;

// The pieces of `text` between runs of Unicode white space.
std::vector<std::string_view> split_white_space(std::string_view text) {
  std::vector<std::string_view> pieces;
  std::size_t start = std::string_view::npos;
  for (std::size_t pos = 0; pos < text.size();) {
    const std::size_t at = pos;
    const bool space = unicode::is_white_space(next_code_point(text, pos));
    if (space && start != std::string_view::npos) {
      pieces.push_back(text.substr(start, at - start));
      start = std::string_view::npos;
    } else if (!space && start == std::string_view::npos) {
      start = at;
    }
  }
  if (start != std::string_view::npos) pieces.push_back(text.substr(start));
  return pieces;
}

struct Started {
  Launched launched;
  // When the policy did not fit the command line: the write end of the pipe the child reads it
  // from. Whoever holds it writes the policy and closes it.
  std::optional<NativeHandle> policy_write;
};

// Starts `program` with "--run-proxy --policy-json <policy_json>", TARNEL_SANDBOX_SESSION_ID added
// to a copy of this process's environment, standard input on the null device, standard output a
// pipe, standard error this process's own when `inherit_stderr`, else the null device. A policy
// too long for the command line goes through an inherited pipe instead, named by
// "--policy-handle <number>". The child inherits nothing else, and ends when this process ends.
tl::expected<Started, std::string> launch_proxy(const std::string& program,
                                                const std::string& policy_json,
                                                const std::string& session_id,
                                                bool inherit_stderr) {
  ChildEnvironment environment = host::environment_snapshot();
  environment.insert_or_assign("TARNEL_SANDBOX_SESSION_ID", session_id);
  LaunchRequest request;
  request.program = program;
  request.arguments = {program, "--run-proxy", "--policy-json", policy_json};
  // Quoted by the C runtime's rules, so that the child's argv holds the JSON text unchanged.
  request.command_line = build_command_line(request.arguments);
  for (const auto& [name, value] : sorted_environment(environment)) {
    request.environment.push_back(name + "=" + value);
  }
  request.input = StandardStream::Null;
  request.output = StandardStream::Pipe;
  request.error = inherit_stderr ? StandardStream::Inherit : StandardStream::Null;
  request.inheritance = HandleInheritance::Listed;
  request.end_with_parent = true;

  std::optional<PipeEnds> policy_pipe;
  if (!command_fits(request)) {
    auto made = make_pipe();
    if (!made) return tl::unexpected(std::move(made.error()));
    policy_pipe = *made;
    request.arguments[2] = "--policy-handle";
    request.arguments[3] = handle_text(made->read);
    request.command_line = build_command_line(request.arguments);
    request.inherited.push_back(made->read);
  }
  auto launched = launch(request);
  // Our copy of the read end goes now, so that commands started later cannot inherit it.
  if (policy_pipe) close_handle(policy_pipe->read);
  if (!launched) {
    if (policy_pipe) close_handle(policy_pipe->write);
    // A program that cannot start is told in the system's words; a failed step before it names
    // itself.
    const LaunchError& error = launched.error();
    if (error.stage == LaunchError::Stage::Start)
      return tl::unexpected(host::os_error_text(error.code));
    return tl::unexpected(error.message);
  }
  Started started{std::move(*launched), std::nullopt};
  if (policy_pipe) started.policy_write = policy_pipe->write;
  return started;
}

// A refusal line is short; a longer one is no refusal line, and is skipped up to its line feed
// without being kept.
constexpr std::size_t kLongestLine = 4096;

}  // namespace

struct ProxyChild::Refusals {
  std::mutex mutex;
  std::condition_variable changed;
  BlockedTally tally;
  std::chrono::steady_clock::time_point last_read = std::chrono::steady_clock::now();
  bool ended = false;

  // Takes the complete lines out of `pending`; `skipping` carries an overlong line across reads.
  void take_lines(std::string& pending, bool& skipping) {
    std::size_t start = 0;
    const std::lock_guard lock(mutex);
    for (std::size_t newline; (newline = pending.find('\n', start)) != std::string::npos;
         start = newline + 1) {
      if (!skipping) {
        std::string_view line(pending.data() + start, newline - start);
        if (line.ends_with('\r')) line.remove_suffix(1);
        tally.add_line(line);
      }
      skipping = false;
    }
    pending.erase(0, start);
    if (pending.size() > kLongestLine) {
      pending.clear();
      skipping = true;
    }
    last_read = std::chrono::steady_clock::now();
    changed.notify_all();
  }

  void end() {
    const std::lock_guard lock(mutex);
    ended = true;
    changed.notify_all();
  }
};

std::optional<std::string> ProxyChild::blocked_note(std::chrono::milliseconds quiet,
                                                    std::chrono::milliseconds limit) const {
  if (!refusals_) return std::nullopt;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  std::unique_lock lock(refusals_->mutex);
  while (!refusals_->ended) {
    const auto now = std::chrono::steady_clock::now();
    const auto quiet_at = refusals_->last_read + quiet;
    if (now >= quiet_at || now >= deadline) break;
    refusals_->changed.wait_until(lock, std::min(quiet_at, deadline));
  }
  return refusals_->tally.note();
}

ProxyChild::ProxyChild(Process process, ProxyPorts announced) noexcept
    : ports(announced), process_(std::move(process)) {}

void ProxyChild::terminate() noexcept {
  process_.terminate();
}

tl::expected<ProxyPorts, std::string> parse_handshake_line(std::string_view line) {
  const std::string_view text = unicode::trim(line);
  if (text.starts_with("OK ")) {
    const auto pieces = split_white_space(text.substr(3));
    if (pieces.empty()) return tl::unexpected(std::string("proxy startup handshake failed"));
    ProxyPorts ports;
    auto http = parse_port(pieces[0]);
    if (!http) return tl::unexpected(std::move(http.error()));
    ports.http_port = *http;
    if (pieces.size() > 1) {
      auto socks = parse_port(pieces[1]);
      if (!socks) return tl::unexpected(std::move(socks.error()));
      ports.socks_port = *socks;
    }
    return ports;
  }
  if (text.starts_with("ERR ") && text.size() > 4) {
    // The child sanitized its message already; doing it again is harmless and keeps whatever a
    // misbehaving child writes out of our own messages.
    return tl::unexpected(sanitize_token(text.substr(4)));
  }
  return tl::unexpected(std::string("proxy startup handshake failed"));
}

tl::expected<ProxyChild, ProxyError> start_proxy_child(const std::string& policy_json,
                                                       const std::string& session_id) {
  auto program = current_executable_path();
  if (!program) return tl::unexpected(ProxyError::io(std::move(program.error())));
  return start_proxy_program(*program, policy_json, session_id, HANDSHAKE_TIMEOUT);
}

tl::expected<ProxyChild, ProxyError> start_proxy_program(const std::string& program,
                                                         const std::string& policy_json,
                                                         const std::string& session_id,
                                                         std::chrono::milliseconds timeout) {
  auto started = launch_proxy(program, policy_json, session_id, host::debug_switch_present());
  if (!started) return tl::unexpected(ProxyError::startup(std::move(started.error())));
  ProxyChild child(std::move(started->launched.process), {});
  const auto fail = [&child](std::string message) {
    child.terminate();
    return tl::unexpected(ProxyError::startup(std::move(message)));
  };
  if (!started->launched.output) {
    if (started->policy_write) close_handle(*started->policy_write);
    return fail("proxy stdout unavailable");
  }

  // The reader owns the pipes and is detached: after a timeout it may stay blocked until the
  // terminated child's ends of the pipes close, and nobody has to wait for that. It hands over a
  // policy too long for the command line first; the child reads that before anything else, and
  // the wait below bounds both. After the readiness line it goes on reading the child's refusal
  // lines until the child ends, so the child never blocks on a full pipe.
  const NativeHandle pipe = *started->launched.output;
  const std::optional<NativeHandle> policy_pipe = started->policy_write;
  auto refusals = std::make_shared<ProxyChild::Refusals>();
  std::promise<LineResult> promise;
  std::future<LineResult> line = promise.get_future();
  try {
    std::thread([pipe, policy_pipe, policy_json, refusals, promise = std::move(promise)]() mutable {
      // A failed hand-over means the child has ended; its (missing) readiness line says the rest.
      if (policy_pipe) {
        (void)write_all(*policy_pipe, policy_json);
        close_handle(*policy_pipe);
      }
      std::string pending;
      char buffer[4096];
      LineResult result;
      for (;;) {
        const auto n = read_chunk(pipe, buffer, sizeof buffer);
        if (!n) {
          result = tl::unexpected(n.error());
          break;
        }
        pending.append(buffer, *n);
        if (const auto newline = pending.find('\n'); newline != std::string::npos) {
          result = pending.substr(0, newline + 1);
          pending.erase(0, newline + 1);
          break;
        }
        if (*n == 0) {
          result = std::exchange(pending, {});
          break;
        }
      }
      if (result && !unicode::is_valid_utf8(*result)) {
        result = tl::unexpected(std::string("stream did not contain valid UTF-8"));
      }
      const bool ready = result.has_value();
      promise.set_value(std::move(result));
      if (ready) {
        bool skipping = false;
        refusals->take_lines(pending, skipping);
        for (;;) {
          const auto n = read_chunk(pipe, buffer, sizeof buffer);
          if (!n || *n == 0) break;
          pending.append(buffer, *n);
          refusals->take_lines(pending, skipping);
        }
      }
      close_handle(pipe);
      refusals->end();
    }).detach();
  } catch (const std::system_error& error) {
    close_handle(pipe);
    if (policy_pipe) close_handle(*policy_pipe);
    return fail(error.what());
  }

  if (line.wait_for(timeout) != std::future_status::ready) return fail("proxy startup timeout");
  LineResult result = line.get();
  if (!result) return fail(std::move(result.error()));
  auto ports = parse_handshake_line(*result);
  if (!ports) return fail(std::move(ports.error()));
  child.ports = *ports;
  child.refusals_ = std::move(refusals);
  return child;
}

}  // namespace tarnel
