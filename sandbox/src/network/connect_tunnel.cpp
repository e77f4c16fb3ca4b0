// CONNECT requests: the destination is decided and logged, the proxy connects to exactly the
// decided addresses, answers 200 and relays raw bytes until both sides are done.
#include <string>

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "network/http1_session.hpp"
#include "network/proxy_steps.hpp"
#include "network/tunnel.hpp"
#include "network/util.hpp"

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
  const auto parts = split_target(exchange.parser.get().target());
  if (!parts || !parts->authority) {
    co_return co_await answer(exchange, bad_request_response("Missing CONNECT authority"));
  }
  const auto authority = parse_authority(*parts->authority, 443);
  if (!authority) {
    co_return co_await answer(exchange, bad_request_response(authority.error().display()));
  }
  const auto& host = authority->host;
  const auto port = authority->port;

  const auto decided = co_await decide_connect(context, host, port);
  const auto& addresses = decided.addresses;
  const auto& decision = decided.decision;
  if (decision.denied) {
    co_return co_await answer(exchange, blocked_response(blocked_body(host, port, decision)));
  }

  // Only the addresses the decision saw: a second lookup could name another network.
  auto destination = co_await connect_to_any(addresses, port);
  if (!destination) {
    const auto text = destination.error().message();
    report_connect_failure(context.session_id, text);
    co_return co_await answer(exchange,
                              bad_gateway_response("Failed to connect to target: " + text));
  }
  exchange.destination.emplace(std::move(*destination));
  co_return AfterRequest::tunnel;
}

}  // namespace tarnel
