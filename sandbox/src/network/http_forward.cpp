// Plain (non-CONNECT) requests: the destination is decided and logged on the one destination path,
// then the request is refused or sent over a fresh connection to exactly the decided addresses,
// and the destination's response is passed back unchanged. Both bodies are streamed through one
// fixed buffer.
#include <memory>
#include <optional>
#include <variant>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/serializer.hpp>
#include <boost/beast/http/write.hpp>

#include "network/destination.hpp"
#include "network/http1_session.hpp"
#include "network/proxy_steps.hpp"
#include "network/request_framing.hpp"
#include "network/tunnel.hpp"

namespace tarnel {

namespace asio = boost::asio;
namespace beast = boost::beast;
using boost::system::error_code;

namespace {

constexpr std::size_t kChunk = 64 * 1024;
constexpr std::uint32_t kResponseHeaderLimit = 64 * 1024;

using ResponseParser = http::response_parser<http::buffer_body>;

bool expects_continue(const RequestHead& head) {
  const auto expect = head.find(http::field::expect);
  return expect != head.end() && beast::iequals(expect->value(), "100-continue");
}

// The connection to the destination and the response being read from it.
struct Upstream {
  tcp::socket socket;
  beast::flat_buffer buffer;
  std::optional<ResponseParser> parser;
  bool head_request = false;
  Deadlines::Duration head_deadline{};

  // Fails with asio::error::timed_out when the head has not come by its deadline.
  asio::awaitable<error_code> read_head() {
    using namespace asio::experimental::awaitable_operators;
    parser.emplace();
    parser->header_limit(kResponseHeaderLimit);
    parser->body_limit(boost::none);
    if (head_request) parser->skip(true);
    asio::steady_timer timer(socket.get_executor(), head_deadline);
    const auto read = co_await (
        http::async_read_header(socket, buffer, *parser, asio::as_tuple(asio::use_awaitable)) ||
        timer.async_wait(asio::as_tuple(asio::use_awaitable)));
    if (read.index() == 1) co_return asio::error::timed_out;
    co_return std::get<0>(std::get<0>(read));
  }
  unsigned status() const { return parser->get().result_int(); }
};

// Completes when the client has sent something (or failed).
asio::awaitable<void> readable(tcp::socket& client) {
  error_code ec;
  co_await client.async_wait(tcp::socket::wait_read, asio::redirect_error(asio::use_awaitable, ec));
}

bool is_interim(unsigned status) {
  return status >= 100 && status < 200 && status != 101;
}

// Passes a 1xx head on to the client.
asio::awaitable<error_code> forward_interim(tcp::socket& client, Upstream& upstream) {
  http::response_serializer<http::buffer_body> serializer{upstream.parser->get()};
  error_code ec;
  co_await http::async_write_header(client, serializer,
                                    asio::redirect_error(asio::use_awaitable, ec));
  co_return ec;
}

// Streams the request body from the client to the destination. A client failure is reported
// through `client_failed`; the returned error is the destination's.
asio::awaitable<error_code> send_body(Exchange& exchange, Upstream& upstream,
                                      http::request_serializer<http::buffer_body>& serializer,
                                      UpstreamRequest& request, char* chunk, bool& client_failed) {
  auto& parser = exchange.parser;
  error_code ec;
  while (!parser.is_done()) {
    parser.get().body().data = chunk;
    parser.get().body().size = kChunk;
    co_await http::async_read_some(exchange.client, exchange.buffer, parser,
                                   asio::redirect_error(asio::use_awaitable, ec));
    if (ec == http::error::need_buffer) ec = {};
    if (ec) {
      client_failed = true;
      co_return ec;
    }
    const std::size_t n = kChunk - parser.get().body().size;
    // An empty piece would end a chunked body early; wait for data or the end.
    if (n == 0 && !parser.is_done()) continue;
    request.body().data = n == 0 ? nullptr : chunk;
    request.body().size = n;
    request.body().more = !parser.is_done();
    co_await http::async_write(upstream.socket, serializer,
                               asio::redirect_error(asio::use_awaitable, ec));
    if (ec == http::error::need_buffer) ec = {};
    if (ec) co_return ec;
  }
  if (!serializer.is_done()) {
    request.body().data = nullptr;
    request.body().size = 0;
    request.body().more = false;
    co_await http::async_write(upstream.socket, serializer,
                               asio::redirect_error(asio::use_awaitable, ec));
    if (ec == http::error::need_buffer) ec = {};
  }
  co_return ec;
}

// Streams the destination's final response to the client; its head has been read.
asio::awaitable<AfterRequest> pass_response(Exchange& exchange, Upstream& upstream, char* chunk,
                                            bool request_body_read) {
  auto& parser = *upstream.parser;
  auto& response = parser.get();
  http::response_serializer<http::buffer_body> serializer{response};
  error_code ec;
  co_await http::async_write_header(exchange.client, serializer,
                                    asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return AfterRequest::close;

  const unsigned status = upstream.status();
  if (status == 101) {
    // Switched protocols: from here on both streams are opaque, as in a tunnel.
    if (request_body_read) {
      co_await asio::async_write(exchange.client, upstream.buffer.data(),
                                 asio::redirect_error(asio::use_awaitable, ec));
      upstream.buffer.consume(upstream.buffer.size());
      if (!ec && exchange.buffer.size() > 0) {
        co_await asio::async_write(upstream.socket, exchange.buffer.data(),
                                   asio::redirect_error(asio::use_awaitable, ec));
        exchange.buffer.consume(exchange.buffer.size());
      }
      if (!ec) co_await relay(exchange.client, upstream.socket);
    }
    co_return AfterRequest::close;
  }

  // Responses without a body (HEAD, 204, 304) end with their head, whatever they announce.
  const bool bodyless = upstream.head_request || status == 204 || status == 304;
  if (!bodyless) {
    while (!parser.is_done()) {
      response.body().data = chunk;
      response.body().size = kChunk;
      co_await http::async_read_some(upstream.socket, upstream.buffer, parser,
                                     asio::redirect_error(asio::use_awaitable, ec));
      if (ec == http::error::need_buffer) ec = {};
      if (ec) co_return AfterRequest::close;  // the head is out: all we can do is stop
      const std::size_t n = kChunk - response.body().size;
      if (n == 0 && !parser.is_done()) continue;
      response.body().data = n == 0 ? nullptr : chunk;
      response.body().size = n;
      response.body().more = !parser.is_done();
      co_await http::async_write(exchange.client, serializer,
                                 asio::redirect_error(asio::use_awaitable, ec));
      if (ec == http::error::need_buffer) ec = {};
      if (ec) co_return AfterRequest::close;
    }
    if (!serializer.is_done()) {
      response.body().data = nullptr;
      response.body().size = 0;
      response.body().more = false;
      co_await http::async_write(exchange.client, serializer,
                                 asio::redirect_error(asio::use_awaitable, ec));
      if (ec == http::error::need_buffer) ec = {};
      if (ec) co_return AfterRequest::close;
    }
  }
  const bool keep_alive = request_body_read && exchange.parser.get().keep_alive() &&
                          response.keep_alive() && (bodyless || !response.need_eof());
  co_return keep_alive ? AfterRequest::keep_alive : AfterRequest::close;
}

// The answer when the destination's response head cannot be had: 504 when it did not come in
// time, else 400 as for any failed exchange with the destination.
ProxyResponse head_failure_response(const error_code& ec) {
  if (ec == asio::error::timed_out) {
    return gateway_timeout_response("The destination did not answer in time\n");
  }
  return bad_request_response(client_error_text(ec));
}

// Reads heads until a final one, passing 1xx heads on to the client.
asio::awaitable<error_code> read_final_head(Exchange& exchange, Upstream& upstream) {
  for (;;) {
    if (auto ec = co_await upstream.read_head(); ec) co_return ec;
    if (!is_interim(upstream.status())) co_return error_code{};
    if (auto ec = co_await forward_interim(exchange.client, upstream); ec) co_return ec;
  }
}

asio::awaitable<AfterRequest> forward(Exchange& exchange, Upstream& upstream,
                                      UpstreamRequest& request) {
  // Not cleared: only the bytes a body brings are ever written, so a small body touches one page.
  const auto chunk = std::make_unique_for_overwrite<char[]>(kChunk);
  http::request_serializer<http::buffer_body> serializer{request};
  error_code ec;
  co_await http::async_write_header(upstream.socket, serializer,
                                    asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return co_await answer(exchange, bad_request_response(client_error_text(ec)));

  // A client that expects "100 Continue" sends its body only after the destination agreed, or
  // after it tired of waiting; destinations that ignore the expectation wait for the body.
  if (!exchange.parser.is_done() && expects_continue(exchange.parser.get()) &&
      exchange.buffer.size() == 0) {
    using namespace asio::experimental::awaitable_operators;
    for (;;) {
      auto first = co_await (upstream.read_head() || readable(exchange.client));
      if (first.index() == 1) break;  // the body is coming: stream it
      if (const auto read_ec = std::get<0>(first); read_ec) {
        co_return co_await answer(exchange, head_failure_response(read_ec));
      }
      if (!is_interim(upstream.status())) {
        co_return co_await pass_response(exchange, upstream, chunk.get(), false);
      }
      if (co_await forward_interim(exchange.client, upstream)) co_return AfterRequest::close;
      if (upstream.status() == 100) break;
    }
  }

  bool client_failed = false;
  // Body reads go through the read buffer; with room for a whole chunk each read moves one.
  if (!exchange.parser.is_done()) exchange.buffer.reserve(kChunk);
  const auto send_ec =
      co_await send_body(exchange, upstream, serializer, request, chunk.get(), client_failed);
  if (client_failed) co_return AfterRequest::close;
  const bool body_read = exchange.parser.is_done();

  // Even when sending failed the destination may have answered (413 and the like): read it.
  if (auto read_ec = co_await read_final_head(exchange, upstream); read_ec) {
    co_return co_await answer(
        exchange,
        head_failure_response(send_ec && read_ec != asio::error::timed_out ? send_ec : read_ec));
  }
  co_return co_await pass_response(exchange, upstream, chunk.get(), body_read);
}

}  // namespace

asio::awaitable<AfterRequest> handle_request(Exchange& exchange) {
  const ProxyContext& context = exchange.context;
  const auto target = request_target(exchange.parser.get());
  if (!target) co_return co_await answer(exchange, bad_request_response(target.error().display()));

  const DestinationTarget named{Route::http, target->scheme, target->host, target->port};
  const auto destination = co_await decide_destination(context, named);
  if (!destination) {
    co_return co_await answer(exchange,
                              http_refusal(named, destination.error(), context.session_id));
  }

  auto request = build_upstream_request(exchange.parser.get(), *target);
  if (!request)
    co_return co_await answer(exchange, bad_request_response(request.error().display()));
  const auto& parser = exchange.parser;
  reframe_request(*request, parser.get(), parser.chunked(), parser.content_length());

  auto socket = co_await dial(*destination, context.deadlines.connect);
  if (!socket) {
    co_return co_await answer(exchange, http_refusal(named, socket.error(), context.session_id));
  }
  Upstream upstream{std::move(*socket),
                    {},
                    std::nullopt,
                    exchange.parser.get().method() == http::verb::head,
                    context.deadlines.response_head};
  upstream.buffer.reserve(kChunk);
  boost::system::error_code ignored;
  upstream.socket.set_option(tcp::no_delay(true), ignored);  // head and body go out apart
  co_return co_await forward(exchange, upstream, *request);
}

}  // namespace tarnel
