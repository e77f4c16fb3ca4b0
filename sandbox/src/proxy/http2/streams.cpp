// The stream tasks of an HTTP/2 connection: each request stream is forwarded to its destination
// or becomes a tunnel, on the one destination path.
#include "proxy/http2/connection.hpp"

#include <boost/asio/this_coro.hpp>

namespace tarnel::http2 {
namespace {

// A destination's response head as HTTP/2 fields: names in lower case, without the fields that
// concern only one HTTP/1.1 connection, which HTTP/2 forbids.
Fields response_fields(const http::response_header<>& head) {
  std::vector<std::string> dropped = {"connection", "keep-alive", "proxy-connection",
                                      "transfer-encoding", "upgrade"};
  for (const auto& field : head) {
    if (field.name() != http::field::connection) continue;
    std::string_view list = field.value();
    while (!list.empty()) {
      const auto comma = list.find(',');
      auto token = list.substr(0, comma);
      list = comma == std::string_view::npos ? std::string_view() : list.substr(comma + 1);
      while (!token.empty() && (token.front() == ' ' || token.front() == '\t')) {
        token.remove_prefix(1);
      }
      while (!token.empty() && (token.back() == ' ' || token.back() == '\t')) {
        token.remove_suffix(1);
      }
      if (!token.empty()) dropped.push_back(lower_ascii(token));
    }
  }
  Fields fields;
  fields.emplace_back(":status", std::to_string(head.result_int()));
  for (const auto& field : head) {
    std::string name = lower_ascii(field.name_string());
    if (std::find(dropped.begin(), dropped.end(), name) != dropped.end()) continue;
    fields.emplace_back(std::move(name), std::string(field.value()));
  }
  return fields;
}

// The request head as an HTTP/1.1 head, for the shared target and forwarding rules. Split
// "cookie" fields are joined again as HTTP/1.1 expects them (RFC 9113, 8.2.3).
RequestHead request_head(const Http2Stream& stream) {
  RequestHead head;
  head.version(11);
  head.method_string(stream.method);
  head.target(stream.path);
  std::optional<std::string> cookie;
  for (const auto& [name, value] : stream.headers) {
    if (name == "cookie") {
      cookie = cookie ? *cookie + "; " + value : value;
      continue;
    }
    head.insert(name, value);
  }
  if (cookie) head.insert(http::field::cookie, *cookie);
  return head;
}

// Whether an upload has nothing to pass on for now: no DATA waiting, no end, the stream open.
bool upload_waits(const Http2Stream& stream) {
  return stream.up.empty() && !stream.up_ended && !stream.closed;
}

// Waits until it has. A busy upload keeps its two buffers, which trade places with each batch;
// a waiting one holds neither.
asio::awaitable<void> wait_for_upload(Http2Stream& stream, std::string& pending) {
  std::string().swap(pending);
  std::string().swap(stream.up);
  while (upload_waits(stream)) co_await stream.up_signal.wait();
}

// Client DATA to the destination, framed as the request announced.
asio::awaitable<void> send_body(Http2Connection& connection, Http2Stream& stream,
                                tcp::socket& socket,
                                http::request_serializer<http::buffer_body>& serializer,
                                UpstreamRequest& request, error_code& failed) {
  connection.open_upload(stream);
  std::string pending;  // what goes out now, while `stream.up` takes what comes next
  for (;;) {
    if (upload_waits(stream)) co_await wait_for_upload(stream, pending);
    if (stream.closed) co_return;
    pending.swap(stream.up);
    const bool last = stream.up_ended;
    // `pending` is never empty unless this is the end: an empty piece would end a chunked body.
    request.body().data = pending.empty() ? nullptr : pending.data();
    request.body().size = pending.size();
    request.body().more = !last;
    error_code ec;
    co_await http::async_write(socket, serializer, asio::redirect_error(asio::use_awaitable, ec));
    if (ec == http::error::need_buffer) ec = {};
    connection.consume(stream, pending.size());
    pending.clear();
    if (ec) {
      failed = ec;
      connection.drop_upload(stream);
      co_return;
    }
    if (last) co_return;
  }
}

// The destination's response to the client: 1xx heads as they come, then the final head and its
// body through the stream's data source.
asio::awaitable<void> pass_response(Http2Connection& connection, Http2Stream& stream,
                                    tcp::socket& socket, bool head_request,
                                    const error_code& send_failed) {
  // Reads are as large as the room the buffer has. The head's are small: what comes with it
  // belongs to the body, read below as the stream has room.
  beast::flat_buffer buffer;
  buffer.reserve(kStarvedRead);
  std::optional<ResponseParser> parser;
  for (;;) {
    parser.emplace();
    parser->header_limit(kResponseHeaderLimit);
    parser->body_limit(boost::none);
    if (head_request) parser->skip(true);
    error_code ec;
    co_await http::async_read_header(socket, buffer, *parser,
                                     asio::redirect_error(asio::use_awaitable, ec));
    if (ec) {
      connection.answer(stream,
                        bad_request_response(client_error_text(send_failed ? send_failed : ec)));
      co_return;
    }
    if (!is_interim(parser->get().result_int())) break;
    connection.interim(stream, response_fields(parser->get()));
  }
  auto& response = parser->get();
  const unsigned status = response.result_int();
  if (status == 101) {
    // A protocol switch cannot be carried on an HTTP/2 stream.
    connection.reset(stream, NGHTTP2_PROTOCOL_ERROR);
    co_return;
  }
  const bool bodyless = head_request || status == 204 || status == 304;
  connection.respond(stream, response_fields(response), !bodyless);
  if (bodyless) co_return;

  // The body's bytes come here first: `down` itself may be emptied, and so moved, while a read
  // is under way. Not cleared: only what a body brings is ever written.
  std::unique_ptr<char[]> piece;
  std::size_t piece_size = 0;
  while (!parser->is_done()) {
    if (!connection.may_read_down(stream)) {
      // A stream that waits holds no more than its bytes.
      if (buffer.size() == 0) buffer.shrink_to_fit();
      stream.down.shrink_to_fit();
      piece.reset();
      piece_size = 0;
    }
    if (buffer.size() == 0) {
      // Room is set aside only once there is something to read: a quiet destination takes none.
      error_code ec;
      co_await socket.async_wait(tcp::socket::wait_read,
                                 asio::redirect_error(asio::use_awaitable, ec));
      if (stream.closed) co_return;
    }
    const std::size_t room = co_await connection.room_for_down(stream);
    if (room == 0) co_return;
    // Reads are as large as the buffer's room: no larger than what the stream may take.
    if (buffer.size() == 0 && buffer.capacity() != room) {
      buffer.shrink_to_fit();
      buffer.reserve(room);
    }
    if (piece_size < room) {
      piece = std::make_unique_for_overwrite<char[]>(room);
      piece_size = room;
    }
    response.body().data = piece.get();
    response.body().size = room;
    error_code ec;
    co_await http::async_read_some(socket, buffer, *parser,
                                   asio::redirect_error(asio::use_awaitable, ec));
    connection.release_down(room);  // the bytes read are in `piece`, soon in `down`
    if (ec == http::error::need_buffer) ec = {};
    if (ec) {
      // The head is out: all that is left is to end the stream as failed.
      connection.reset(stream, NGHTTP2_INTERNAL_ERROR);
      co_return;
    }
    const std::size_t n = room - response.body().size;
    const auto space = stream.down.prepare(n);
    std::memcpy(space.data(), piece.get(), n);
    stream.down.commit(n);
    stream.down_ended = parser->is_done();
    connection.resume(stream);
  }
}

asio::awaitable<void> forward(Http2Connection& connection, Http2Stream& stream) {
  const ProxyContext& context = connection.context();
  const RequestHead head = request_head(stream);
  TargetParts parts;
  parts.scheme = stream.scheme;
  parts.authority = stream.authority;
  parts.path = stream.path;
  const auto target = request_target(parts, head);
  if (!target) co_return connection.answer(stream, bad_request_response(target.error().display()));

  const DestinationTarget named{Route::http, target->scheme, target->host, target->port};
  const auto destination = co_await decide_destination(context, named);
  if (!destination) {
    co_return connection.answer(stream,
                                http_refusal(named, destination.error(), context.session_id));
  }
  auto request = build_upstream_request(head, *target);
  if (!request)
    co_return connection.answer(stream, bad_request_response(request.error().display()));

  Watchdog watchdog(co_await asio::this_coro::executor);
  auto socket = co_await dial(*destination, context.deadlines.connect, watchdog);
  if (!socket) {
    co_return connection.answer(stream, http_refusal(named, socket.error(), context.session_id));
  }
  if (stream.closed) co_return;

  // HTTP/1.1 framing for the body: none, its length when it is all here, else chunks.
  if (stream.up_ended && stream.up.empty()) {
    connection.drop_upload(stream);
  } else if (request->find(http::field::content_length) == request->end()) {
    if (stream.up_ended) {
      request->content_length(stream.up.size());
    } else {
      request->chunked(true);
    }
  }
  http::request_serializer<http::buffer_body> serializer{*request};
  error_code ec;
  co_await http::async_write_header(*socket, serializer,
                                    asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return connection.answer(stream, bad_request_response(client_error_text(ec)));

  // Both ways at once: a destination may answer before it has read the whole body.
  using namespace asio::experimental::awaitable_operators;
  error_code send_failed;
  co_await (
      send_body(connection, stream, *socket, serializer, *request, send_failed) &&
      pass_response(connection, stream, *socket, head.method() == http::verb::head, send_failed));
}

// Client DATA into the tunnel; END_STREAM shuts down the destination's sending half.
asio::awaitable<void> tunnel_up(Http2Connection& connection, Http2Stream& stream,
                                tcp::socket& socket) {
  connection.open_upload(stream);
  std::string pending;  // what goes out now, while `stream.up` takes what comes next
  for (;;) {
    if (upload_waits(stream)) co_await wait_for_upload(stream, pending);
    if (stream.closed) co_return;
    if (stream.up.empty()) {
      error_code ignored;
      socket.shutdown(tcp::socket::shutdown_send, ignored);
      co_return;
    }
    pending.swap(stream.up);
    const error_code ec = co_await write_now(socket, asio::buffer(pending));
    connection.consume(stream, pending.size());
    pending.clear();
    if (ec) {
      if (stream.closed) co_return;
      report_tunnel_error(connection.context().session_id, ec.message());
      co_return connection.reset(stream, NGHTTP2_CONNECT_ERROR);
    }
  }
}

// Destination bytes out of the tunnel; its end of stream becomes END_STREAM.
asio::awaitable<void> tunnel_down(Http2Connection& connection, Http2Stream& stream,
                                  tcp::socket& socket) {
  for (;;) {
    const std::size_t room = co_await connection.room_for_down(stream);
    if (room == 0) co_return;
    // Read straight into the stream's buffer (the socket does not block): nothing else touches
    // it until the next await. Only a socket found empty is waited for, so a busy tunnel reads
    // on without a trip through the event loop.
    error_code ec;
    const std::size_t n = socket.read_some(stream.down.prepare(room), ec);
    if (!ec) stream.down.commit(n);
    connection.release_down(room);
    if (ec == asio::error::would_block || ec == asio::error::try_again) {
      if (stream.down.size() == 0) stream.down.shrink_to_fit();  // idle: no buffer
      co_await socket.async_wait(tcp::socket::wait_read,
                                 asio::redirect_error(asio::use_awaitable, ec));
      if (!ec || stream.closed) continue;
    }
    if (!ec) {
      connection.resume(stream);
      continue;
    }
    if (stream.closed) co_return;
    if (ec == asio::error::eof) {
      stream.down_ended = true;
      co_return connection.resume(stream);
    }
    report_tunnel_error(connection.context().session_id, ec.message());
    co_return connection.reset(stream, NGHTTP2_CONNECT_ERROR);
  }
}

asio::awaitable<void> tunnel(Http2Connection& connection, Http2Stream& stream) {
  const ProxyContext& context = connection.context();
  const auto authority = connect_target(stream.authority);
  if (!authority) co_return connection.answer(stream, bad_request_response(authority.error()));

  const DestinationTarget target{Route::connect, {}, authority->host, authority->port};
  Watchdog watchdog(co_await asio::this_coro::executor);
  auto socket = co_await open_destination(context, target, watchdog);
  if (!socket) {
    co_return connection.answer(stream, http_refusal(target, socket.error(), context.session_id));
  }
  if (stream.closed) co_return;
  stream.tunnel = true;
  connection.respond(stream, {{":status", "200"}}, true);
  error_code ec;
  socket->non_blocking(true, ec);
  if (ec) {
    report_tunnel_error(context.session_id, ec.message());
    co_return connection.reset(stream, NGHTTP2_CONNECT_ERROR);
  }
  using namespace asio::experimental::awaitable_operators;
  co_await (tunnel_up(connection, stream, *socket) && tunnel_down(connection, stream, *socket));
}

}  // namespace

asio::awaitable<void> serve_stream(Http2Connection& connection, StreamPtr stream) {
  if (stream->closed) co_return;  // reset before its task started
  if (stream->head_too_large) {
    co_return connection.answer(*stream, bad_request_response("header limit exceeded"));
  }
  if (stream->method == "CONNECT") {
    co_await tunnel(connection, *stream);
  } else {
    co_await forward(connection, *stream);
  }
}

}  // namespace tarnel::http2
