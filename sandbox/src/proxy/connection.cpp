#include "proxy/connection.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>

#include "proxy/http1/session.hpp"
#include "proxy/http2/session.hpp"
#include "proxy/steps.hpp"
#include "proxy/tunnel.hpp"

namespace tarnel {

namespace asio = boost::asio;

namespace {

constexpr std::string_view kHttp2Preface = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";

}  // namespace

ConnectionProtocol detect_protocol(std::string_view first_bytes) {
  const auto n = std::min(first_bytes.size(), kHttp2Preface.size());
  if (first_bytes.substr(0, n) != kHttp2Preface.substr(0, n)) return ConnectionProtocol::http1;
  return n == kHttp2Preface.size() ? ConnectionProtocol::http2 : ConnectionProtocol::undecided;
}

asio::awaitable<void> serve_proxy_connection(tcp::socket client, ProxyContextPtr context) {
  boost::beast::flat_buffer buffer;
  // Read until the first bytes tell the protocol; they stay in the buffer for its session.
  // A client that never says enough to tell is let go at the request head deadline.
  using namespace asio::experimental::awaitable_operators;
  asio::steady_timer timer(client.get_executor(), context->deadlines.request_head);
  ConnectionProtocol protocol = ConnectionProtocol::undecided;
  while (protocol == ConnectionProtocol::undecided) {
    const auto read = co_await (
        client.async_read_some(buffer.prepare(1024), asio::as_tuple(asio::use_awaitable)) ||
        timer.async_wait(asio::as_tuple(asio::use_awaitable)));
    if (read.index() == 1) co_return;
    const auto [ec, n] = std::get<0>(read);
    buffer.commit(n);
    if (ec) co_return;  // gone before saying anything useful
    const auto data = buffer.cdata();
    protocol = detect_protocol({static_cast<const char*>(data.data()), data.size()});
  }
  if (protocol == ConnectionProtocol::http2) {
    co_await serve_http2(client, buffer, *context);
    co_return;
  }
  auto tunnel = co_await serve_http1(client, buffer, *context);
  if (!tunnel) co_return;
  const auto ec = co_await relay(client, tunnel->destination);
  if (ec && !tunnel->upgraded) report_tunnel_error(context->session_id, ec.message());
}

}  // namespace tarnel
