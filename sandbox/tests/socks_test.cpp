// The SOCKS5 server on loopback: byte-exact replies and error texts driven by raw sockets, the
// handshake over in-memory streams (split reads, injected failures), and real curl clients.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <iterator>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/beast/_experimental/test/stream.hpp>
#include <nlohmann/json.hpp>

#include "proxy/addresses.hpp"
#include "proxy/socks5/handshake.hpp"
#include "proxy/socks5/server.hpp"
#include "support/test_support.hpp"

namespace tarnel {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using boost::system::error_code;
using Bytes = std::vector<std::uint8_t>;
using namespace std::chrono_literals;

using testing::kWindows;

const auto kLoopback = asio::ip::make_address("127.0.0.1");

// The left operand is taken by value, so chained concatenations build fresh vectors and never
// change named constants such as kGreeting.
Bytes operator+(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// Copies the characters as raw bytes with no terminator; a name holding a NUL keeps it.
Bytes text(std::string_view s) {
  return Bytes(s.begin(), s.end());
}

// Network byte order, high byte first: 8080 is 0x1F90, giving {0x1F, 0x90}.
Bytes port_bytes(std::uint16_t port) {
  return {static_cast<std::uint8_t>(port >> 8), static_cast<std::uint8_t>(port & 0xFF)};
}

// Two lowercase digits and a space per byte, so failed comparisons print readable dumps: {0x05,
// 0xFF} gives "05 ff ". The four-char buffer holds "xx " plus the terminating NUL.
std::string hex(const Bytes& bytes) {
  std::string out;
  char digits[4];
  for (auto b : bytes) {
    std::snprintf(digits, sizeof digits, "%02x ", b);
    out += digits;
  }
  return out;
}

// Success maps to the empty string, so a single string equality checks both success and the exact
// error text.
std::string result_text(const tl::expected<void, SocksError>& result) {
  return result ? std::string() : result.error().display();
}

// Version 5, one method offered, method 00 (no authentication).
const Bytes kGreeting{0x05, 0x01, 0x00};
// The server's selection of method 00.
const Bytes kMethodAccepted{0x05, 0x00};
const Bytes kNoAddress{0x01, 0, 0, 0, 0, 0, 0};

Bytes connect_ipv4(std::uint16_t port) {
  return Bytes{0x05, 0x01, 0x00, 0x01, 127, 0, 0, 1} + port_bytes(port);
}

// Address type 3, a length byte counting bytes, not characters, then the name and port:
// "Ex\xC3\xA9" gets length 4.
Bytes domain_address(std::string_view name, std::uint16_t port) {
  return Bytes{0x03, static_cast<std::uint8_t>(name.size())} + text(name) + port_bytes(port);
}

// An io_context served by two threads, like the proxy's multi-threaded runtime.
class Runtime {
 public:
  // The work guard is a member built before this body runs, so run() on both threads keeps waiting
  // for work instead of returning at once on an idle context.
  Runtime() {
    for (int i = 0; i < 2; ++i) threads_.emplace_back([this] { ioc_.run(); });
  }
  ~Runtime() { stop(); }
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  asio::io_context& ioc() { return ioc_; }

  // Releasing the guard and stopping the context lets both run() calls return before the joins; a
  // second call finds no joinable threads, so the destructor may repeat it.
  void stop() {
    guard_.reset();
    ioc_.stop();
    for (auto& t : threads_) {
      if (t.joinable()) t.join();
    }
  }

  // Runs a task to completion on the context; a task that hangs aborts the test binary.
  template <class T>
  T run(asio::awaitable<T> task) {
    // A fresh strand keeps the task's handlers from running at once on the two threads; use_future
    // hands back its result, and get() rethrows any exception it ended with.
    return wait(asio::co_spawn(asio::make_strand(ioc_), std::move(task), asio::use_future));
  }

  template <class T>
  static T wait(std::future<T> future) {
    // A future cannot be cancelled, so a stuck task would hang the whole binary; aborting after 30
    // s makes the hang show as a failure.
    if (future.wait_for(30s) != std::future_status::ready) {
      std::fprintf(stderr, "test task did not finish within 30 s\n");
      std::abort();
    }
    return future.get();
  }

 private:
  asio::io_context ioc_;
  // Declared after ioc_ because it refers to it; the threads, declared last, start only once both
  // exist.
  asio::executor_work_guard<asio::io_context::executor_type> guard_ = asio::make_work_guard(ioc_);
  std::vector<std::thread> threads_;
};

// Answers from a fixed table of names; IP literals resolve to themselves, other names to nothing.
AddressResolver table_resolver(std::map<std::string, std::vector<std::string>> names) {
  // The port is ignored. A literal is added first, then any table entries, so a literal listed in
  // the table yields both; an unknown non-literal name yields an empty list, which the "allowed
  // name without addresses" case relies on.
  return [names = std::move(names)](std::string host,
                                    std::uint16_t) -> asio::awaitable<std::vector<IpAddress>> {
    std::vector<IpAddress> out;
    error_code ec;
    const auto literal = asio::ip::make_address(host, ec);
    if (!ec) out.push_back(literal);
    if (const auto it = names.find(host); it != names.end()) {
      for (const auto& a : it->second) out.push_back(asio::ip::make_address(a));
    }
    co_return out;
  };
}

// Builds a deny list, an allow list and default deny into one shared, immutable context; an
// invalid pattern aborts because no context could be returned. The same session id goes to the log
// and the context.
ProxyContextPtr make_context(const std::vector<std::string>& deny,
                             const std::vector<std::string>& allow, AddressResolver resolve,
                             std::optional<std::string> log_path = std::nullopt) {
  auto matcher = NetworkPolicyMatcher::create(deny, allow, DefaultAction::deny);
  if (!matcher) {
    ADD_FAILURE() << matcher.error().display();
    std::abort();
  }
  return std::make_shared<const ProxyContext>(ProxyContext{std::move(*matcher),
                                                           DecisionLog::open(log_path, "sbx-test"),
                                                           "sbx-test", std::move(resolve)});
}

// Port 0 lets the system pick a free port; callers read it back from local_endpoint().
tcp::acceptor make_listener(asio::io_context& ioc) {
  return tcp::acceptor(ioc, tcp::endpoint(kLoopback, 0));
}

// The listener is moved into the coroutine frame and lives only as long as it does; only one
// client is ever accepted.
asio::awaitable<tl::expected<void, SocksError>> accept_and_serve(tcp::acceptor listener,
                                                                 ProxyContextPtr context) {
  tcp::socket client = co_await listener.async_accept(asio::use_awaitable);
  co_return co_await serve_socks_client(client, std::move(context));
}

// Serves exactly one client with serve_socks_client; the future holds its result.
struct OneClientServer {
  std::uint16_t port;
  std::future<tl::expected<void, SocksError>> result;
};

// The port is read before the listener is moved away. The listener already listens, so a client
// may connect before the accept runs; its connection waits in the backlog.
OneClientServer serve_one(asio::io_context& ioc, ProxyContextPtr context) {
  auto listener = make_listener(ioc);
  const auto port = listener.local_endpoint().port();
  auto result =
      asio::co_spawn(asio::make_strand(ioc),
                     accept_and_serve(std::move(listener), std::move(context)), asio::use_future);
  return {port, std::move(result)};
}

// Reads until the peer ends the stream. A peer that closes with unread input resets instead of
// ending cleanly; what arrived before the reset still counts.
asio::awaitable<Bytes> read_to_end(tcp::socket& socket) {
  Bytes received;
  error_code ec;
  // End of stream or a reset both just end the read; dynamic_buffer keeps whatever arrived before
  // it.
  co_await asio::async_read(socket, asio::dynamic_buffer(received),
                            asio::redirect_error(asio::use_awaitable, ec));
  co_return received;
}

// Connects, sends `request` in one write, ends its sending side and returns all it receives.
asio::awaitable<Bytes> exchange(std::uint16_t port, Bytes request) {
  // Uses the coroutine's own executor, the strand Runtime::run created.
  tcp::socket socket(co_await asio::this_coro::executor);
  co_await socket.async_connect({kLoopback, port}, asio::use_awaitable);
  co_await asio::async_write(socket, asio::buffer(request), asio::use_awaitable);
  error_code ignored;  // the server may have closed already
  // The half-close lets the server see end of stream right after the request, which turns
  // truncated requests into "early eof" rather than a wait.
  socket.shutdown(tcp::socket::shutdown_send, ignored);
  co_return co_await read_to_end(socket);
}

std::uint16_t closed_port(asio::io_context& ioc) {
  auto listener = make_listener(ioc);
  // Connecting to this port afterwards is expected to be refused, as the "allowed address refuses"
  // case checks.
  return listener.local_endpoint().port();  // closed again when the listener goes
}

class SocksServerTest : public ::testing::Test {
 protected:
  ~SocksServerTest() override { runtime_.stop(); }
  Runtime runtime_;
};

// Replies are VER, REP, reserved, address type, address, port. 0x1F90 is port 8080; IPv6 uses type
// 4 and 16 address bytes; 443 is 0x01BB.
TEST(SocksWire, ReplyBytes) {
  EXPECT_EQ(encode_reply(socks::Reply::general_failure, unspecified_address_part()),
            (Bytes{0x05, 0x01, 0x00, 0x01, 0, 0, 0, 0, 0, 0}));
  EXPECT_EQ(encode_reply(socks::Reply::succeeded,
                         endpoint_address_part({asio::ip::make_address("192.0.2.7"), 0x1F90})),
            (Bytes{0x05, 0x00, 0x00, 0x01, 192, 0, 2, 7, 0x1F, 0x90}));
  EXPECT_EQ(endpoint_address_part({asio::ip::make_address("::1"), 443}),
            (Bytes{0x04, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0x01, 0xBB}));
}

TEST_F(SocksServerTest, RepliesAndErrorsByteForByte) {
  const auto refused = closed_port(runtime_.ioc());
  // Address type 4 with 2001:db8::1 and port 80, inside the denied 2001:db8::/32; the error text
  // joins address and port with a colon and no brackets.
  const Bytes ipv6_doc{0x04, 0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 80};
  const Bytes bind_request_address{0x01, 192, 0, 2, 1, 0x00, 0x50};
  // sent is all the client writes before half-closing; replies is the exact byte sequence it must
  // receive; error is the server's result text, empty for success.
  struct Case {
    std::string name;
    Bytes sent;
    Bytes replies;
    std::string error;
  };
  // Failures in the greeting get no reply except 05 FF for no acceptable method; after method 00,
  // a malformed or truncated request gets REP 01 with kNoAddress; BIND and UDP ASSOCIATE get REP
  // 07 echoing the request's address; policy denials get REP 02 echoing it; an unresolvable name
  // gets REP 04 and a refused connection REP 05. Method 00 is chosen even when offered last.
  const std::vector<Case> cases = {
      {"greeting of version 4",
       {0x04, 0x01, 0x00},
       {},
       "SOCKS protocol error: unsupported SOCKS version: 4"},
      {"no methods", {0x05, 0x00}, {}, "SOCKS protocol error: no authentication methods"},
      {"no acceptable method",
       {0x05, 0x02, 0x02, 0x01},
       {0x05, 0xFF},
       "SOCKS protocol error: no acceptable authentication method"},
      {"method list offers 00 last", Bytes{0x05, 0x03, 0x02, 0x01, 0x00} + Bytes{0x05, 0x02},
       kMethodAccepted + Bytes{0x05, 0x01, 0x00} + kNoAddress, "SOCKS IO error: early eof"},
      {"only the version byte", {0x05}, {}, "SOCKS IO error: early eof"},
      {"method list cut short", {0x05, 0x03, 0x00}, {}, "SOCKS IO error: early eof"},
      {"unknown address type", kGreeting + Bytes{0x05, 0x01, 0x00, 0x05, 1, 2, 3, 4, 0, 80},
       kMethodAccepted + Bytes{0x05, 0x01, 0x00} + kNoAddress,
       "SOCKS protocol error: unsupported address type: 5"},
      {"request of version 4", kGreeting + Bytes{0x04, 0x01, 0x00, 0x01, 127, 0, 0, 1, 0, 80},
       kMethodAccepted + Bytes{0x05, 0x01, 0x00} + kNoAddress,
       "SOCKS protocol error: unsupported SOCKS version in request: 4"},
      {"BIND", kGreeting + Bytes{0x05, 0x02, 0x00} + bind_request_address,
       kMethodAccepted + Bytes{0x05, 0x07, 0x00} + bind_request_address,
       "SOCKS protocol error: unsupported command: 2"},
      {"UDP ASSOCIATE of a name", kGreeting + Bytes{0x05, 0x03, 0x00} + domain_address("a.b", 53),
       kMethodAccepted + Bytes{0x05, 0x07, 0x00} + domain_address("a.b", 53),
       "SOCKS protocol error: unsupported command: 3"},
      {"name not UTF-8", kGreeting + Bytes{0x05, 0x01, 0x00, 0x03, 0x02, 0xC3, 0x28, 0, 80},
       kMethodAccepted + Bytes{0x05, 0x01, 0x00} + kNoAddress,
       "SOCKS protocol error: invalid domain encoding"},
      {"name cut short", kGreeting + Bytes{0x05, 0x01, 0x00, 0x03, 0x0A, 'a', 'b'},
       kMethodAccepted + Bytes{0x05, 0x01, 0x00} + kNoAddress, "SOCKS IO error: early eof"},
      {"port cut short", kGreeting + Bytes{0x05, 0x01, 0x00, 0x01, 127, 0, 0, 1, 0},
       kMethodAccepted + Bytes{0x05, 0x01, 0x00} + kNoAddress, "SOCKS IO error: early eof"},
      {"denied name", kGreeting + Bytes{0x05, 0x01, 0x00} + domain_address("example.com", 443),
       kMethodAccepted + Bytes{0x05, 0x02, 0x00} + domain_address("example.com", 443),
       "SOCKS policy denied: example.com:443 denied by policy"},
      {"denied name keeps its case",
       kGreeting + Bytes{0x05, 0x01, 0x00} + domain_address("Ex\xC3\xA9", 1),
       kMethodAccepted + Bytes{0x05, 0x02, 0x00} + domain_address("Ex\xC3\xA9", 1),
       "SOCKS policy denied: Ex\xC3\xA9:1 denied by policy"},
      {"empty name", kGreeting + Bytes{0x05, 0x01, 0x00} + domain_address("", 80),
       kMethodAccepted + Bytes{0x05, 0x02, 0x00} + domain_address("", 80),
       "SOCKS policy denied: :80 denied by policy"},
      {"denied IPv6", kGreeting + Bytes{0x05, 0x01, 0x00} + ipv6_doc,
       kMethodAccepted + Bytes{0x05, 0x02, 0x00} + ipv6_doc,
       "SOCKS policy denied: 2001:db8::1:80 denied by policy"},
      {"allowed name without addresses",
       kGreeting + Bytes{0x05, 0x01, 0x00} + domain_address("nowhere.test", 80),
       kMethodAccepted + Bytes{0x05, 0x04, 0x00} + domain_address("nowhere.test", 80),
       "SOCKS IO error: failed to connect to nowhere.test:80: could not resolve to any address"},
      {"allowed address refuses", kGreeting + connect_ipv4(refused),
       kMethodAccepted + Bytes{0x05, 0x05, 0x00, 0x01, 127, 0, 0, 1} + port_bytes(refused),
       "SOCKS IO error: failed to connect to 127.0.0.1:" + std::to_string(refused) + ": " +
           asio::error::make_error_code(asio::error::connection_refused).message()},
  };
  // The allow list lets the refused port reach a connect attempt and lets nowhere.test pass
  // policy, and the empty table makes it resolve to nothing.
  const auto context = make_context({"example.com", "2001:db8::/32"},
                                    {"127.0.0.1/32", "nowhere.test"}, table_resolver({}));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh one-client server per case, so each result belongs to exactly one exchange.
    auto server = serve_one(runtime_.ioc(), context);
    const Bytes received = runtime_.run(exchange(server.port, c.sent));
    EXPECT_EQ(hex(received), hex(c.replies));
    // Waiting on the server's future after the client finishes checks the error the server itself
    // ended with.
    EXPECT_EQ(result_text(Runtime::wait(std::move(server.result))), c.error);
  }
}

// An origin that accepts one connection, echoes what it reads until `until` bytes have come,
// answers `farewell`, ends its sending side and waits for the client's end of stream.
struct EchoOrigin {
  std::uint16_t port;
  // The peer is the proxy's outgoing socket, whose port the CONNECT reply must report.
  std::future<tcp::endpoint> peer;  // the address the connection came from
};

asio::awaitable<tcp::endpoint> run_echo_origin(tcp::acceptor listener, std::size_t until,
                                               std::string farewell) {
  tcp::socket socket = co_await listener.async_accept(asio::use_awaitable);
  const auto peer = socket.remote_endpoint();
  std::string data(until, '\0');
  // async_read fills the whole buffer, so exactly `until` bytes are awaited; a failure throws and
  // reaches the caller through the future.
  co_await asio::async_read(socket, asio::buffer(data), asio::use_awaitable);
  co_await asio::async_write(socket, asio::buffer(data + farewell), asio::use_awaitable);
  socket.shutdown(tcp::socket::shutdown_send);
  const Bytes rest = co_await read_to_end(socket);
  // Nothing may follow the echoed bytes: the proxy must forward only what the client sent.
  EXPECT_TRUE(rest.empty());
  co_return peer;
}

EchoOrigin start_echo_origin(asio::io_context& ioc, std::size_t until, std::string farewell,
                             const asio::ip::address& address = kLoopback) {
  // The port is taken before the listener moves into the coroutine.
  tcp::acceptor listener(ioc, tcp::endpoint(address, 0));
  const auto port = listener.local_endpoint().port();
  return {port, asio::co_spawn(asio::make_strand(ioc),
                               run_echo_origin(std::move(listener), until, std::move(farewell)),
                               asio::use_future)};
}

TEST_F(SocksServerTest, TunnelCarriesPipelinedBytesAndHalfClose) {
  // Expects the four bytes "ping" and answers with them plus "|bye".
  auto origin = start_echo_origin(runtime_.ioc(), 4, "|bye");
  const auto context = make_context({}, {"127.0.0.1/32"}, table_resolver({}));
  auto server = serve_one(runtime_.ioc(), context);

  // Greeting, request and the first payload bytes in a single write.
  const Bytes received =
      runtime_.run([](std::uint16_t proxy, std::uint16_t target) -> asio::awaitable<Bytes> {
        tcp::socket socket(co_await asio::this_coro::executor);
        co_await socket.async_connect({kLoopback, proxy}, asio::use_awaitable);
        // The payload follows the request in the same write, so the server must carry bytes read
        // past the request into the tunnel.
        const Bytes first = kGreeting + connect_ipv4(target) + text("ping");
        co_await asio::async_write(socket, asio::buffer(first), asio::use_awaitable);
        // 2 bytes of method selection plus a 10-byte IPv4 CONNECT reply.
        Bytes replies(12);
        co_await asio::async_read(socket, asio::buffer(replies), asio::use_awaitable);
        // The origin ended its side: everything it sent arrives, then end of stream, while our own
        // sending side is still open.
        const Bytes echoed = co_await read_to_end(socket);
        // Closing our side only now lets the origin's final read see end of stream and lets the
        // server finish cleanly.
        socket.shutdown(tcp::socket::shutdown_send);
        co_return replies + echoed;
      }(server.port, origin.port));

  const auto peer = Runtime::wait(std::move(origin.peer));
  // 12 reply bytes plus "ping|bye", 8 bytes.
  ASSERT_EQ(received.size(), 12u + 8u);
  // REP 00 carries the local address of the proxy's connection to the origin.
  EXPECT_EQ(
      hex(Bytes(received.begin(), received.begin() + 12)),
      hex(kMethodAccepted + Bytes{0x05, 0x00, 0x00, 0x01, 127, 0, 0, 1} + port_bytes(peer.port())));
  EXPECT_EQ(std::string(received.begin() + 12, received.end()), "ping|bye");
  EXPECT_EQ(result_text(Runtime::wait(std::move(server.result))), "");
}

TEST_F(SocksServerTest, ConnectsOnlyToTheAddressesDecidedOn) {
  // A name that first resolves to an allowed address and then to a denied one (DNS rebinding):
  // the connection must go where the decision looked, and only one lookup may happen.
  auto calls = std::make_shared<std::atomic<int>>(0);
  AddressResolver rebinding = [calls](std::string,
                                      std::uint16_t) -> asio::awaitable<std::vector<IpAddress>> {
    const int call = ++*calls;
    co_return std::vector<IpAddress>{asio::ip::make_address(call == 1 ? "127.0.0.1" : "127.0.0.3")};
  };
  auto origin = start_echo_origin(runtime_.ioc(), 2, "");
  const auto context = make_context({"127.0.0.3/32"}, {"127.0.0.1/32"}, rebinding);
  auto server = serve_one(runtime_.ioc(), context);

  const Bytes received = runtime_.run(
      exchange(server.port, kGreeting + Bytes{0x05, 0x01, 0x00} +
                                domain_address("rebind.test", origin.port) + text("hi")));
  ASSERT_GE(received.size(), 4u);
  // Index 3 is the CONNECT reply's REP byte, after the two-byte method selection and the VER byte;
  // 0x00 means succeeded.
  EXPECT_EQ(received[3], 0x00) << hex(received);
  // The origin echoes two bytes and adds nothing, so the stream must end with "hi".
  EXPECT_EQ(std::string(received.end() - 2, received.end()), "hi");
  Runtime::wait(std::move(origin.peer));
  EXPECT_EQ(result_text(Runtime::wait(std::move(server.result))), "");
  // Exactly one lookup: a second would have come back with the denied address.
  EXPECT_EQ(calls->load(), 1);
}

TEST_F(SocksServerTest, NameWithNulByteReachesNothing) {
  // getaddrinfo and inet_pton stop at a NUL: "127.0.0.1\0.wild.test" must not be allowed by the
  // wildcard and then connect to 127.0.0.1.
  auto origin = start_echo_origin(runtime_.ioc(), 1, "");
  // Uses the real resolver, not a table, so the NUL reaches actual name lookup.
  const auto context = make_context({}, {"*.wild.test"}, resolve_addresses);
  auto server = serve_one(runtime_.ioc(), context);
  // The explicit length keeps the embedded NUL: 9 address characters, the NUL and ".wild.test"
  // make 20 bytes.
  const std::string name("127.0.0.1\0.wild.test", 20);
  const Bytes received = runtime_.run(exchange(
      server.port, kGreeting + Bytes{0x05, 0x01, 0x00} + domain_address(name, origin.port)));
  ASSERT_GE(received.size(), 4u);
  // Any REP other than succeeded passes; the test only requires that nothing was reached.
  EXPECT_NE(received[3], 0x00) << hex(received);
  EXPECT_FALSE(Runtime::wait(std::move(server.result)));
  // The origin's future still pending shows it never accepted a connection.
  EXPECT_EQ(origin.peer.wait_for(0s), std::future_status::timeout);
}

TEST_F(SocksServerTest, DecisionIsLoggedBeforeTheReply) {
  // A steady-clock count in the name keeps runs from sharing a directory.
  const auto dir = std::filesystem::temp_directory_path() /
                   ("tarnel-socks-" +
                    std::to_string(std::chrono::steady_clock::now().time_since_epoch().count()));
  std::filesystem::create_directories(dir);
  const auto log = (dir / "decisions.jsonl").string();
  auto context =
      make_context({"example.com"}, {}, table_resolver({{"example.com", {"192.0.2.9"}}}), log);
  auto server = serve_one(runtime_.ioc(), context);
  const Bytes received = runtime_.run(exchange(
      server.port, kGreeting + Bytes{0x05, 0x01, 0x00} + domain_address("example.com", 443)));
  // Method selection 2, VER/REP/reserved 3, and the echoed name part 15: type 1, length 1,
  // "example.com" 11, port 2.
  ASSERT_EQ(received.size(), 2u + 3u + 15u);
  // REP 02, not allowed by the rule set.
  EXPECT_EQ(received[3], 0x02);

  // The reply is out, so the record must be there already.
  std::ifstream in(log);
  std::string line;
  std::vector<nlohmann::json> records;
  while (std::getline(in, line)) records.push_back(nlohmann::json::parse(line));
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].value("protocol", ""), "socks5");
  EXPECT_EQ(records[0].value("decision", ""), "deny");
  EXPECT_EQ(records[0].value("reason", ""), "deny_list");
  EXPECT_EQ(records[0].value("port", 0), 443);
  EXPECT_EQ(records[0].value("url_hash", ""), sha256_hex("socks5://example.com:443"));
  // The server must have finished before the log's context is released.
  Runtime::wait(std::move(server.result));
  in.close();
  context.reset();  // the log keeps its file open, which Windows will not delete
  std::filesystem::remove_all(dir);
}

// Every failure is one standard error line, and the server goes on accepting.
TEST_F(SocksServerTest, AcceptLoopReportsClientErrorsAndGoesOn) {
  auto listener = make_listener(runtime_.ioc());
  const auto port = listener.local_endpoint().port();
  auto origin = start_echo_origin(runtime_.ioc(), 2, "");
  // Unlike serve_one, this server keeps accepting, so three clients can use the same port one
  // after another.
  start_socks_server(std::move(listener),
                     make_context({"example.com"}, {"127.0.0.1/32"}, table_resolver({})));

  ::testing::internal::CaptureStderr();
  // Offers only method 02, so the server answers 05 FF.
  const Bytes refused = runtime_.run(exchange(port, {0x05, 0x01, 0x02}));
  const Bytes denied = runtime_.run(
      exchange(port, kGreeting + Bytes{0x05, 0x01, 0x00} + domain_address("example.com", 443)));
  const Bytes served =
      runtime_.run(exchange(port, kGreeting + connect_ipv4(origin.port) + text("ok")));
  Runtime::wait(std::move(origin.peer));
  const std::string lines = ::testing::internal::GetCapturedStderr();

  EXPECT_EQ(hex(refused), hex({0x05, 0xFF}));
  // Same 20-byte REP 02 reply as in DecisionIsLoggedBeforeTheReply.
  EXPECT_EQ(denied.size(), 2u + 3u + 15u);
  EXPECT_EQ(std::string(served.end() - 2, served.end()), "ok");
  // Exactly two lines: the served exchange adds none.
  EXPECT_EQ(
      lines,
      "sandbox: SOCKS5 client error: SOCKS protocol error: no acceptable authentication method\n"
      "sandbox: SOCKS5 client error: SOCKS policy denied: example.com:443 denied by policy\n");
}

// --- the handshake over in-memory streams ------------------------------------------------------

namespace test = boost::beast::test;

// Everything one handshake-and-decide run over a test stream leaves behind.
struct InMemoryResult {
  tl::expected<Destination, SocksError> outcome;
  std::string written;     // what the server sent
  std::string early;       // what it read behind the request, for the destination
  std::string unread;      // what it left in its input
  std::size_t operations;  // reads and writes the server attempted
};

asio::awaitable<tl::expected<Destination, SocksError>> handshake_and_decide(test::stream& stream,
                                                                            ProxyContextPtr context,
                                                                            std::string& early) {
  // A handshake failure skips decide and returns its error unchanged.
  auto request = co_await socks::handshake(stream);
  if (!request) co_return tl::unexpected(request.error());
  // The early bytes are copied out before decide so the test can see them whatever decide returns.
  early.assign(request->early_data.begin(), request->early_data.end());
  co_return co_await socks::decide(stream, *context, *request);
}

// Feeds `input` to the handshake, `read_size` bytes per read at most, failing operation `fail_at`.
InMemoryResult run_in_memory(const Bytes& input, ProxyContextPtr context, std::size_t read_size,
                             std::size_t fail_at = std::numeric_limits<std::size_t>::max()) {
  // A private io_context run on this thread, so the coroutine finishes before run() returns. The
  // whole input is queued up front and the remote end closed, so a read past it sees end of
  // stream; read_size caps each read, and the largest fail_at never comes in practice.
  asio::io_context ioc;
  test::fail_count failures(fail_at);
  test::stream server(ioc, failures);
  test::stream client(ioc);
  server.connect(client);
  server.read_size(read_size);
  server.append({reinterpret_cast<const char*>(input.data()), input.size()});
  server.close_remote();
  std::string early;
  auto future = asio::co_spawn(ioc, handshake_and_decide(server, context, early), asio::use_future);
  ioc.run();
  // client.str() is what the server wrote; server.str() is input it left unread.
  return {future.get(), std::string(client.str()), early, std::string(server.str()),
          server.nread() + server.nwrite()};
}

// However the client splits its messages, and whatever it sends behind its request without
// waiting: the bytes behind the request are either returned with it or left unread, in order.
TEST(SocksHandshake, TakesItsMessagesHoweverSplitAndKeepsWhatFollows) {
  const auto context = make_context({}, {"127.0.0.1/32", "allowed.test"},
                                    table_resolver({{"allowed.test", {"127.0.0.1"}}}));
  const Bytes requests[] = {
      connect_ipv4(8080),
      Bytes{0x05, 0x01, 0x00} + domain_address("allowed.test", 8080),
  };
  for (const auto& request : requests) {
    for (const std::size_t read_size : {1, 2, 3, 7, 4096}) {
      SCOPED_TRACE(hex(request) + "read size " + std::to_string(read_size));
      const auto r =
          run_in_memory(Bytes{0x05, 0x02, 0x01, 0x00} + request + text("tail"), context, read_size);
      ASSERT_TRUE(r.outcome) << r.outcome.error().display();
      EXPECT_EQ(r.outcome->addresses, std::vector<IpAddress>{kLoopback});
      // An allowed destination gets only the method selection here; decide writes no CONNECT reply
      // on success.
      EXPECT_EQ(hex(text(r.written)), hex(kMethodAccepted));
      // However reads split, "tail" comes back whole and in order, partly as early data and partly
      // unread.
      EXPECT_EQ(r.early + r.unread, "tail");
    }
  }
}

TEST(SocksHandshake, FailingAnyReadOrWriteEndsWithThatError) {
  const auto context = make_context({"denied.test"}, {}, table_resolver({}));
  // The request is 3 header bytes plus a 15-byte name part: 18 bytes.
  const Bytes input = kGreeting + Bytes{0x05, 0x01, 0x00} + domain_address("denied.test", 443);
  // Every run with an injected failure must end with this message.
  const std::string failure = make_error_code(test::error::test_failure).message();
  // A run without injected failures sets the number of operations the loop below tries to fail.
  const auto clean = run_in_memory(input, context, 1);
  ASSERT_FALSE(clean.outcome);
  ASSERT_EQ(clean.outcome.error().kind, SocksError::Kind::PolicyDenied);
  // One read per byte: 3 + 18 reads, the method selection and the REP 02 writes.
  EXPECT_EQ(clean.operations, 3u + 18u + 2u);
  // fail_count(n) fails the n-th operation, counted from 1.
  for (std::size_t fail_at = 1; fail_at <= clean.operations; ++fail_at) {
    SCOPED_TRACE("failing operation " + std::to_string(fail_at));
    const auto r = run_in_memory(input, context, 1, fail_at);
    ASSERT_FALSE(r.outcome) << "a denied destination was allowed";
    EXPECT_EQ(r.outcome.error().display(), "SOCKS IO error: " + failure);
    // A failed operation ends the handshake, so it never tries more operations than the clean run.
    EXPECT_LE(r.operations, clean.operations);
  }
}

// --- real clients ------------------------------------------------------------------------------

// An HTTP origin that answers every connection with one fixed response.
asio::awaitable<void> run_http_origin(tcp::acceptor listener,
                                      std::shared_ptr<std::atomic<int>> hits) {
  for (;;) {
    tcp::socket socket = co_await listener.async_accept(asio::use_awaitable);
    // Each accepted connection counts as one hit, which shows whether a request reached the
    // origin.
    ++*hits;
    std::string head;
    error_code ec;
    co_await asio::async_read_until(socket, asio::dynamic_buffer(head), "\r\n\r\n",
                                    asio::redirect_error(asio::use_awaitable, ec));
    const std::string response =
        "HTTP/1.1 200 OK\r\nContent-Length: 11\r\nConnection: close\r\n\r\nhello socks";
    co_await asio::async_write(socket, asio::buffer(response),
                               asio::redirect_error(asio::use_awaitable, ec));
  }
}

struct CurlResult {
  int status;
  std::string output;
};

// Runs curl with its output in a file; only success or failure of its exit status is used.
CurlResult run_curl(const std::string& arguments) {
  const auto output_file =
      std::filesystem::temp_directory_path() /
      ("tarnel-socks-curl-" +
       std::to_string(std::chrono::steady_clock::now().time_since_epoch().count()));
  // Output and errors both go to one file; --max-time 20 keeps each run under Runtime's 30 s
  // limit.
  const std::string command = "curl --silent --show-error --max-time 20 --noproxy '' " + arguments +
                              " > " + output_file.string() + " 2>&1";
  // The raw value from std::system is kept and only compared with zero.
  const int status = std::system(command.c_str());
  std::ifstream in(output_file, std::ios::binary);
  std::string output((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  in.close();
  std::filesystem::remove(output_file);
  return {status, output};
}

TEST_F(SocksServerTest, CurlThroughTheServer) {
  if (kWindows) GTEST_SKIP() << "curl runs on the Linux side; the Wine run is covered end to end";
  // Accepts any number of connections, one per allowed curl run.
  tcp::acceptor origin_listener(runtime_.ioc(), tcp::endpoint(kLoopback, 0));
  const auto origin = std::to_string(origin_listener.local_endpoint().port());
  auto hits = std::make_shared<std::atomic<int>>(0);
  asio::co_spawn(runtime_.ioc(), run_http_origin(std::move(origin_listener), hits), asio::detached);

  auto listener = make_listener(runtime_.ioc());
  const auto proxy = "127.0.0.1:" + std::to_string(listener.local_endpoint().port());
  start_socks_server(std::move(listener),
                     make_context({"denied.test", "127.0.0.2/32"}, {"allowed.test", "127.0.0.1/32"},
                                  table_resolver({{"allowed.test", {"127.0.0.1"}},
                                                  {"denied.test", {"127.0.0.1"}}})));

  struct Case {
    const char* name;
    std::string arguments;
    bool allowed;
  };
  // --socks5-hostname sends the name to the proxy; --socks5 makes curl send an address.
  const Case cases[] = {
      {"name sent to the proxy, allowed",
       "--socks5-hostname " + proxy + " http://allowed.test:" + origin + "/", true},
      {"name sent to the proxy, denied",
       "--socks5-hostname " + proxy + " http://denied.test:" + origin + "/", false},
      {"address sent to the proxy, allowed",
       "--socks5 " + proxy + " http://127.0.0.1:" + origin + "/", true},
      {"address sent to the proxy, denied",
       "--socks5 " + proxy + " http://127.0.0.2:" + origin + "/", false},
  };
  testing::TempFolder folder;
  testing::CapturedStandardError error(folder.path() / "stderr.txt");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // An allowed run must add exactly one origin connection, a denied one none.
    const int before = hits->load();
    const auto result = run_curl(c.arguments);
    if (c.allowed) {
      EXPECT_EQ(result.status, 0) << result.output;
      EXPECT_EQ(result.output, "hello socks");
      EXPECT_EQ(hits->load(), before + 1);
    } else {
      EXPECT_NE(result.status, 0) << result.output;
      EXPECT_EQ(result.output.find("hello socks"), std::string::npos);
      EXPECT_EQ(hits->load(), before);
    }
  }
  // curl leaves as soon as it has read a refusal, which may be before the server has written
  // its line.
  const std::string denied_name =
      "SOCKS policy denied: denied.test:" + origin + " denied by policy\n";
  const std::string denied_address =
      "SOCKS policy denied: 127.0.0.2:" + origin + " denied by policy\n";
  // The waits only give the server time; the checks below decide pass or fail.
  error.wait_for(denied_name, 10s);
  error.wait_for(denied_address, 10s);
  const std::string lines = error.text();
  EXPECT_NE(lines.find(denied_name), std::string::npos) << lines;
  EXPECT_NE(lines.find(denied_address), std::string::npos) << lines;
}

}  // namespace
}  // namespace tarnel
