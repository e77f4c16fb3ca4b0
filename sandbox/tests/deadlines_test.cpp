// Deadlines on peers that stop talking: clients stalled in a request head, a SOCKS5 handshake or
// between requests, destinations that never accept or never answer. The real servers on loopback
// with deadlines shortened to a fraction of a second; every client read is bounded by a watchdog
// far above them, so a missing deadline shows as a connection still open.
#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/write.hpp>

#include "proxy/addresses.hpp"
#include "proxy/connection.hpp"
#include "proxy/destination.hpp"
#include "proxy/socks5/server.hpp"
#include "proxy/watchdog.hpp"
#include "support/test_support.hpp"

namespace tarnel {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using boost::system::error_code;
using namespace std::chrono_literals;

using testing::kWindows;

const auto kLoopback = asio::ip::make_address("127.0.0.1");

// Far above every shortened deadline; a connection still open by then was never let go.
constexpr auto kWatchdog = 5s;

Deadlines short_deadlines() {
  return {250ms, 250ms, 250ms, 250ms};
}

ProxyContextPtr make_context(Deadlines deadlines) {
  const std::vector<std::string> deny{"denied.test"};
  const std::vector<std::string> allow{"127.0.0.1/32"};
  auto matcher = NetworkPolicyMatcher::create(deny, allow, DefaultAction::deny);
  if (!matcher) {
    ADD_FAILURE() << matcher.error().display();
    std::abort();
  }
  ProxyContext context{
      std::move(*matcher), DecisionLog::open(std::nullopt, "sbx-test"), "sbx-test",
      [](std::string host, std::uint16_t) -> asio::awaitable<std::vector<IpAddress>> {
        error_code ec;
        const auto literal = asio::ip::make_address(host, ec);
        co_return ec ? std::vector<IpAddress>{} : std::vector<IpAddress>{literal};
      }};
  context.deadlines = deadlines;
  return std::make_shared<const ProxyContext>(std::move(context));
}

// An io_context on its own thread for the servers; clients run there too.
class Runtime {
 public:
  Runtime() : thread_([this] { ioc_.run(); }) {}
  ~Runtime() {
    guard_.reset();
    ioc_.stop();
    thread_.join();
  }
  asio::io_context& ioc() { return ioc_; }

  template <class T>
  T run(asio::awaitable<T> task) {
    auto future = asio::co_spawn(asio::make_strand(ioc_), std::move(task), asio::use_future);
    if (future.wait_for(30s) != std::future_status::ready) {
      ADD_FAILURE() << "test task did not finish";
      std::abort();
    }
    return future.get();
  }

 private:
  asio::io_context ioc_;
  asio::executor_work_guard<asio::io_context::executor_type> guard_ = asio::make_work_guard(ioc_);
  std::thread thread_;
};

// Accepts connections for ever, serving each with `serve`.
template <class Serve>
std::uint16_t listen(asio::io_context& ioc, Serve serve) {
  auto acceptor = std::make_shared<tcp::acceptor>(ioc, tcp::endpoint(kLoopback, 0));
  asio::co_spawn(
      ioc,
      [acceptor, serve]() -> asio::awaitable<void> {
        for (;;) {
          auto client = co_await acceptor->async_accept(asio::make_strand(acceptor->get_executor()),
                                                        asio::use_awaitable);
          asio::co_spawn(client.get_executor(), serve(std::move(client)), asio::detached);
        }
      },
      asio::detached);
  return acceptor->local_endpoint().port();
}

std::uint16_t http_proxy(asio::io_context& ioc, ProxyContextPtr context) {
  return listen(ioc, [context](tcp::socket client) {
    return serve_proxy_connection(std::move(client), context);
  });
}

// Connects, sends `sent` without ending its side, and returns what arrives until the server ends
// the connection, with " [open]" appended when the watchdog ran out first.
asio::awaitable<std::string> hold(std::uint16_t port, std::string sent) {
  using namespace asio::experimental::awaitable_operators;
  tcp::socket socket(co_await asio::this_coro::executor);
  co_await socket.async_connect({kLoopback, port}, asio::use_awaitable);
  if (!sent.empty()) co_await asio::async_write(socket, asio::buffer(sent), asio::use_awaitable);
  std::string received;
  asio::steady_timer watchdog(socket.get_executor(), kWatchdog);
  const auto done = co_await (asio::async_read(socket, asio::dynamic_buffer(received),
                                               asio::as_tuple(asio::use_awaitable)) ||
                              watchdog.async_wait(asio::as_tuple(asio::use_awaitable)));
  if (done.index() == 1) received += " [open]";
  co_return received;
}

// The status lines in what a client received, then whether the connection was still open.
std::string outcome(const std::string& received) {
  std::string out;
  for (auto at = received.find("HTTP/1.1 "); at != std::string::npos;
       at = received.find("HTTP/1.1 ", at + 1)) {
    out += received.substr(at, 12) + "; ";
  }
  return out + (received.ends_with(" [open]") ? "open" : "closed");
}

TEST(HttpDeadlines, StalledClientsAreLetGo) {
  Runtime runtime;
  const std::string denied = "GET http://denied.test/ HTTP/1.1\r\nHost: denied.test\r\n\r\n";
  const auto hours = std::chrono::duration_cast<Deadlines::Duration>(std::chrono::hours(1));
  Deadlines idle_only = short_deadlines();
  idle_only.request_head = hours;
  Deadlines head_only = short_deadlines();
  head_only.keep_alive = hours;
  struct Case {
    const char* name;
    Deadlines deadlines;
    std::string sent;
    const char* expected;
  };
  const Case cases[] = {
      // Nothing to answer: the connection just ends.
      {"silent from the start", short_deadlines(), "", "closed"},
      {"part of the HTTP/2 preface", short_deadlines(), "PRI * HTTP/2", "closed"},
      // A request begun and stalled is told why it ends.
      {"a lone byte", short_deadlines(), "G", "HTTP/1.1 408; closed"},
      {"half a head", short_deadlines(), "GET http://denied.test/ HTTP/1.1\r\nHost: den",
       "HTTP/1.1 408; closed"},
      // Between requests the keep-alive deadline alone applies...
      {"idle after a request", idle_only, denied, "HTTP/1.1 403; closed"},
      // ...and a second head, once begun, has the head deadline.
      {"second head stalled", head_only, denied + "GET http://denied.test/ HTTP/1.1\r\n",
       "HTTP/1.1 403; HTTP/1.1 408; closed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto port = http_proxy(runtime.ioc(), make_context(c.deadlines));
    EXPECT_EQ(outcome(runtime.run(hold(port, c.sent))), c.expected);
  }
}

// A destination that accepts and reads but never answers.
std::uint16_t silent_origin(asio::io_context& ioc) {
  return listen(ioc, [](tcp::socket peer) -> asio::awaitable<void> {
    std::string sink;
    error_code ec;
    co_await asio::async_read(peer, asio::dynamic_buffer(sink),
                              asio::redirect_error(asio::use_awaitable, ec));
  });
}

TEST(HttpDeadlines, SilentDestinationGivesGatewayTimeout) {
  Runtime runtime;
  const auto origin = silent_origin(runtime.ioc());
  const auto port = http_proxy(runtime.ioc(), make_context(short_deadlines()));
  const auto authority = "127.0.0.1:" + std::to_string(origin);
  const auto received = runtime.run(
      hold(port, "GET http://" + authority + "/ HTTP/1.1\r\nHost: " + authority + "\r\n\r\n"));
  // Answered, then let go as any idle connection.
  EXPECT_EQ(outcome(received), "HTTP/1.1 504; closed");
}

asio::awaitable<void> socks_client(tcp::socket client, ProxyContextPtr context,
                                   std::shared_ptr<std::promise<std::string>> result) {
  const auto served = co_await serve_socks_client(client, std::move(context));
  result->set_value(served ? std::string() : served.error().display());
}

TEST(SocksDeadlines, StalledHandshakeIsLetGo) {
  Runtime runtime;
  struct Case {
    const char* name;
    std::string sent;
    std::string replies;
  };
  const Case cases[] = {
      {"silent", "", ""},
      {"a lone version byte", "\x05", ""},
      {"greeting, then half a request", std::string("\x05\x01\x00\x05\x01\x00", 6),
       std::string("\x05\x00", 2)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto result = std::make_shared<std::promise<std::string>>();
    const auto port = listen(runtime.ioc(), [result](tcp::socket client) {
      return socks_client(std::move(client), make_context(short_deadlines()), result);
    });
    EXPECT_EQ(runtime.run(hold(port, c.sent)), c.replies);
    auto error = result->get_future();
    ASSERT_EQ(error.wait_for(kWatchdog), std::future_status::ready);
    EXPECT_EQ(error.get(), "SOCKS IO error: handshake timed out");
  }
}

TEST(DialDeadline, DestinationThatNeverAcceptsTimesOutAsAFailedConnection) {
  // A listener whose accept queue is full drops further connection attempts on Linux, so they
  // neither succeed nor fail; Windows refuses them instead.
  if (kWindows) GTEST_SKIP() << "a full accept queue refuses connections on Windows";
  Runtime runtime;
  tcp::acceptor full(runtime.ioc());
  full.open(tcp::v4());
  full.bind({kLoopback, 0});
  full.listen(0);
  const auto port = full.local_endpoint().port();
  tcp::socket filler(runtime.ioc());
  filler.connect({kLoopback, port});

  const Destination destination{{kLoopback}, port};
  const auto refused = runtime.run([&]() -> asio::awaitable<std::optional<Refused>> {
    Watchdog watchdog(co_await asio::this_coro::executor);
    auto socket = co_await dial(destination, 250ms, watchdog);
    if (socket) co_return std::nullopt;
    co_return socket.error();
  }());
  ASSERT_TRUE(refused) << "connected through a full accept queue";
  EXPECT_EQ(refused->reason, Refusal::connect_failed);
  EXPECT_EQ(refused->error, asio::error::timed_out);

  // Answered as any connection that could not be made.
  const DestinationTarget connect{Route::connect, {}, "127.0.0.1", port};
  EXPECT_EQ(http_refusal(connect, *refused, "sbx-test").result_int(), 502u);
  SocksRequest request;
  request.host = "127.0.0.1";
  request.port = port;
  EXPECT_EQ(socks_refusal(request, *refused).reply, socks::Reply::host_unreachable);
}

// The watchdog behind every deadline above, on one connection's reads: a read that the peer
// never answers ends when, and only when, the deadline in force has passed.
struct WatchedRead {
  std::chrono::steady_clock::duration took;
  bool expired = false;
};

// Arms `first`, disarms it (when `rearm` is set) and then waits on a read bounded by `second`:
// the second deadline is the one in force. Without one, the read is ended by the test at
// `test_cancel`.
WatchedRead watched_read(Runtime& runtime, std::optional<Deadlines::Duration> first,
                         std::optional<Deadlines::Duration> second,
                         Deadlines::Duration test_cancel = 10s) {
  const auto port = listen(runtime.ioc(), [](tcp::socket peer) -> asio::awaitable<void> {
    std::string sink;
    error_code ec;  // holds the connection open and silent until the client ends it
    co_await asio::async_read(peer, asio::dynamic_buffer(sink),
                              asio::redirect_error(asio::use_awaitable, ec));
  });
  return runtime.run([&]() -> asio::awaitable<WatchedRead> {
    using namespace asio::experimental::awaitable_operators;
    tcp::socket socket(co_await asio::this_coro::executor);
    co_await socket.async_connect({kLoopback, port}, asio::use_awaitable);
    Watchdog watchdog(socket.get_executor());
    if (first) {
      // A wait that ended in time: its deadline must not end the next one.
      const BoundedWait earlier(watchdog, socket, *first);
    }
    std::optional<BoundedWait<tcp::socket>> wait;
    if (second) wait.emplace(watchdog, socket, *second);
    const auto start = std::chrono::steady_clock::now();
    std::array<char, 16> byte;
    asio::steady_timer cancel(socket.get_executor(), test_cancel);
    co_await (socket.async_read_some(asio::buffer(byte), asio::as_tuple(asio::use_awaitable)) ||
              cancel.async_wait(asio::as_tuple(asio::use_awaitable)));
    co_return WatchedRead{std::chrono::steady_clock::now() - start, watchdog.expired()};
  }());
}

TEST(Watchdog, EndsAWaitAtTheDeadlineInForceOnly) {
  Runtime runtime;
  // An earlier deadline than the timer is set for: the timer is moved forward.
  const auto earlier = watched_read(runtime, 1h, 100ms);
  EXPECT_TRUE(earlier.expired);
  EXPECT_GE(earlier.took, 100ms);
  EXPECT_LT(earlier.took, 5s);
  // A later one: the timer, set for the first, fires early and waits on.
  const auto later = watched_read(runtime, 50ms, 700ms);
  EXPECT_TRUE(later.expired);
  EXPECT_GE(later.took, 700ms);
  EXPECT_LT(later.took, 5s);
  // Disarmed: the timer still fires for the first deadline, and ends nothing.
  const auto disarmed = watched_read(runtime, 50ms, std::nullopt, 700ms);
  EXPECT_FALSE(disarmed.expired);
  EXPECT_GE(disarmed.took, 700ms);
}

}  // namespace
}  // namespace tarnel
