// The proxy connects only to the addresses its decision was taken on: a name that resolves to an
// allowed address first and to a denied one a moment later (DNS rebinding) still reaches only the
// first. The resolver is substituted; it answers differently from its second call on.
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/write.hpp>

#include "proxy/connection.hpp"

namespace tarnel {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;

const auto kFirst = asio::ip::make_address("127.0.0.2");
const auto kLater = asio::ip::make_address("127.0.0.3");

// A destination that counts its connections and answers every one with a small HTTP response.
struct Destination {
  Destination(asio::io_context& io, const IpAddress& address, std::uint16_t port)
      : acceptor(io, {address, port}) {}
  void serve() {
    acceptor.async_accept([this](boost::system::error_code ec, tcp::socket socket) {
      if (ec) return;
      ++accepted;
      auto shared = std::make_shared<tcp::socket>(std::move(socket));
      auto buffer = std::make_shared<asio::streambuf>();
      asio::async_read_until(*shared, *buffer, "\r\n\r\n", [shared, buffer](auto, auto) {
        static constexpr std::string_view kAnswer =
            "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\nok";
        asio::async_write(*shared, asio::buffer(kAnswer), [shared](auto, auto) {});
      });
      serve();
    });
  }
  tcp::acceptor acceptor;
  std::atomic<int> accepted{0};
};

class RebindingTest : public ::testing::Test {
 protected:
  void SetUp() override {
    first.serve();
    later.serve();
    // "rebind.test" is allowed by name; the later address is denied by the deny list.
    const std::vector<std::string> deny{"127.0.0.3"};
    const std::vector<std::string> allow{"rebind.test"};
    auto matcher = NetworkPolicyMatcher::create(deny, allow, DefaultAction::deny);
    ASSERT_TRUE(matcher);
    context = std::make_shared<const ProxyContext>(
        ProxyContext{std::move(*matcher), DecisionLog::open(std::nullopt, "rebinding"), "rebinding",
                     [this](std::string, std::uint16_t) -> asio::awaitable<std::vector<IpAddress>> {
                       const int call = ++lookups;
                       co_return std::vector<IpAddress>{call == 1 ? kFirst : kLater};
                     }});
    proxy.listen();
    accept_one();
    runner = std::thread([this] { io.run(); });
  }

  void TearDown() override {
    io.stop();
    runner.join();
  }

  void accept_one() {
    proxy.async_accept(asio::make_strand(io), [this](boost::system::error_code ec, tcp::socket s) {
      if (ec) return;
      const auto executor = s.get_executor();
      asio::co_spawn(executor, serve_proxy_connection(std::move(s), context), asio::detached);
      accept_one();
    });
  }

  // Sends one request through the proxy and returns everything it answers until it closes.
  std::string through_proxy(const std::string& request) {
    asio::io_context client_io;
    tcp::socket client(client_io);
    client.connect(proxy.local_endpoint());
    asio::write(client, asio::buffer(request));
    std::string answer;
    boost::system::error_code ec;
    asio::read(client, asio::dynamic_buffer(answer), ec);
    return answer;
  }

  asio::io_context io;
  Destination first{io, kFirst, 0};
  // Same port on the later address: a second lookup would reach it.
  Destination later{io, kLater, first.acceptor.local_endpoint().port()};
  tcp::acceptor proxy{io, {asio::ip::make_address("127.0.0.1"), 0}};
  std::atomic<int> lookups{0};
  ProxyContextPtr context;
  std::thread runner;
};

TEST_F(RebindingTest, PlainRequestGoesToTheDecidedAddress) {
  const auto port = std::to_string(first.acceptor.local_endpoint().port());
  const std::string request =
      "GET http://rebind.test:" + port + "/ HTTP/1.1\r\nConnection: close\r\n\r\n";
  const auto answer = through_proxy(request);
  EXPECT_TRUE(answer.starts_with("HTTP/1.1 200 OK\r\n")) << answer;
  EXPECT_TRUE(answer.ends_with("ok")) << answer;
  EXPECT_EQ(lookups.load(), 1);
  EXPECT_EQ(first.accepted.load(), 1);
  EXPECT_EQ(later.accepted.load(), 0);
}

TEST_F(RebindingTest, TunnelGoesToTheDecidedAddress) {
  const auto port = std::to_string(first.acceptor.local_endpoint().port());
  const auto answer =
      through_proxy("CONNECT rebind.test:" + port + " HTTP/1.1\r\n\r\nGET / HTTP/1.1\r\n\r\n");
  EXPECT_TRUE(answer.starts_with("HTTP/1.1 200 OK\r\n\r\nHTTP/1.1 200 OK\r\n")) << answer;
  EXPECT_EQ(lookups.load(), 1);
  EXPECT_EQ(first.accepted.load(), 1);
  EXPECT_EQ(later.accepted.load(), 0);
}

TEST(NoAddresses, AllowedNameWithoutAddressesFailsLikeAFailedLookup) {
  asio::io_context io;
  tcp::acceptor proxy{io, {asio::ip::make_address("127.0.0.1"), 0}};
  const std::vector<std::string> none;
  auto matcher = NetworkPolicyMatcher::create(none, none, DefaultAction::allow);
  ASSERT_TRUE(matcher);
  const auto context = std::make_shared<const ProxyContext>(
      ProxyContext{std::move(*matcher), DecisionLog::open(std::nullopt, "none"), "none",
                   [](std::string, std::uint16_t) -> asio::awaitable<std::vector<IpAddress>> {
                     co_return std::vector<IpAddress>{};
                   }});
  std::function<void()> accept = [&] {
    proxy.async_accept(asio::make_strand(io), [&](boost::system::error_code ec, tcp::socket s) {
      if (ec) return;
      const auto executor = s.get_executor();
      asio::co_spawn(executor, serve_proxy_connection(std::move(s), context), asio::detached);
      accept();
    });
  };
  accept();
  std::thread runner([&] { io.run(); });
  const auto ask = [&](const std::string& request) {
    asio::io_context client_io;
    tcp::socket client(client_io);
    client.connect(proxy.local_endpoint());
    asio::write(client, asio::buffer(request));
    client.shutdown(tcp::socket::shutdown_send);
    std::string answer;
    boost::system::error_code ec;
    asio::read(client, asio::dynamic_buffer(answer), ec);
    return answer;
  };
  const auto tunnel = ask("CONNECT nowhere.test:1 HTTP/1.1\r\n\r\n");
  EXPECT_TRUE(tunnel.starts_with("HTTP/1.1 502 Bad Gateway\r\n")) << tunnel;
  EXPECT_TRUE(
      tunnel.ends_with("\r\n\r\nFailed to connect to target: could not resolve to any address"))
      << tunnel;
  const auto plain = ask("GET http://nowhere.test/ HTTP/1.1\r\n\r\n");
  EXPECT_TRUE(plain.starts_with("HTTP/1.1 400 Bad Request\r\n")) << plain;
  EXPECT_TRUE(plain.ends_with("could not resolve to any address")) << plain;
  io.stop();
  runner.join();
}

}  // namespace
}  // namespace tarnel
