#pragma once
// The HTTP/1.1 session's templates (declared in session.hpp), for any client stream.
//
// Plain requests: the destination is decided and logged on the one destination path, then the
// request is refused or sent over a fresh connection to exactly the decided addresses, and the
// destination's response is passed back unchanged; both bodies are streamed through one fixed
// buffer. CONNECT requests go through the same path; once connected, the proxy answers 200 and
// the connection becomes a tunnel.
#include <array>
#include <memory>
#include <optional>
#include <tuple>
#include <type_traits>
#include <utility>
#include <variant>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/read_size.hpp>
#include <boost/beast/core/stream_traits.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/serializer.hpp>
#include <boost/beast/http/write.hpp>

#include "proxy/destination.hpp"
#include "proxy/http1/request_framing.hpp"
#include "proxy/http1/session.hpp"
#include "proxy/io_now.hpp"
#include "proxy/steps.hpp"

namespace tarnel {
namespace http1 {

namespace asio = boost::asio;
namespace beast = boost::beast;
using boost::system::error_code;

// Request heads beyond this are refused; bodies have no limit (they are streamed).
constexpr std::uint32_t kHeaderLimit = 64 * 1024;
constexpr std::uint32_t kResponseHeaderLimit = 64 * 1024;
// The one buffer each forwarded body is streamed through.
constexpr std::size_t kChunk = 64 * 1024;

using ResponseParser = http::response_parser<http::buffer_body>;

// What the connection does after one request.
enum class AfterRequest { keep_alive, close, tunnel };

// One request on a client connection. The parser has read the head; its body, if any, is unread.
// `buffer` holds whatever the client sent beyond what the parser consumed.
template <class ClientStream>
struct Exchange {
  ClientStream& client;
  beast::flat_buffer& buffer;
  RequestParser& parser;
  const ProxyContext& context;
  Watchdog& watchdog;                 // the connection's, for one wait at a time
  std::optional<Http1Tunnel> tunnel;  // set with AfterRequest::tunnel
};

inline bool expects_continue(const RequestHead& head) {
  const auto expect = head.find(http::field::expect);
  return expect != head.end() && beast::iequals(expect->value(), "100-continue");
}

// Reads a request head as http::async_read_header does, and tells whether the head folds a field
// over lines: the parser joins such lines without a trace, so the raw head is looked at before
// the parser's bytes leave the buffer. Between requests (`idle`) the connection may stay silent
// for the keep-alive deadline; from its first byte on, a head has the head deadline. Either
// passed fails with asio::error::timed_out.
template <class Stream>
asio::awaitable<error_code> read_head(Stream& stream, beast::flat_buffer& buffer,
                                      RequestParser& parser, bool& folded, bool idle,
                                      const Deadlines& deadlines, Watchdog& watchdog) {
  idle = idle && buffer.size() == 0;
  BoundedWait wait(watchdog, stream, idle ? deadlines.keep_alive : deadlines.request_head);
  for (;;) {
    error_code ec;
    if (buffer.size() > 0) {
      const auto used = parser.put(buffer.data(), ec);
      if (parser.is_header_done()) {
        folded = has_folded_line({static_cast<const char*>(buffer.data().data()), used});
      }
      buffer.consume(used);
      if (ec != http::error::need_more) co_return ec;
    }
    const std::size_t n =
        co_await stream.async_read_some(buffer.prepare(beast::read_size(buffer, 65536)),
                                        asio::redirect_error(asio::use_awaitable, ec));
    if (ec && wait.expired()) co_return asio::error::timed_out;
    buffer.commit(n);
    if (idle && n > 0) {
      // A request has begun: its head gets the head deadline from here.
      idle = false;
      wait.restart(deadlines.request_head);
    }
    if (ec == asio::error::eof) {
      if (!parser.got_some()) co_return http::error::end_of_stream;
      parser.put_eof(ec);
      co_return ec;
    }
    if (ec) co_return ec;
  }
}

// A response of the proxy's own. The unread request body is read and dropped first, so that the
// connection can serve the next request; a client waiting for "100 Continue" gets the answer at
// once and the connection is closed instead.
template <class ClientStream>
asio::awaitable<AfterRequest> answer(Exchange<ClientStream>& exchange, ProxyResponse response) {
  auto& parser = exchange.parser;
  error_code ec;
  bool keep_alive = parser.get().keep_alive();
  if (!parser.is_done()) {
    if (expects_continue(parser.get())) {
      // The client has not sent its body and will not unless told to continue.
      keep_alive = false;
    } else {
      std::array<char, 8192> sink;
      while (!parser.is_done()) {
        parser.get().body().data = sink.data();
        parser.get().body().size = sink.size();
        co_await http::async_read_some(exchange.client, exchange.buffer, parser,
                                       asio::redirect_error(asio::use_awaitable, ec));
        if (ec == http::error::need_buffer) ec = {};
        if (ec) co_return AfterRequest::close;
      }
    }
  }
  response.keep_alive(keep_alive);
  http::response_serializer<ProxyResponse::body_type> serializer{response};
  ec = co_await write_now(exchange.client, serializer);
  co_return !ec && keep_alive ? AfterRequest::keep_alive : AfterRequest::close;
}

// --- forwarding --------------------------------------------------------------------------------

// The connection to the destination and the response being read from it.
struct Upstream {
  tcp::socket socket;
  beast::flat_buffer buffer;
  std::optional<ResponseParser> parser;
  bool head_request = false;
  Deadlines::Duration head_deadline{};
  Watchdog& watchdog;

  // Fails with asio::error::timed_out when the head has not come by its deadline.
  asio::awaitable<error_code> read_head() {
    parser.emplace();
    parser->header_limit(kResponseHeaderLimit);
    parser->body_limit(boost::none);
    if (head_request) parser->skip(true);
    const BoundedWait wait(watchdog, socket, head_deadline);
    error_code ec;
    co_await http::async_read_header(socket, buffer, *parser,
                                     asio::redirect_error(asio::use_awaitable, ec));
    co_return ec&& wait.expired() ? asio::error::timed_out : ec;
  }
  unsigned status() const { return parser->get().result_int(); }
};

// Completes when the client has sent something (or failed). A stream that cannot wait for
// readability completes at once: its body is taken to be on its way.
template <class ClientStream>
asio::awaitable<void> readable(ClientStream& client) {
  if constexpr (requires { client.async_wait(tcp::socket::wait_read, asio::use_awaitable); }) {
    error_code ec;
    co_await client.async_wait(tcp::socket::wait_read,
                               asio::redirect_error(asio::use_awaitable, ec));
  }
  co_return;
}

// Passes a 1xx head on to the client.
template <class ClientStream>
asio::awaitable<error_code> forward_interim(ClientStream& client, Upstream& upstream) {
  http::response_serializer<http::buffer_body> serializer{upstream.parser->get()};
  error_code ec;
  ec = co_await write_header_now(client, serializer);
  co_return ec;
}

// Streams the request body from the client to the destination. A client failure is reported
// through `client_failed`; the returned error is the destination's.
template <class ClientStream>
asio::awaitable<error_code> send_body(Exchange<ClientStream>& exchange, Upstream& upstream,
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
    ec = co_await write_now(upstream.socket, serializer);
    if (ec == http::error::need_buffer) ec = {};
    if (ec) co_return ec;
  }
  if (!serializer.is_done()) {
    request.body().data = nullptr;
    request.body().size = 0;
    request.body().more = false;
    ec = co_await write_now(upstream.socket, serializer);
    if (ec == http::error::need_buffer) ec = {};
  }
  co_return ec;
}

// Parses the body bytes already read behind a response head into `chunk` and points the body at
// them, so that they can go out with the head. False when those bytes hold no body data yet (only
// part of a chunk header, which is then consumed) or do not parse (nothing is taken, and the body
// loop meets the error): the head then goes out alone.
inline bool take_buffered_body(ResponseParser& parser, beast::flat_buffer& buffer, char* chunk) {
  auto& body = parser.get().body();
  body.data = chunk;
  body.size = kChunk;
  error_code ec;
  const auto used = parser.put(buffer.data(), ec);
  const bool parsed = !ec || ec == http::error::need_buffer || ec == http::error::need_more;
  if (parsed) buffer.consume(used);
  const std::size_t n = parsed ? kChunk - body.size : 0;
  body.data = n == 0 ? nullptr : chunk;
  body.size = n;
  body.more = !parser.is_done();
  return n > 0;
}

// Streams the destination's final response to the client; its head has been read.
template <class ClientStream>
asio::awaitable<AfterRequest> pass_response(Exchange<ClientStream>& exchange, Upstream& upstream,
                                            char* chunk, bool request_body_read) {
  auto& parser = *upstream.parser;
  auto& response = parser.get();
  http::response_serializer<http::buffer_body> serializer{response};
  const unsigned status = upstream.status();
  // Responses without a body (HEAD, 204, 304) end with their head, whatever they announce.
  const bool bodyless = upstream.head_request || status == 204 || status == 304;
  error_code ec;
  if (!bodyless && status != 101 && !parser.is_done() && upstream.buffer.size() > 0 &&
      take_buffered_body(parser, upstream.buffer, chunk)) {
    // The body's first bytes came with the head: both go out in one write.
    ec = co_await write_now(exchange.client, serializer);
    if (ec == http::error::need_buffer) ec = {};
  } else {
    ec = co_await write_header_now(exchange.client, serializer);
  }
  if (ec) co_return AfterRequest::close;

  if (status == 101) {
    // Switched protocols: from here on both streams are opaque, as in a tunnel. Without the whole
    // request body sent, where the new protocol begins is unknown.
    if (!request_body_read) co_return AfterRequest::close;
    ec = co_await write_now(exchange.client, upstream.buffer.data());
    if (!ec && exchange.buffer.size() > 0) {
      ec = co_await write_now(upstream.socket, exchange.buffer.data());
    }
    if (ec) co_return AfterRequest::close;
    exchange.tunnel.emplace(Http1Tunnel{std::move(upstream.socket), true});
    co_return AfterRequest::tunnel;
  }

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
      ec = co_await write_now(exchange.client, serializer);
      if (ec == http::error::need_buffer) ec = {};
      if (ec) co_return AfterRequest::close;
    }
    if (!serializer.is_done()) {
      response.body().data = nullptr;
      response.body().size = 0;
      response.body().more = false;
      ec = co_await write_now(exchange.client, serializer);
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
inline ProxyResponse head_failure_response(const error_code& ec) {
  if (ec == asio::error::timed_out) {
    return gateway_timeout_response("The destination did not answer in time\n");
  }
  return bad_request_response(client_error_text(ec));
}

// Reads heads until a final one, passing 1xx heads on to the client.
template <class ClientStream>
asio::awaitable<error_code> read_final_head(Exchange<ClientStream>& exchange, Upstream& upstream) {
  for (;;) {
    if (auto ec = co_await upstream.read_head(); ec) co_return ec;
    if (!is_interim(upstream.status())) co_return error_code{};
    if (auto ec = co_await forward_interim(exchange.client, upstream); ec) co_return ec;
  }
}

template <class ClientStream>
asio::awaitable<AfterRequest> forward(Exchange<ClientStream>& exchange, Upstream& upstream,
                                      UpstreamRequest& request) {
  // Not cleared: only the bytes a body brings are ever written, so a small body touches one page.
  const auto chunk = std::make_unique_for_overwrite<char[]>(kChunk);
  http::request_serializer<http::buffer_body> serializer{request};
  error_code ec;
  ec = co_await write_header_now(upstream.socket, serializer);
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

// Plain requests: decide, log, then refuse or forward with both bodies streamed.
template <class ClientStream>
asio::awaitable<AfterRequest> handle_request(Exchange<ClientStream>& exchange) {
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
  if (!request) {
    co_return co_await answer(exchange, bad_request_response(request.error().display()));
  }
  const auto& parser = exchange.parser;
  reframe_request(*request, parser.get(), parser.chunked(), parser.content_length());

  auto socket = co_await dial(*destination, context.deadlines.connect, exchange.watchdog);
  if (!socket) {
    co_return co_await answer(exchange, http_refusal(named, socket.error(), context.session_id));
  }
  Upstream upstream{std::move(*socket),
                    {},
                    std::nullopt,
                    exchange.parser.get().method() == http::verb::head,
                    context.deadlines.response_head,
                    exchange.watchdog};
  upstream.buffer.reserve(kChunk);
  error_code ignored;
  upstream.socket.set_option(tcp::no_delay(true), ignored);  // head and body go out apart
  co_return co_await forward(exchange, upstream, *request);
}

// --- CONNECT -----------------------------------------------------------------------------------

// Decides, logs and connects to the decided addresses; on success answers 200, passes on the
// bytes the client sent right behind its CONNECT head, and hands the destination over as a tunnel.
template <class ClientStream>
asio::awaitable<AfterRequest> handle_connect(Exchange<ClientStream>& exchange) {
  static constexpr std::string_view kEstablished = "HTTP/1.1 200 OK\r\n\r\n";
  const ProxyContext& context = exchange.context;
  const auto authority = connect_target(exchange.parser.get().target());
  if (!authority) co_return co_await answer(exchange, bad_request_response(authority.error()));

  const DestinationTarget target{Route::connect, {}, authority->host, authority->port};
  auto destination = co_await open_destination(context, target, exchange.watchdog);
  if (!destination) {
    co_return co_await answer(exchange,
                              http_refusal(target, destination.error(), context.session_id));
  }
  error_code ec;
  ec = co_await write_now(exchange.client, asio::buffer(kEstablished));
  if (!ec && exchange.buffer.size() > 0) {
    ec = co_await write_now(*destination, exchange.buffer.data());
  }
  if (ec) {
    report_tunnel_error(context.session_id, ec.message());
    co_return AfterRequest::close;
  }
  exchange.tunnel.emplace(Http1Tunnel{std::move(*destination), false});
  co_return AfterRequest::tunnel;
}

// Ends the client connection: the sending half first, where the stream has one, so that what
// was written reaches the client before the close.
template <class ClientStream>
void close_client(ClientStream& client) {
  error_code ignored;
  if constexpr (requires { client.shutdown(tcp::socket::shutdown_send, ignored); }) {
    client.shutdown(tcp::socket::shutdown_send, ignored);
  }
  beast::close_socket(client);
}

}  // namespace http1

template <class ClientStream>
boost::asio::awaitable<std::optional<Http1Tunnel>> serve_http1(ClientStream& client,
                                                               boost::beast::flat_buffer& buffer,
                                                               const ProxyContext& context,
                                                               Watchdog& watchdog) {
  using namespace http1;
  bool idle = false;  // the first head's deadline runs from the connection's start
  for (;;) {
    AfterRequest after = AfterRequest::close;
    std::optional<Http1Tunnel> tunnel;
    {
      RequestParser parser;
      parser.header_limit(kHeaderLimit);
      parser.body_limit(boost::none);
      bool folded = false;
      error_code ec =
          co_await read_head(client, buffer, parser, folded, idle, context.deadlines, watchdog);
      if (ec == http::error::end_of_stream) break;  // the client is done
      if (ec == asio::error::timed_out) {
        // A client silent between requests is simply let go; one that stalled inside a head is
        // told why its request ends.
        if (parser.got_some() || buffer.size() > 0) {
          auto response = request_timeout_response("Request head not received in time\n");
          response.keep_alive(false);
          co_await http::async_write(client, response,
                                     asio::redirect_error(asio::use_awaitable, ec));
        }
        break;
      }
      if (ec) {
        // A head that cannot be read leaves the stream unusable: say so and close.
        if (ec != asio::error::eof && ec != asio::error::connection_reset &&
            ec != asio::error::operation_aborted) {
          auto response = bad_request_response(ec.message());
          response.keep_alive(false);
          co_await http::async_write(client, response,
                                     asio::redirect_error(asio::use_awaitable, ec));
        }
        break;
      }
      if (const auto refusal = judge_request_framing(parser.get(), parser.chunked(), folded)) {
        // Where this request ends is unclear, and so is where the next one would begin.
        co_await http::async_write(client, framing_refusal_response(*refusal),
                                   asio::redirect_error(asio::use_awaitable, ec));
        break;
      }
      Exchange<ClientStream> exchange{client, buffer, parser, context, watchdog, std::nullopt};
      if (parser.get().method() == http::verb::connect) {
        after = co_await handle_connect(exchange);
      } else {
        after = co_await handle_request(exchange);
      }
      tunnel = std::move(exchange.tunnel);
    }
    if (after == AfterRequest::tunnel) {
      // What was buffered has gone on to the destination; an idle tunnel holds no buffer.
      buffer.consume(buffer.size());
      buffer.shrink_to_fit();
      co_return tunnel;
    }
    if (after == AfterRequest::close) break;
    idle = true;
    // An idle keep-alive connection keeps no read buffer.
    if (buffer.size() == 0) buffer.shrink_to_fit();
  }
  close_client(client);
  co_return std::nullopt;
}

}  // namespace tarnel
