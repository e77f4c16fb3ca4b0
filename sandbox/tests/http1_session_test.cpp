// The HTTP/1.1 session over an in-memory client stream that fails its n-th read or write, in front
// of a real origin on loopback: a refusal with a body to drop, a forwarded body, a granted and a
// denied CONNECT. Whatever operation fails, the session ends without looping, opens no tunnel it
// has not fully answered, and no request reaches the origin other than one the client sent.
#include <gtest/gtest.h>

#include <chrono>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/_experimental/test/stream.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>

#include "proxy/http1/session_impl.hpp"

namespace tarnel {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace test = boost::beast::test;
using boost::system::error_code;
using namespace std::chrono_literals;

constexpr std::string_view kOriginResponse = "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello";

// What the origin read: the target and body of each whole request.
struct Seen {
  std::string target;
  std::string body;
  bool operator==(const Seen&) const = default;
};

// Answers every whole request it reads with kOriginResponse.
asio::awaitable<void> serve_origin(tcp::socket socket, std::shared_ptr<std::vector<Seen>> seen) {
  beast::flat_buffer buffer;
  for (;;) {
    http::request<http::string_body> request;
    error_code ec;
    co_await http::async_read(socket, buffer, request,
                              asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return;
    seen->push_back({std::string(request.target()), request.body()});
    co_await asio::async_write(socket, asio::buffer(kOriginResponse),
                               asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return;
  }
}

asio::awaitable<void> run_origin(tcp::acceptor& listener, std::shared_ptr<std::vector<Seen>> seen) {
  for (;;) {
    error_code ec;
    auto socket = co_await listener.async_accept(asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return;
    asio::co_spawn(listener.get_executor(), serve_origin(std::move(socket), seen), asio::detached);
  }
}

struct Outcome {
  bool finished = false;
  bool tunnel = false;
  std::string written;     // what the session sent the client
  std::size_t operations;  // client reads and writes the session attempted
  std::vector<Seen> seen;  // what reached the origin
};

// Both names lead to the origin, so that a denied request let through would show there.
Outcome run_session(const std::string& input, std::size_t read_size,
                    std::size_t fail_at = std::numeric_limits<std::size_t>::max()) {
  asio::io_context io;
  tcp::acceptor listener(io, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
  const auto port = listener.local_endpoint().port();
  auto seen = std::make_shared<std::vector<Seen>>();
  asio::co_spawn(io, run_origin(listener, seen), asio::detached);

  const std::vector<std::string> deny{"denied.test"};
  auto matcher = NetworkPolicyMatcher::create(deny, {}, DefaultAction::allow);
  EXPECT_TRUE(matcher);
  const AddressResolver resolve = [](std::string,
                                     std::uint16_t) -> asio::awaitable<std::vector<IpAddress>> {
    co_return std::vector<IpAddress>{asio::ip::address_v4::loopback()};
  };
  const ProxyContext context{std::move(*matcher), DecisionLog::open(std::nullopt, "sbx-test"),
                             "sbx-test", resolve};

  test::fail_count failures(fail_at);
  test::stream server(io, failures);
  test::stream client(io);
  server.connect(client);
  server.read_size(read_size);
  std::string text = input;
  for (auto at = text.find("PORT"); at != std::string::npos; at = text.find("PORT")) {
    text.replace(at, 4, std::to_string(port));
  }
  server.append(text);
  server.close_remote();

  Outcome outcome;
  beast::flat_buffer buffer;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        Watchdog watchdog(io.get_executor());
        auto tunnel = co_await serve_http1(server, buffer, context, watchdog);
        if (tunnel) {
          // Playing the relay: what the session left unread goes on to the origin; wait for
          // the origin's answer to it.
          outcome.tunnel = true;
          std::string answer;
          error_code ec;
          co_await asio::async_write(tunnel->destination, asio::buffer(std::string(server.str())),
                                     asio::redirect_error(asio::use_awaitable, ec));
          co_await asio::async_read_until(tunnel->destination, asio::dynamic_buffer(answer),
                                          "hello", asio::redirect_error(asio::use_awaitable, ec));
        }
        outcome.finished = true;
        io.stop();
      },
      asio::detached);
  io.run_for(10s);
  outcome.written = std::string(client.str());
  outcome.operations = server.nread() + server.nwrite();
  outcome.seen = *seen;
  return outcome;
}

struct Case {
  const char* name;
  std::string input;
  std::vector<Seen> reaches;         // what the origin reads in a clean run
  std::vector<std::string> answers;  // the status lines the client gets, in order
  bool tunnel = false;
};

const std::vector<Case>& cases() {
  static const std::vector<Case> all = {
      {"a refusal drops the body, then the next request is served",
       "POST http://denied.test:PORT/denied HTTP/1.1\r\nHost: denied.test\r\n"
       "Content-Length: 9\r\n\r\nrefused!!"
       "GET http://origin.test:PORT/next HTTP/1.1\r\nHost: origin.test\r\n\r\n",
       {{"/next", ""}},
       {"HTTP/1.1 403", "HTTP/1.1 200"}},
      {"a chunked body is forwarded",
       "POST http://origin.test:PORT/up HTTP/1.1\r\nHost: origin.test\r\n"
       "Transfer-Encoding: chunked\r\nConnection: close\r\n\r\n"
       "4\r\nbody\r\n6\r\n-more-\r\n0\r\n\r\n",
       {{"/up", "body-more-"}},
       {"HTTP/1.1 200"}},
      {"a granted CONNECT passes on what came behind its head",
       "CONNECT origin.test:PORT HTTP/1.1\r\nHost: origin.test:PORT\r\n\r\n"
       "GET /early HTTP/1.1\r\nHost: origin.test\r\n\r\n",
       {{"/early", ""}},
       {"HTTP/1.1 200"},
       true},
      {"a denied CONNECT",
       "CONNECT denied.test:PORT HTTP/1.1\r\nHost: denied.test:PORT\r\n\r\n"
       "GET /denied HTTP/1.1\r\nHost: denied.test\r\n\r\n",
       {},
       {"HTTP/1.1 403", "HTTP/1.1 403"}},
  };
  return all;
}

// The status lines in what the client got.
std::vector<std::string> status_lines(const std::string& written) {
  std::vector<std::string> out;
  for (auto at = written.find("HTTP/1.1 "); at != std::string::npos;
       at = written.find("HTTP/1.1 ", at + 1)) {
    out.push_back(written.substr(at, 12));
  }
  return out;
}

TEST(Http1Session, ServesEachCaseHoweverTheBytesAreSplit) {
  for (const auto& c : cases()) {
    for (const std::size_t read_size : {1, 3, 4096}) {
      SCOPED_TRACE(std::string(c.name) + ", read size " + std::to_string(read_size));
      const auto r = run_session(c.input, read_size);
      ASSERT_TRUE(r.finished);
      EXPECT_EQ(r.tunnel, c.tunnel);
      EXPECT_EQ(r.seen, c.reaches);
      EXPECT_EQ(status_lines(r.written), c.answers) << r.written;
    }
  }
}

TEST(Http1Session, FailingAnyReadOrWriteEndsTheSessionSafely) {
  for (const auto& c : cases()) {
    const auto clean = run_session(c.input, 5);
    ASSERT_TRUE(clean.finished) << c.name;
    // fail_count(n) fails the n-th operation and every one after it.
    for (std::size_t fail_at = 1; fail_at <= clean.operations; ++fail_at) {
      SCOPED_TRACE(std::string(c.name) + ", failing operation " + std::to_string(fail_at));
      const auto r = run_session(c.input, 5, fail_at);
      ASSERT_TRUE(r.finished) << "the session did not end";
      // At most one more: the attempt to tell the client why its request ends.
      EXPECT_LE(r.operations, clean.operations + 1);
      // A tunnel is opened only once its 200 is out, and that is the last client operation.
      EXPECT_FALSE(r.tunnel);
      for (const auto& seen : r.seen) {
        EXPECT_NE(std::find(clean.seen.begin(), clean.seen.end(), seen), clean.seen.end())
            << "the origin read a request the client did not send: " << seen.target << " "
            << seen.body;
      }
    }
  }
}

}  // namespace
}  // namespace tarnel
