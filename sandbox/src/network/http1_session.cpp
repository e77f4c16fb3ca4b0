#include "network/http1_session.hpp"

#include <array>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/read_size.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/write.hpp>

#include "network/request_framing.hpp"

namespace tarnel {

namespace asio = boost::asio;
namespace beast = boost::beast;
using boost::system::error_code;

namespace {

// Request heads beyond this are refused; bodies have no limit (they are streamed).
constexpr std::uint32_t kHeaderLimit = 64 * 1024;

bool expects_continue(const RequestHead& head) {
  const auto expect = head.find(http::field::expect);
  if (expect == head.end()) return false;
  const auto value = expect->value();
  return value.size() == 12 && beast::iequals(value, "100-continue");
}

// Reads a request head as http::async_read_header does, and tells whether the head folds a field
// over lines: the parser joins such lines without a trace, so the raw head is looked at before
// the parser's bytes leave the buffer. Between requests (`idle`) the connection may stay silent
// for the keep-alive deadline; from its first byte on, a head has the head deadline. Either
// passed fails with asio::error::timed_out.
template <typename Stream>
asio::awaitable<error_code> read_head(Stream& stream, beast::flat_buffer& buffer,
                                      RequestParser& parser, bool& folded, bool idle,
                                      const Deadlines& deadlines) {
  using namespace asio::experimental::awaitable_operators;
  idle = idle && buffer.size() == 0;
  asio::steady_timer timer(stream.get_executor(),
                           idle ? deadlines.keep_alive : deadlines.request_head);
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
    const auto read =
        co_await (stream.async_read_some(buffer.prepare(beast::read_size(buffer, 65536)),
                                         asio::as_tuple(asio::use_awaitable)) ||
                  timer.async_wait(asio::as_tuple(asio::use_awaitable)));
    if (read.index() == 1) co_return asio::error::timed_out;
    std::size_t n = 0;
    std::tie(ec, n) = std::get<0>(read);
    buffer.commit(n);
    if (idle && n > 0) {
      // A request has begun: its head gets the head deadline from here.
      idle = false;
      timer.expires_after(deadlines.request_head);
    }
    if (ec == asio::error::eof) {
      if (!parser.got_some()) co_return http::error::end_of_stream;
      parser.put_eof(ec);
      co_return ec;
    }
    if (ec) co_return ec;
  }
}

}  // namespace

asio::awaitable<AfterRequest> answer(Exchange& exchange, ProxyResponse response) {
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
  co_await http::async_write(exchange.client, response,
                             asio::redirect_error(asio::use_awaitable, ec));
  co_return !ec && keep_alive ? AfterRequest::keep_alive : AfterRequest::close;
}

asio::awaitable<void> serve_http1(tcp::socket& client, beast::flat_buffer& buffer,
                                  const ProxyContext& context) {
  bool idle = false;  // the first head's deadline runs from the connection's start
  for (;;) {
    AfterRequest after = AfterRequest::close;
    std::optional<tcp::socket> destination;
    {
      RequestParser parser;
      parser.header_limit(kHeaderLimit);
      parser.body_limit(boost::none);
      bool folded = false;
      error_code ec = co_await read_head(client, buffer, parser, folded, idle, context.deadlines);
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
      Exchange exchange{client, buffer, parser, context, std::nullopt};
      if (parser.get().method() == http::verb::connect) {
        after = co_await handle_connect(exchange);
      } else {
        after = co_await handle_request(exchange);
      }
      destination = std::move(exchange.destination);
    }
    if (after == AfterRequest::tunnel) {
      co_await open_tunnel(client, buffer, std::move(*destination), context.session_id);
      co_return;
    }
    if (after == AfterRequest::close) break;
    idle = true;
    // An idle keep-alive connection keeps no read buffer.
    if (buffer.size() == 0) buffer.shrink_to_fit();
  }
  error_code ignored;
  client.shutdown(tcp::socket::shutdown_send, ignored);
  client.close(ignored);
}

}  // namespace tarnel
