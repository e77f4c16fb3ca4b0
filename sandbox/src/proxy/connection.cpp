#include "proxy/connection.hpp"

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>

#include "proxy/http1/session.hpp"
#include "proxy/http2/session.hpp"
#include "proxy/io_now.hpp"
#include "proxy/steps.hpp"
#include "proxy/tunnel.hpp"
#include "proxy/watchdog.hpp"

namespace tarnel {

namespace asio = boost::asio;
using boost::system::error_code;

namespace {

constexpr std::string_view kHttp2Preface = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";

}  // namespace

ConnectionProtocol detect_protocol(std::string_view first_bytes) {
  const auto n = std::min(first_bytes.size(), kHttp2Preface.size());
  if (first_bytes.substr(0, n) != kHttp2Preface.substr(0, n)) return ConnectionProtocol::http1;
  return n == kHttp2Preface.size() ? ConnectionProtocol::http2 : ConnectionProtocol::undecided;
}

namespace {

// Reads until the first bytes tell the protocol; they stay in the buffer for its session. A
// client that never says enough to tell is let go at the request head deadline.
asio::awaitable<ConnectionProtocol> read_protocol(tcp::socket& client,
                                                  boost::beast::flat_buffer& buffer,
                                                  Watchdog& watchdog,
                                                  Deadlines::Duration deadline) {
  const BoundedWait wait(watchdog, client, deadline);
  for (;;) {
    error_code ec;
    // A client that has just connected has usually sent its first bytes already.
    const auto n = co_await read_now(client, buffer.prepare(1024), ec);
    buffer.commit(n);
    if (ec) co_return ConnectionProtocol::undecided;  // gone, or out of time
    const auto data = buffer.cdata();
    const auto protocol = detect_protocol({static_cast<const char*>(data.data()), data.size()});
    if (protocol != ConnectionProtocol::undecided) co_return protocol;
  }
}

}  // namespace

asio::awaitable<void> serve_proxy_connection(tcp::socket client, ProxyContextPtr context) {
  boost::beast::flat_buffer buffer;
  Watchdog watchdog(client.get_executor());
  const auto protocol =
      co_await read_protocol(client, buffer, watchdog, context->deadlines.request_head);
  if (protocol == ConnectionProtocol::undecided) co_return;
  if (protocol == ConnectionProtocol::http2) {
    co_await serve_http2(client, buffer, *context);
    co_return;
  }
  auto tunnel = co_await serve_http1(client, buffer, *context, watchdog);
  if (!tunnel) co_return;
  const auto ec = co_await relay(client, tunnel->destination);
  if (ec && !tunnel->upgraded) report_tunnel_error(context->session_id, ec.message());
}

}  // namespace tarnel
