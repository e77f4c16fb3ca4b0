#include "proxy/service.hpp"

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "decision_log/session.hpp"
#include "platform/broken_pipe.hpp"
#include "platform/descriptor_limit.hpp"
#include "platform/diagnostics.hpp"
#include "platform/host.hpp"
#include "policy/policy.hpp"
#include "proxy/addresses.hpp"
#include "proxy/connection.hpp"
#include "proxy/socks5/server.hpp"
#include "text/unicode.hpp"

namespace tarnel {

namespace asio = boost::asio;
using asio::ip::tcp;
using boost::system::error_code;

namespace {

constexpr int kHttpBacklog = 128;

// The runtime: one worker thread per logical processor, the calling thread being one of them.
// Each worker runs an event loop of its own, and each connection lives on one loop for its whole
// life: its handlers never hop between threads, and the workers share no queue, no lock and no
// wake-ups. Stopping it ends every connection.
class Runtime {
 public:
  explicit Runtime(unsigned threads) : serving_(new std::atomic<std::size_t>[threads] {}) {
    for (unsigned i = 0; i < threads; ++i) loops_.push_back(std::make_unique<Loop>());
  }
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;
  ~Runtime() {
    stop();
    for (auto& worker : workers_) worker.join();
  }

  // Starts the workers other than the calling thread. Throws std::system_error when a thread
  // cannot be started.
  void start() {
    for (std::size_t i = 1; i < loops_.size(); ++i) {
      workers_.emplace_back([loop = loops_[i].get()] { loop->run(); });
    }
  }

  // Serves the first loop on the calling thread until the runtime is stopped.
  void run() { loops_.front()->run(); }

  void stop() {
    for (auto& loop : loops_) loop->context.stop();
  }

  // The loop of the listeners.
  asio::io_context& context() { return loops_.front()->context; }

  // The place of the next connection: the loop that serves fewest, the listeners' loop as long as
  // it serves at most one more than that. A lone client's connections then stay on the loop that
  // accepts them, with no hand-over to another thread and no wake-up of it, while many clients
  // spread over all loops.
  ClientPlace place_connection() {
    const auto serving = [this](std::size_t i) {
      return serving_[i].load(std::memory_order_relaxed);
    };
    std::size_t least = 0;
    for (std::size_t i = 1; i < loops_.size(); ++i) {
      if (serving(i) < serving(least)) least = i;
    }
    const std::size_t chosen = serving(0) > serving(least) + 1 ? least : 0;
    auto* count = &serving_[chosen];
    return {loops_[chosen]->context.get_executor(), [count] {
              count->fetch_add(1, std::memory_order_relaxed);
              return std::shared_ptr<void>(count, [](void* held) {
                static_cast<std::atomic<std::size_t>*>(held)->fetch_sub(1,
                                                                        std::memory_order_relaxed);
              });
            }};
  }

 private:
  struct Loop {
    // The loop's socket machinery (its epoll, event and timer descriptors) is set up here, before
    // the ready line, rather than with the loop's first connection: the process holds all its
    // descriptors but the connections' from the start.
    Loop() { tcp::socket{context}; }

    // One thread runs it: the hint lets it skip waking other threads.
    asio::io_context context{1};
    asio::executor_work_guard<asio::io_context::executor_type> work{context.get_executor()};

    void run() {
      for (;;) {
        try {
          context.run();
          return;
        } catch (...) {
          // A handler that throws has done its damage already; the others go on.
          report_task_failure("event loop handler", std::current_exception());
        }
      }
    }
  };

  // Per loop, the connections placed there whose task has not ended. Declared first, so that it
  // outlives the loops, whose end releases the holds of the tasks they still keep.
  std::unique_ptr<std::atomic<std::size_t>[]> serving_;
  std::vector<std::unique_ptr<Loop>> loops_;
  std::vector<std::thread> workers_;
};

// Binds a listener on 127.0.0.1 with a port of the system's choice.
tl::expected<tcp::acceptor, error_code> bind_loopback(asio::io_context& context, int backlog) {
  tcp::acceptor acceptor(context);
  error_code ec;
  acceptor.open(tcp::v4(), ec);
  if (!ec) acceptor.bind({asio::ip::address_v4::loopback(), 0}, ec);
  if (!ec) acceptor.listen(backlog, ec);
  if (ec) return tl::unexpected(ec);
  return acceptor;
}

tl::expected<std::uint16_t, error_code> local_port(const tcp::acceptor& acceptor) {
  error_code ec;
  const auto endpoint = acceptor.local_endpoint(ec);
  if (ec) return tl::unexpected(ec);
  return endpoint.port();
}

// Errors that concern one connection only, or a passing shortage of descriptors or memory.
bool accept_can_go_on(const error_code& ec) {
  return ec != asio::error::operation_aborted && ec != asio::error::bad_descriptor;
}

asio::awaitable<ProxyError> serve_http(tcp::acceptor acceptor, ProxyContextPtr context,
                                       Runtime& runtime) {
  auto& io = static_cast<asio::io_context&>(acceptor.get_executor().context());
  for (;;) {
    error_code ec;
    // Each connection runs on one worker's loop: its socket and its tunnel's two directions
    // never race.
    auto place = runtime.place_connection();
    tcp::socket client = co_await acceptor.async_accept(
        place.executor, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) {
      if (!accept_can_go_on(ec)) co_return ProxyError::io(ec.message());
      // Out of descriptors and the like: give the running connections a moment to end.
      asio::steady_timer pause(io, std::chrono::milliseconds(10));
      co_await pause.async_wait(asio::redirect_error(asio::use_awaitable, ec));
      continue;
    }
    client.set_option(tcp::no_delay(true), ec);
    // Set once here: asio would set it with the first wait, and the relay needs it anyway.
    client.non_blocking(true, ec);
    const auto executor = client.get_executor();
    asio::co_spawn(executor, serve_proxy_connection(std::move(client), context),
                   [hold = place.hold()](std::exception_ptr failure) {
                     report_task_failure("HTTP connection", failure);
                   });
  }
}

std::string session_id_from_environment() {
  const char* value = std::getenv("TARNEL_SANDBOX_SESSION_ID");
  if (value != nullptr && unicode::is_valid_utf8(value)) return value;
  return make_session_id();
}

}  // namespace

tl::expected<void, ProxyError> write_ready_line(std::uint16_t http_port, std::uint16_t socks_port) {
  const std::string line =
      "OK " + std::to_string(http_port) + " " + std::to_string(socks_port) + "\n";
  errno = 0;
  if (std::fwrite(line.data(), 1, line.size(), stdout) != line.size() || std::fflush(stdout) != 0) {
    const int error = errno;
    return tl::unexpected(ProxyError::io(error != 0 ? std::strerror(error) : "write failed"));
  }
  return {};
}

tl::expected<void, ProxyError> run_proxy_service(std::string_view policy_json) {
  // The policy first: a policy that cannot be read or compiled is the whole answer. The matcher
  // is built from the entries as written, the same patterns validation judged.
  auto compiled = compile_network_policy(policy_json);
  if (!compiled) return tl::unexpected(ProxyError::policy(compiled.error().display()));
  const NetworkPolicy& policy = compiled->validated;

  // The runtime's workers start once the ready line is out: nothing needs them before, and
  // started earlier they only compete with this thread for a processor while the parent waits.
  raise_descriptor_limit();
  ignore_broken_pipe();
  std::optional<ProxyError> ended;  // set by the HTTP accept loop's end, on the listeners' loop
  Runtime runtime(std::max(1u, std::thread::hardware_concurrency()));
  auto& io = runtime.context();

  const bool debug = host::debug_switch_present();
  std::string session_id = session_id_from_environment();
  auto log = DecisionLog::open(policy.logging.decision_log_path, session_id);
  auto refusals = std::make_shared<RefusalReport>();
  const auto context = std::make_shared<const ProxyContext>(
      ProxyContext{std::move(compiled->matcher), std::move(log), session_id, resolve_addresses,
                   std::make_shared<ListeningPorts>(), refusals});

  if (debug) {
    context->decision_log.log_debug_event("proxy server starting (session_id=" + session_id +
                                          ", allow_rules=" + std::to_string(policy.allow.size()) +
                                          ", deny_rules=" + std::to_string(policy.deny.size()) +
                                          ")");
  }

  // The SOCKS5 listener and its accept loop.
  auto socks = bind_loopback(io, asio::socket_base::max_listen_connections);
  if (!socks) return tl::unexpected(ProxyError::io("SOCKS IO error: " + socks.error().message()));
  const auto socks_port = local_port(*socks);
  if (!socks_port) {
    return tl::unexpected(ProxyError::io("SOCKS IO error: " + socks_port.error().message()));
  }
  context->listening->add(*socks_port);
  start_socks_server(std::move(*socks), context, [&runtime] { return runtime.place_connection(); });

  // The HTTP listener; clients that connect from now on wait in its backlog until the workers
  // start.
  auto http = bind_loopback(io, kHttpBacklog);
  if (!http) return tl::unexpected(ProxyError::io(http.error().message()));
  const auto http_port = local_port(*http);
  if (!http_port) return tl::unexpected(ProxyError::io(http_port.error().message()));
  context->listening->add(*http_port);

  // The parent learns the ports; then the refusal lines may follow.
  if (auto written = write_ready_line(*http_port, *socks_port); !written) return written;
  // Refusal lines follow the readiness line, never precede it. Without the writer the parent
  // only misses its note.
  (void)refusals->start();
  if (debug) {
    context->decision_log.log_debug_event(
        "proxy server ready (http_port=" + std::to_string(*http_port) +
        ", socks_port=" + std::to_string(*socks_port) + ")");
  }

  // Serve on every worker, this thread included; this ends only when the listener itself fails.
  asio::co_spawn(io, serve_http(std::move(*http), context, runtime),
                 [&ended, &runtime](std::exception_ptr failure, ProxyError error) {
                   if (failure) error = ProxyError::io("HTTP server stopped unexpectedly");
                   ended = std::move(error);
                   runtime.stop();
                 });
  try {
    runtime.start();
  } catch (const std::system_error& e) {
    return tl::unexpected(ProxyError::io(e.code().message()));
  }
  runtime.run();
  return tl::unexpected(std::move(*ended));
}

}  // namespace tarnel
