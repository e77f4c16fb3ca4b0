#pragma once
// The inside of an HTTP/2 connection, shared by the connection (connection.cpp: the nghttp2
// session, the client socket and the budgets) and its streams (streams.cpp: one task per request,
// forwarding or tunnelling). Only these two files include it.
#include <nghttp2/nghttp2.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/serializer.hpp>
#include <boost/beast/http/write.hpp>

#include "proxy/context.hpp"
#include "proxy/destination.hpp"
#include "proxy/io_now.hpp"
#include "proxy/request.hpp"
#include "proxy/steps.hpp"
#include "text/ascii.hpp"

namespace tarnel::http2 {

namespace asio = boost::asio;
namespace beast = boost::beast;
using asio::ip::tcp;
using boost::system::error_code;

// What the HTTP/2 side may hold. Memory held for the connections of this port is bounded by
// kMaxConnections times (kUploadBudget + kDownBudget + per stream what a stream reads at once).
//
// HTTP/2 connections served at once; one more is refused with a GOAWAY. Each multiplexes up to
// kMaxConcurrentStreams requests, so a client needs few.
inline constexpr std::size_t kMaxConnections = 32;
inline constexpr std::uint32_t kMaxConcurrentStreams = 100;
// A stream's receive window once its destination is connected; before that it is 0, so a
// request whose destination is still being dialled holds no body.
inline constexpr std::int32_t kStreamWindow = 256 * 1024;
// The connection window, reopened only as DATA is passed on or dropped: the request body a
// connection holds across all its streams.
inline constexpr std::int32_t kUploadBudget = 1024 * 1024;
// Request heads beyond this are refused, as on the HTTP/1.1 side.
inline constexpr std::uint32_t kHeaderLimit = 64 * 1024;
// Bytes from a destination that a stream holds for its DATA frames before it stops reading.
inline constexpr std::size_t kDownLimit = 256 * 1024;
// The same across a connection's streams. Beyond it only a stream that holds nothing reads on,
// kStarvedRead at a time, so a stream the client does not read never stalls one it does.
inline constexpr std::size_t kDownBudget = 1024 * 1024;
inline constexpr std::size_t kStarvedRead = 4 * 1024;
// What one read from a destination or from the client takes at most, and what one write to the
// client carries. A bulk stream pays per system call: at 64 KiB a tunnel's stream cost about half
// again as much processor time per byte.
inline constexpr std::size_t kChunk = 256 * 1024;
inline constexpr std::size_t kWriteBatch = 256 * 1024;
inline constexpr std::uint32_t kResponseHeaderLimit = 64 * 1024;

using ResponseParser = http::response_parser<http::buffer_body>;
using Fields = std::vector<std::pair<std::string, std::string>>;

// Wakes a coroutine of the same event loop. A notification is not stored: a waiter checks its
// condition before it waits, and nothing can run in between on a one-thread loop.
class Signal {
 public:
  explicit Signal(const asio::any_io_executor& executor)
      : timer_(executor, asio::steady_timer::time_point::max()) {}
  asio::awaitable<void> wait() {
    return timer_.async_wait(asio::redirect_error(asio::use_awaitable, ignored_));
  }
  void notify() { timer_.cancel(); }

 private:
  asio::steady_timer timer_;
  error_code ignored_;
};

struct Http2Stream {
  Http2Stream(std::int32_t stream_id, const asio::any_io_executor& executor)
      : id(stream_id), up_signal(executor), down_signal(executor) {}

  const std::int32_t id;

  // The request head as received.
  std::string method;
  std::optional<std::string> scheme;
  std::optional<std::string> authority;
  std::string path;
  Fields headers;
  std::size_t head_size = 0;
  bool head_too_large = false;

  // Client to destination: DATA not yet passed on, at most the stream's receive window.
  std::string up;
  bool up_ended = false;  // END_STREAM received
  bool keep_up = true;    // false: DATA is released and dropped as it arrives
  // Destination to client: bytes waiting for DATA frames.
  beast::flat_buffer down;
  bool down_ended = false;
  bool deferred = false;  // the data source told the session to wait for more
  bool tunnel = false;
  bool closed = false;  // the session is done with the stream: nothing more may be submitted

  Signal up_signal;                  // `up` grew or ended, or the stream closed
  Signal down_signal;                // `down` shrank, or the stream closed
  asio::cancellation_signal cancel;  // aborts the stream's task
};

using StreamPtr = std::shared_ptr<Http2Stream>;

class Http2Connection;

// A stream's task: the request forwarded, or the CONNECT tunnel, until the stream is done.
asio::awaitable<void> serve_stream(Http2Connection& connection, StreamPtr stream);

inline void delete_session(nghttp2_session* session) {
  nghttp2_session_del(session);
}

// One HTTP/2 connection: owns the nghttp2 server session, feeds it what the client sends, writes
// what it produces, and runs a task per request stream. Everything runs on the connection's
// event loop; the session's callbacks (connection.cpp) come in through `nghttp2_session_mem_recv`
// and `_mem_send`.
class Http2Connection {
 public:
  Http2Connection(tcp::socket& client, const ProxyContext& context);
  Http2Connection(const Http2Connection&) = delete;
  Http2Connection& operator=(const Http2Connection&) = delete;

  asio::awaitable<void> run(beast::flat_buffer& buffer);
  // Says goodbye at once: the port serves enough HTTP/2 connections already.
  asio::awaitable<void> refuse();
  const ProxyContext& context() const { return context_; }

  // For the stream tasks. Each does nothing once the stream is closed and wakes the writer.
  void answer(Http2Stream& stream, const ProxyResponse& response);  // a response of our own
  void respond(Http2Stream& stream, const Fields& fields, bool with_body);
  void interim(Http2Stream& stream, const Fields& fields);  // a 1xx head
  void resume(Http2Stream& stream);                         // `down` grew or ended
  void consume(Http2Stream& stream, std::size_t n);         // `up` bytes passed on
  void open_upload(Http2Stream& stream);                    // the destination is connected
  // Waits until the stream may read more from its destination and sets that much aside (0 once
  // the stream is closed); `release_down` gives it back once the read is over.
  asio::awaitable<std::size_t> room_for_down(Http2Stream& stream);
  void release_down(std::size_t room);
  bool may_read_down(const Http2Stream& stream) const;
  void drop_upload(Http2Stream& stream);
  void reset(Http2Stream& stream, std::uint32_t error_code);

  // Session callbacks.
  int on_begin_headers(const nghttp2_frame& frame);
  int on_header(const nghttp2_frame& frame, std::string_view name, std::string_view value);
  int on_frame_recv(const nghttp2_frame& frame);
  int on_data_chunk(std::int32_t stream_id, const std::uint8_t* data, std::size_t length);
  int on_frame_send(const nghttp2_frame& frame);
  int on_stream_close(std::int32_t stream_id);
  // DATA frames leave without a copy into the session's own buffer: `read_down` only says how
  // much a frame carries, and `send_data` appends the frame straight from the stream's buffer to
  // the connection's output.
  ssize_t read_down(std::int32_t stream_id, std::size_t length, std::uint32_t& flags);
  int send_data(const nghttp2_frame& frame, const std::uint8_t* head, std::size_t length);

 private:
  Http2Stream* find(std::int32_t stream_id) const;
  bool feed(beast::flat_buffer& buffer);
  std::size_t held_down() const;
  void wake_starved();
  void start_streams();
  void terminate();
  asio::awaitable<void> read_loop(beast::flat_buffer& buffer);
  asio::awaitable<void> write_loop();

  tcp::socket& client_;
  const ProxyContext& context_;
  asio::any_io_executor executor_;
  std::unique_ptr<nghttp2_session, decltype(&delete_session)> session_{nullptr, delete_session};
  std::unordered_map<std::int32_t, StreamPtr> streams_;
  std::vector<StreamPtr> complete_heads_;  // requests waiting for their task
  std::size_t tasks_ = 0;
  std::size_t starved_ = 0;  // streams waiting for room under kDownBudget
  std::size_t reading_ = 0;  // room set aside for reads under way
  Signal write_signal_;
  Signal tasks_signal_;
  Signal never_;
  std::string out_;
};

}  // namespace tarnel::http2
