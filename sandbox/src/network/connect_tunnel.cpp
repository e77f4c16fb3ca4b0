// CONNECT requests: the destination goes through the one destination path; once connected, the
// proxy answers 200 and relays raw bytes until both sides are done.
#include <string>

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "network/destination.hpp"
#include "network/http1_session.hpp"
#include "network/proxy_steps.hpp"
#include "network/tunnel.hpp"

namespace tarnel {

namespace asio = boost::asio;
using boost::system::error_code;

asio::awaitable<void> open_tunnel(tcp::socket& client, boost::beast::flat_buffer& buffer,
                                  tcp::socket destination, const std::string& session_id) {
  static constexpr std::string_view kEstablished = "HTTP/1.1 200 OK\r\n\r\n";
  error_code ec;
  co_await asio::async_write(client, asio::buffer(kEstablished),
                             asio::redirect_error(asio::use_awaitable, ec));
  // Bytes the client sent right behind its CONNECT head belong to the tunnel.
  if (!ec && buffer.size() > 0) {
    co_await asio::async_write(destination, buffer.data(),
                               asio::redirect_error(asio::use_awaitable, ec));
  }
  buffer.consume(buffer.size());
  buffer.shrink_to_fit();  // an idle tunnel holds no buffer
  if (!ec) ec = co_await relay(client, destination);
  if (ec) report_tunnel_error(session_id, ec.message());
}

asio::awaitable<AfterRequest> handle_connect(Exchange& exchange) {
  const ProxyContext& context = exchange.context;
  const auto authority = connect_target(exchange.parser.get().target());
  if (!authority) co_return co_await answer(exchange, bad_request_response(authority.error()));

  const DestinationTarget target{Route::connect, {}, authority->host, authority->port};
  auto destination = co_await open_destination(context, target);
  if (!destination) {
    co_return co_await answer(exchange,
                              http_refusal(target, destination.error(), context.session_id));
  }
  exchange.destination.emplace(std::move(*destination));
  co_return AfterRequest::tunnel;
}

}  // namespace tarnel
