// The proxy's HTTP/2 connection handler fed arbitrary bytes after the connection preface, over an
// in-process socket pair in one io_context: no crash, no leak, no hang. Requests for host "a" are
// allowed, all others denied; the resolver finds no address, so every stream ends with an answer
// of the proxy's own and nothing leaves the process.
#include <sys/socket.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>

#include "proxy/context.hpp"
#include "proxy/http2/session.hpp"

namespace {

namespace asio = boost::asio;
using asio::ip::tcp;

constexpr std::string_view kPreface = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";

const tarnel::ProxyContext& context() {
  static const tarnel::ProxyContext instance = [] {
    const std::vector<std::string> deny;
    const std::vector<std::string> allow = {"a"};
    auto matcher = tarnel::NetworkPolicyMatcher::create(deny, allow, tarnel::DefaultAction::deny);
    if (!matcher) std::abort();
    return tarnel::ProxyContext{
        std::move(*matcher), tarnel::DecisionLog::open(std::nullopt, "fuzz"), "fuzz",
        [](std::string, std::uint16_t) -> asio::awaitable<std::vector<tarnel::IpAddress>> {
          co_return std::vector<tarnel::IpAddress>{};
        }};
  }();
  return instance;
}

asio::awaitable<void> serve(tcp::socket& server) {
  // As the connection's protocol detection leaves it: the preface read, nothing more.
  boost::beast::flat_buffer buffer;
  const auto room = buffer.prepare(kPreface.size());
  std::memcpy(room.data(), kPreface.data(), kPreface.size());
  buffer.commit(kPreface.size());
  co_await tarnel::serve_http2(server, buffer, context());
}

asio::awaitable<void> drain(tcp::socket& client) {
  // What the proxy answers is only read, never looked at: one buffer serves every input.
  static char sink[64 * 1024];
  for (;;) {
    boost::system::error_code ec;
    co_await client.async_read_some(asio::buffer(sink),
                                    asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  int fds[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM, 0, fds) != 0) std::abort();
  // One event loop for every input: it holds nothing of an input once run() has returned, and
  // building its reactor and services each time cost more than most sessions.
  static asio::io_context io;
  io.restart();
  // Stream sockets of another family serve as well: the handler only reads, writes and closes.
  tcp::socket server(io);
  tcp::socket client(io);
  server.assign(tcp::v4(), fds[0]);
  client.assign(tcp::v4(), fds[1]);

  asio::co_spawn(io, serve(server), asio::detached);
  asio::co_spawn(io, drain(client), asio::detached);
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        boost::system::error_code ec;
        co_await asio::async_write(client, asio::buffer(data, size),
                                   asio::redirect_error(asio::use_awaitable, ec));
      },
      asio::detached);
  // Run until nothing can make progress (every stream answered, or waiting for more input), then
  // end the input: everything must wind down from there.
  while (io.poll() > 0) {
  }
  boost::system::error_code ignored;
  client.shutdown(tcp::socket::shutdown_send, ignored);
  io.restart();
  io.run();
  return 0;
}
