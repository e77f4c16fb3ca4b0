// The one destination path: how a host text is read (address, name or neither), what is decided
// and dialled, and how each protocol answers a refusal. Real sockets on loopback for the dialling.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "platform/diagnostics.hpp"
#include "proxy/addresses.hpp"
#include "proxy/destination.hpp"
#include "support/test_support.hpp"

namespace tarnel {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using namespace std::chrono_literals;

IpAddress address(const char* text) {
  return asio::ip::make_address(text);
}

// Names from a table; everything else, literals included, has no addresses. Counts its calls.
struct TableResolver {
  std::map<std::string, std::vector<std::string>> names;
  std::shared_ptr<std::atomic<int>> calls = std::make_shared<std::atomic<int>>(0);

  AddressResolver resolver() const {
    return [names = names, calls = calls](
               std::string host, std::uint16_t) -> asio::awaitable<std::vector<IpAddress>> {
      ++*calls;
      std::vector<IpAddress> out;
      if (const auto it = names.find(host); it != names.end()) {
        for (const auto& a : it->second) out.push_back(asio::ip::make_address(a));
      }
      co_return out;
    };
  }
};

std::shared_ptr<ProxyContext> make_context(const std::vector<std::string>& deny,
                                           const std::vector<std::string>& allow,
                                           DefaultAction default_action, AddressResolver resolve) {
  auto matcher = NetworkPolicyMatcher::create(deny, allow, default_action);
  EXPECT_TRUE(matcher);
  return std::make_shared<ProxyContext>(ProxyContext{
      std::move(*matcher), DecisionLog::open(std::nullopt, "sbx-test"), "sbx-test", resolve});
}

// Runs `task` on `io` until it completes (other work, such as a listener's accept, may stay
// pending), at most 20 s.
template <class T>
T run(asio::io_context& io, asio::awaitable<T> task) {
  std::optional<T> result;
  asio::co_spawn(
      io, [&]() -> asio::awaitable<void> { result.emplace(co_await std::move(task)); },
      [&](std::exception_ptr) { io.stop(); });
  io.restart();
  io.run_for(20s);
  if (!result) {
    ADD_FAILURE() << "task did not finish";
    std::abort();
  }
  return std::move(*result);
}

tl::expected<Destination, Refused> decide(const ProxyContext& context, std::string_view host,
                                          std::uint16_t port = 80) {
  asio::io_context io;
  return run(io, decide_destination(context, {Route::socks5, {}, host, port}));
}

// What a decision came to, as one comparable text: the refusal, or the addresses to dial.
std::string outcome(const tl::expected<Destination, Refused>& decided) {
  if (!decided) {
    switch (decided.error().reason) {
      case Refusal::invalid_host:
        return "invalid host";
      case Refusal::denied:
        return "denied";
      case Refusal::own_endpoint:
        return "own endpoint";
      case Refusal::no_addresses:
        return "no addresses";
      case Refusal::connect_failed:
        return "connect failed";
    }
  }
  std::string out = "dial";
  for (const auto& a : decided->addresses) {
    // Zone numbers and names differ between systems; the address is what counts.
    const auto text = a.to_string();
    out += " " + text.substr(0, text.find('%'));
  }
  return out;
}

struct HostCase {
  const char* host;
  const char* expected;
};

TEST(DecideDestination, AnAddressIsNeverAName) {
  TableResolver names{{{"www.allowed.test", {"127.0.0.2"}}}};
  const auto context =
      make_context({}, {"*.allowed.test", "[::1]"}, DefaultAction::deny, names.resolver());
  const HostCase cases[] = {
      {"www.allowed.test", "dial 127.0.0.2"},
      // A zone id off a link-local address makes the host neither a name nor an address.
      {"::ffff:127.0.0.3%.allowed.test", "invalid host"},
      {"::FFFF:7f00:3%x.allowed.test", "invalid host"},
      {"127.0.0.3%.allowed.test", "invalid host"},
      {"::1%lo", "invalid host"},
      {"2001:db8::1%1", "invalid host"},
      {"www.allowed.test%1", "invalid host"},
      {"fe80::1%", "invalid host"},
      {"fe80::1%a b", "invalid host"},
      {"fe80::1%lo%lo", "invalid host"},
      {"fe80::1%.allowed.test", "invalid host"},  // names no interface
      // On a link-local address a zone id is fine, but it is no part of what is matched.
      {"fe80::1%1", "denied"},
      // An entry spelled like an address ("[::1]") names that address, not a name.
      {"::1", "dial ::1"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(outcome(decide(*context, c.host)), c.expected) << c.host;
  }
  // Zone ids and literals are read without a lookup; the one name was looked up once.
  EXPECT_EQ(names.calls->load(), 1);
}

TEST(DecideDestination, UnspecifiedAddressesAreNeverDialled) {
  TableResolver names{{{"zero.test", {"0.0.0.0", "192.0.2.1"}},
                       {"only-zero.test", {"0.0.0.0", "::"}},
                       {"local.test", {"127.0.0.1"}}}};
  const auto context =
      make_context({"127.0.0.0/8", "::1"}, {}, DefaultAction::allow, names.resolver());
  const HostCase cases[] = {
      {"0.0.0.0", "dial"},
      {"0.1.2.3", "dial"},
      {"::", "dial"},
      {"0:0:0:0:0:0:0:0", "dial"},
      {"::ffff:0.0.0.0", "dial"},
      {"::FFFF:0:1", "dial"},
      {"only-zero.test", "dial"},
      {"zero.test", "dial 192.0.2.1"},
      {"", "dial"},  // an empty name has no addresses: the system would answer with loopback
      {"fe80::1%1", "dial fe80::1"},
      {"127.0.0.1", "denied"},
      {"::ffff:127.0.0.1", "denied"},
      {"::1", "denied"},
      {"local.test", "denied"},
      {"1.0.0.0", "dial 1.0.0.0"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(outcome(decide(*context, c.host)), c.expected) << c.host;
  }
  EXPECT_EQ(names.calls->load(), 3);  // the empty name was not looked up
}

TEST(DecideDestination, OwnListeningEndpointsAreRefused) {
  TableResolver names{{{"localhost", {"::1", "127.0.0.1"}}, {"far.test", {"192.0.2.1"}}}};
  const auto context = make_context({}, {}, DefaultAction::allow, names.resolver());
  context->listening->add(3128);
  context->listening->add(1080);
  struct Case {
    const char* host;
    std::uint16_t port;
    const char* expected;
  };
  const Case cases[] = {
      {"127.0.0.1", 3128, "own endpoint"},
      {"127.0.0.1", 1080, "own endpoint"},
      {"127.4.5.6", 3128, "own endpoint"},
      {"::1", 3128, "own endpoint"},
      {"::ffff:127.0.0.1", 1080, "own endpoint"},
      {"0.0.0.0", 3128, "own endpoint"},
      {"::", 1080, "own endpoint"},
      {"localhost", 3128, "own endpoint"},
      {"127.0.0.1", 3129, "dial 127.0.0.1"},
      {"far.test", 3128, "dial 192.0.2.1"},
      {"192.0.2.7", 1080, "dial 192.0.2.7"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(outcome(decide(*context, c.host, c.port)), c.expected)
        << c.host << " port " << c.port;
  }
}

// A listener on 127.0.0.1 that counts the connections it accepts.
struct CountingListener {
  explicit CountingListener(asio::io_context& io) : acceptor(io, {address("127.0.0.1"), 0}) {
    accept();
  }
  void accept() {
    acceptor.async_accept([this](boost::system::error_code ec, tcp::socket) {
      if (ec) return;
      ++accepted;
      accept();
    });
  }
  std::uint16_t port() const { return acceptor.local_endpoint().port(); }
  tcp::acceptor acceptor;
  int accepted = 0;
};

// Runs the loop until the listener has accepted `n` connections, at most 10 s.
bool accepted(asio::io_context& io, const CountingListener& listener, int n) {
  const auto end = std::chrono::steady_clock::now() + 10s;
  io.restart();
  while (listener.accepted < n && std::chrono::steady_clock::now() < end) io.run_one_for(100ms);
  return listener.accepted == n;
}

// Dialling is where the platforms differ: connecting to 0.0.0.0 reaches a loopback listener on
// Linux and under Wine.
TEST(OpenDestination, ReachesNeitherThisHostByAnotherNameNorItself) {
  asio::io_context io;
  CountingListener origin(io);
  const auto context = make_context({}, {}, DefaultAction::allow, TableResolver{}.resolver());
  Watchdog watchdog(io.get_executor());
  const auto open = [&](const char* host) {
    return run(io, open_destination(*context, {Route::connect, {}, host, origin.port()}, watchdog));
  };
  for (const char* host : {"0.0.0.0", "0.255.255.255", "::", "::ffff:0.0.0.0"}) {
    const auto socket = open(host);
    ASSERT_FALSE(socket) << host;
    EXPECT_EQ(socket.error().reason, Refusal::no_addresses) << host;
    EXPECT_EQ(socket.error().error, no_addresses_error()) << host;
  }
  io.restart();
  io.poll();
  EXPECT_EQ(origin.accepted, 0);

  // The same origin by its own address is reached: the refusals above are not for want of one.
  auto reached = open("127.0.0.1");
  ASSERT_TRUE(reached) << reached.error().error.message();
  EXPECT_TRUE(accepted(io, origin, 1));

  // Once the origin's port is one of the proxy's own, it is refused before any dialling.
  context->listening->add(origin.port());
  for (const char* host : {"127.0.0.1", "0.0.0.0"}) {
    const auto loop = open(host);
    ASSERT_FALSE(loop) << host;
    EXPECT_EQ(loop.error().reason, Refusal::own_endpoint) << host;
  }
  io.restart();
  io.poll();
  EXPECT_EQ(origin.accepted, 1);
}

Refused refusal(Refusal reason, boost::system::error_code error = {},
                NetworkDecision decision = {}) {
  Refused refused;
  refused.reason = reason;
  refused.error = error;
  refused.decision = std::move(decision);
  return refused;
}

TEST(Refusals, HttpAnswers) {
  const NetworkDecision denied{true, DecisionReason::deny_list, "*.example.com"};
  struct Case {
    Route route;
    Refused refused;
    unsigned status;
    std::string body;
  };
  const auto refused_error = asio::error::make_error_code(asio::error::connection_refused);
  const Case cases[] = {
      {Route::http, refusal(Refusal::invalid_host), 400, "proxy request error: invalid host"},
      {Route::connect, refusal(Refusal::invalid_host), 400, "proxy request error: invalid host"},
      {Route::connect, refusal(Refusal::denied, {}, denied), 403,
       "Blocked by sandbox network policy\nDestination: a.example.com:8080\nReason: deny "
       "list\nMatched rule: *.example.com\n"},
      {Route::http, refusal(Refusal::own_endpoint), 508,
       "Refused: the destination is this proxy itself\nDestination: a.example.com:8080\n"},
      {Route::http, refusal(Refusal::no_addresses, no_addresses_error()), 400,
       "error trying to connect: could not resolve to any address"},
      {Route::connect, refusal(Refusal::no_addresses, no_addresses_error()), 502,
       "Failed to connect to target: could not resolve to any address"},
      {Route::http, refusal(Refusal::connect_failed, refused_error), 400,
       "error trying to connect: " + refused_error.message()},
      {Route::connect, refusal(Refusal::connect_failed, refused_error), 502,
       "Failed to connect to target: " + refused_error.message()},
  };
  // Only a CONNECT that could not connect is reported on standard error.
  ::testing::internal::CaptureStderr();
  for (const auto& c : cases) {
    const DestinationTarget target{c.route, "http", "a.example.com", 8080};
    const auto response = http_refusal(target, c.refused, "sbx-test");
    EXPECT_EQ(response.result_int(), c.status) << c.body;
    EXPECT_EQ(response.body(), c.body);
    EXPECT_EQ(response[http::field::content_type], "text/plain");
  }
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "sandbox: CONNECT target connection failed (session=sbx-test): could not resolve to "
            "any address\n"
            "sandbox: CONNECT target connection failed (session=sbx-test): " +
                refused_error.message() + "\n");
}

TEST(Refusals, SocksReplies) {
  SocksRequest request{0x01,
                       "a.example",
                       443,
                       {0x03, 9, 'a', '.', 'e', 'x', 'a', 'm', 'p', 'l', 'e', 0x01, 0xBB},
                       {}};
  const auto refused_error = asio::error::make_error_code(asio::error::connection_refused);
  const auto reset_error = asio::error::make_error_code(asio::error::connection_reset);
  struct Case {
    Refused refused;
    socks::Reply reply;
    bool unspecified_address;  // else the request's own address bytes
    std::string error;
  };
  const Case cases[] = {
      {refusal(Refusal::invalid_host), socks::Reply::general_failure, true,
       "SOCKS protocol error: invalid destination host: a.example"},
      {refusal(Refusal::denied), socks::Reply::not_allowed, false,
       "SOCKS policy denied: a.example:443 denied by policy"},
      {refusal(Refusal::own_endpoint), socks::Reply::not_allowed, false,
       "SOCKS policy denied: a.example:443 is this proxy itself"},
      {refusal(Refusal::no_addresses, no_addresses_error()), socks::Reply::host_unreachable, false,
       "SOCKS IO error: failed to connect to a.example:443: could not resolve to any address"},
      {refusal(Refusal::connect_failed, refused_error), socks::Reply::connection_refused, false,
       "SOCKS IO error: failed to connect to a.example:443: " + refused_error.message()},
      {refusal(Refusal::connect_failed, reset_error), socks::Reply::host_unreachable, false,
       "SOCKS IO error: failed to connect to a.example:443: " + reset_error.message()},
  };
  for (const auto& c : cases) {
    const auto answer = socks_refusal(request, c.refused);
    EXPECT_EQ(answer.reply, c.reply) << c.error;
    EXPECT_EQ(answer.address,
              c.unspecified_address ? unspecified_address_part() : request.dest_bytes)
        << c.error;
    EXPECT_EQ(answer.error.display(), c.error);
  }
}

TEST(EscapeControls, ControlsAreEscapedAndTheRestKept) {
  struct Case {
    std::string in;
    std::string out;
  };
  const std::vector<Case> cases = {
      {"example.com:443", "example.com:443"},
      {"a\nb", "a\\x0ab"},
      {"a\r\n[sandbox] forged", "a\\x0d\\x0a[sandbox] forged"},
      {"\x1b[2J\x1b]0;title\x07", "\\x1b[2J\\x1b]0;title\\x07"},
      {std::string("nul\0byte", 8), "nul\\x00byte"},
      {"del\x7f", "del\\x7f"},
      {"c1 \xC2\x9B"
       "31m",
       "c1 \\u009b31m"},                                 // CSI, the one-byte ESC [
      {"caf\xC3\xA9 \xC2\xA0", "caf\xC3\xA9 \xC2\xA0"},  // other UTF-8 stays
      {"back\\slash", "back\\\\slash"},
      {"\xC2", "\xC2"},
  };
  for (const auto& c : cases) EXPECT_EQ(escape_controls(c.in), c.out);
}

TEST(ReportTaskFailure, OneEscapedLineOnlyWithDebug) {
  const auto failure = std::make_exception_ptr(std::runtime_error("bad\nthing"));
  {
    testing::ScopedVariable debug("SBX_DEBUG", std::nullopt);
    ::testing::internal::CaptureStderr();
    report_task_failure("HTTP connection", failure);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  }
  testing::ScopedVariable debug("SBX_DEBUG", "");
  ::testing::internal::CaptureStderr();
  report_task_failure("HTTP connection", failure);
  report_task_failure("HTTP connection", nullptr);  // ended normally
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "sandbox: HTTP connection failed: bad\\x0athing\n");
}

}  // namespace
}  // namespace tarnel
