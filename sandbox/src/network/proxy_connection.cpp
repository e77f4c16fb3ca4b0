/*
 * Sniffs the first bytes of an accepted proxy client to choose between the HTTP/2 and HTTP/1.1
 * sessions. detect_protocol compares what has arrived with the HTTP/2 client preface, and
 * serve_proxy_connection keeps reading into one flat buffer until that comparison is decided. It
 * then hands the socket, the shared context and the buffer, with the bytes already read still in
 * it, to the chosen session.
 */
#include "network/proxy_connection.hpp"

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>

#include "network/http1_session.hpp"
#include "network/http2_session.hpp"

namespace tarnel {

namespace asio = boost::asio;

namespace {

constexpr std::string_view kHttp2Preface = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";

}  // namespace

ConnectionProtocol detect_protocol(std::string_view first_bytes) {
  const auto n = std::min(first_bytes.size(), kHttp2Preface.size());
  // Any mismatch within the overlap decides HTTP/1.1 at once; for example "GET / HTTP/1.1" already
  // differs at its first byte.
  if (first_bytes.substr(0, n) != kHttp2Preface.substr(0, n)) return ConnectionProtocol::http1;
  // A matching prefix shorter than the 24-byte preface stays undecided until more bytes arrive.
  return n == kHttp2Preface.size() ? ConnectionProtocol::http2 : ConnectionProtocol::undecided;
}

asio::awaitable<void> serve_proxy_connection(tcp::socket client, ProxyContextPtr context) {
  boost::beast::flat_buffer buffer;
  // Read until the first bytes tell the protocol; they stay in the buffer for its session.
  ConnectionProtocol protocol = ConnectionProtocol::undecided;
  while (protocol == ConnectionProtocol::undecided) {
    boost::system::error_code ec;
    const auto n = co_await client.async_read_some(buffer.prepare(1024),
                                                   asio::redirect_error(asio::use_awaitable, ec));
    buffer.commit(n);
    if (ec) co_return;  // gone before saying anything useful
    const auto data = buffer.cdata();
    protocol = detect_protocol({static_cast<const char*>(data.data()), data.size()});
  }
  if (protocol == ConnectionProtocol::http2) {
    co_await serve_http2(client, buffer, *context);
  } else {
    co_await serve_http1(client, buffer, *context);
  }
}

}  // namespace tarnel
