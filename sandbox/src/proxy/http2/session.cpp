#include "proxy/http2/session.hpp"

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
#include <boost/beast/core/string.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/serializer.hpp>
#include <boost/beast/http/write.hpp>

#include "proxy/destination.hpp"
#include "proxy/request.hpp"
#include "proxy/steps.hpp"
#include "text/ascii.hpp"

namespace tarnel {

namespace asio = boost::asio;
namespace beast = boost::beast;
using asio::ip::tcp;
using boost::system::error_code;

namespace {

// What the HTTP/2 side may hold. Memory held for the connections of this port is bounded by
// kMaxConnections times (kUploadBudget + kDownBudget + per stream what a stream reads at once).
//
// HTTP/2 connections served at once; one more is refused with a GOAWAY. Each multiplexes up to
// kMaxConcurrentStreams requests, so a client needs few.
constexpr std::size_t kMaxConnections = 32;
constexpr std::uint32_t kMaxConcurrentStreams = 100;
// A stream's receive window once its destination is connected; before that it is 0, so a
// request whose destination is still being dialled holds no body.
constexpr std::int32_t kStreamWindow = 256 * 1024;
// The connection window, reopened only as DATA is passed on or dropped: the request body a
// connection holds across all its streams.
constexpr std::int32_t kUploadBudget = 1024 * 1024;
// Request heads beyond this are refused, as on the HTTP/1.1 side.
constexpr std::uint32_t kHeaderLimit = 64 * 1024;
// Bytes from a destination that a stream holds for its DATA frames before it stops reading.
constexpr std::size_t kDownLimit = 256 * 1024;
// The same across a connection's streams. Beyond it only a stream that holds nothing reads on,
// kStarvedRead at a time, so a stream the client does not read never stalls one it does.
constexpr std::size_t kDownBudget = 1024 * 1024;
constexpr std::size_t kStarvedRead = 4 * 1024;
constexpr std::size_t kChunk = 64 * 1024;
constexpr std::size_t kWriteBatch = 64 * 1024;
constexpr std::uint32_t kResponseHeaderLimit = 64 * 1024;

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

nghttp2_nv make_nv(const std::string& name, const std::string& value) {
  return {reinterpret_cast<std::uint8_t*>(const_cast<char*>(name.data())),
          reinterpret_cast<std::uint8_t*>(const_cast<char*>(value.data())), name.size(),
          value.size(), NGHTTP2_NV_FLAG_NONE};
}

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

class Http2Connection;

asio::awaitable<void> serve_stream(Http2Connection& connection, StreamPtr stream);

void delete_session(nghttp2_session* session) {
  nghttp2_session_del(session);
}

// One HTTP/2 connection: owns the nghttp2 server session, feeds it what the client sends, writes
// what it produces, and runs a task per request stream. Everything runs on the connection's
// event loop; the callbacks below come in through `nghttp2_session_mem_recv` and `_mem_send`.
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
  ssize_t read_down(std::int32_t stream_id, std::uint8_t* out, std::size_t length,
                    std::uint32_t& flags);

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

// The session's callbacks: each finds its connection in `user_data`. Nothing may throw through
// the C library, so every failure becomes NGHTTP2_ERR_CALLBACK_FAILURE, which ends the session.
Http2Connection& connection_of(void* user_data) {
  return *static_cast<Http2Connection*>(user_data);
}

template <typename F>
int guarded(F&& f) {
  try {
    return f();
  } catch (...) {
    return NGHTTP2_ERR_CALLBACK_FAILURE;
  }
}

int on_begin_headers(nghttp2_session*, const nghttp2_frame* frame, void* user_data) {
  return guarded([&] { return connection_of(user_data).on_begin_headers(*frame); });
}

int on_header(nghttp2_session*, const nghttp2_frame* frame, const std::uint8_t* name,
              std::size_t namelen, const std::uint8_t* value, std::size_t valuelen, std::uint8_t,
              void* user_data) {
  return guarded([&] {
    return connection_of(user_data).on_header(*frame,
                                              {reinterpret_cast<const char*>(name), namelen},
                                              {reinterpret_cast<const char*>(value), valuelen});
  });
}

int on_frame_recv(nghttp2_session*, const nghttp2_frame* frame, void* user_data) {
  return guarded([&] { return connection_of(user_data).on_frame_recv(*frame); });
}

int on_data_chunk_recv(nghttp2_session*, std::uint8_t, std::int32_t stream_id,
                       const std::uint8_t* data, std::size_t length, void* user_data) {
  return guarded([&] { return connection_of(user_data).on_data_chunk(stream_id, data, length); });
}

int on_frame_send(nghttp2_session*, const nghttp2_frame* frame, void* user_data) {
  return guarded([&] { return connection_of(user_data).on_frame_send(*frame); });
}

int on_stream_close(nghttp2_session*, std::int32_t stream_id, std::uint32_t, void* user_data) {
  return guarded([&] { return connection_of(user_data).on_stream_close(stream_id); });
}

ssize_t read_down(nghttp2_session*, std::int32_t stream_id, std::uint8_t* buf, std::size_t length,
                  std::uint32_t* data_flags, nghttp2_data_source*, void* user_data) {
  try {
    return connection_of(user_data).read_down(stream_id, buf, length, *data_flags);
  } catch (...) {
    return NGHTTP2_ERR_CALLBACK_FAILURE;
  }
}

Http2Connection::Http2Connection(tcp::socket& client, const ProxyContext& context)
    : client_(client),
      context_(context),
      executor_(client.get_executor()),
      write_signal_(executor_),
      tasks_signal_(executor_),
      never_(executor_) {
  nghttp2_session_callbacks* callbacks = nullptr;
  if (nghttp2_session_callbacks_new(&callbacks) != 0) return;
  nghttp2_session_callbacks_set_on_begin_headers_callback(callbacks, tarnel::on_begin_headers);
  nghttp2_session_callbacks_set_on_header_callback(callbacks, tarnel::on_header);
  nghttp2_session_callbacks_set_on_frame_recv_callback(callbacks, tarnel::on_frame_recv);
  nghttp2_session_callbacks_set_on_data_chunk_recv_callback(callbacks, on_data_chunk_recv);
  nghttp2_session_callbacks_set_on_frame_send_callback(callbacks, tarnel::on_frame_send);
  nghttp2_session_callbacks_set_on_stream_close_callback(callbacks, tarnel::on_stream_close);
  nghttp2_option* option = nullptr;
  if (nghttp2_option_new(&option) == 0) {
    // Stream windows open only as far as the destination has taken the data.
    nghttp2_option_set_no_auto_window_update(option, 1);
    nghttp2_option_set_no_closed_streams(option, 1);
    nghttp2_session* session = nullptr;
    if (nghttp2_session_server_new2(&session, callbacks, this, option) == 0) {
      session_.reset(session);
    }
    nghttp2_option_del(option);
  }
  nghttp2_session_callbacks_del(callbacks);
}

Http2Stream* Http2Connection::find(std::int32_t stream_id) const {
  const auto it = streams_.find(stream_id);
  return it == streams_.end() ? nullptr : it->second.get();
}

void Http2Connection::answer(Http2Stream& stream, const ProxyResponse& response) {
  if (stream.closed) return;
  drop_upload(stream);
  Fields fields;
  fields.emplace_back(":status", std::to_string(response.result_int()));
  for (const auto& field : response) {
    fields.emplace_back(lower_ascii(field.name_string()), std::string(field.value()));
  }
  const auto& body = response.body();
  stream.down.clear();
  const auto room = stream.down.prepare(body.size());
  std::memcpy(room.data(), body.data(), body.size());
  stream.down.commit(body.size());
  stream.down_ended = true;
  respond(stream, fields, !body.empty());
}

void Http2Connection::respond(Http2Stream& stream, const Fields& fields, bool with_body) {
  if (stream.closed) return;
  std::vector<nghttp2_nv> nva;
  nva.reserve(fields.size());
  for (const auto& [name, value] : fields) nva.push_back(make_nv(name, value));
  nghttp2_data_provider provider{};
  provider.read_callback = tarnel::read_down;
  if (nghttp2_submit_response(session_.get(), stream.id, nva.data(), nva.size(),
                              with_body ? &provider : nullptr) != 0) {
    reset(stream, NGHTTP2_INTERNAL_ERROR);
  }
  write_signal_.notify();
}

void Http2Connection::interim(Http2Stream& stream, const Fields& fields) {
  if (stream.closed) return;
  std::vector<nghttp2_nv> nva;
  nva.reserve(fields.size());
  for (const auto& [name, value] : fields) nva.push_back(make_nv(name, value));
  if (nghttp2_submit_headers(session_.get(), NGHTTP2_FLAG_NONE, stream.id, nullptr, nva.data(),
                             nva.size(), nullptr) < 0) {
    reset(stream, NGHTTP2_INTERNAL_ERROR);
  }
  write_signal_.notify();
}

void Http2Connection::resume(Http2Stream& stream) {
  if (stream.closed) return;
  if (stream.deferred) {
    stream.deferred = false;
    nghttp2_session_resume_data(session_.get(), stream.id);
  }
  write_signal_.notify();
}

void Http2Connection::consume(Http2Stream& stream, std::size_t n) {
  if (n == 0) return;
  // The connection's share is given back even for a closed stream: its bytes are gone as well.
  if (stream.closed) {
    nghttp2_session_consume_connection(session_.get(), n);
  } else {
    nghttp2_session_consume(session_.get(), stream.id, n);
  }
  write_signal_.notify();
}

void Http2Connection::open_upload(Http2Stream& stream) {
  if (stream.closed || stream.up_ended || !stream.keep_up) return;
  nghttp2_session_set_local_window_size(session_.get(), NGHTTP2_FLAG_NONE, stream.id,
                                        kStreamWindow);
  write_signal_.notify();
}

std::size_t Http2Connection::held_down() const {
  std::size_t total = reading_;
  for (const auto& [id, stream] : streams_) total += stream->down.size();
  return total;
}

bool Http2Connection::may_read_down(const Http2Stream& stream) const {
  const std::size_t held = stream.down.size();
  return held < kDownLimit && (held == 0 || held_down() < kDownBudget);
}

asio::awaitable<std::size_t> Http2Connection::room_for_down(Http2Stream& stream) {
  while (!stream.closed && !may_read_down(stream)) {
    ++starved_;
    co_await stream.down_signal.wait();
    --starved_;
  }
  if (stream.closed) co_return 0;
  const std::size_t room = held_down() < kDownBudget ? kChunk : kStarvedRead;
  reading_ += room;
  co_return room;
}

void Http2Connection::release_down(std::size_t room) {
  reading_ -= room;
  wake_starved();
}

void Http2Connection::wake_starved() {
  if (starved_ == 0) return;
  for (auto& [id, stream] : streams_) stream->down_signal.notify();
}

void Http2Connection::drop_upload(Http2Stream& stream) {
  stream.keep_up = false;
  consume(stream, stream.up.size());
  std::string().swap(stream.up);
}

void Http2Connection::reset(Http2Stream& stream, std::uint32_t error_code) {
  if (stream.closed) return;
  nghttp2_submit_rst_stream(session_.get(), NGHTTP2_FLAG_NONE, stream.id, error_code);
  write_signal_.notify();
}

int Http2Connection::on_begin_headers(const nghttp2_frame& frame) {
  if (frame.hd.type == NGHTTP2_HEADERS && frame.headers.cat == NGHTTP2_HCAT_REQUEST) {
    streams_[frame.hd.stream_id] = std::make_shared<Http2Stream>(frame.hd.stream_id, executor_);
  }
  return 0;
}

int Http2Connection::on_header(const nghttp2_frame& frame, std::string_view name,
                               std::string_view value) {
  // Trailers are not passed on: the destination's request is framed before they arrive.
  if (frame.hd.type != NGHTTP2_HEADERS || frame.headers.cat != NGHTTP2_HCAT_REQUEST) return 0;
  auto* stream = find(frame.hd.stream_id);
  if (stream == nullptr || stream->head_too_large) return 0;
  // Counted as SETTINGS_MAX_HEADER_LIST_SIZE counts.
  stream->head_size += name.size() + value.size() + 32;
  if (stream->head_size > kHeaderLimit) {
    stream->head_too_large = true;
    Fields().swap(stream->headers);
    return 0;
  }
  // The session has checked the pseudo-header fields: known, once each, before the others.
  if (name == ":method") {
    stream->method = value;
  } else if (name == ":scheme") {
    stream->scheme.emplace(value);
  } else if (name == ":authority") {
    stream->authority.emplace(value);
  } else if (name == ":path") {
    stream->path = value;
  } else {
    stream->headers.emplace_back(name, value);
  }
  return 0;
}

int Http2Connection::on_frame_recv(const nghttp2_frame& frame) {
  auto* stream = find(frame.hd.stream_id);
  if (stream == nullptr) return 0;
  const bool end_stream = (frame.hd.flags & NGHTTP2_FLAG_END_STREAM) != 0;
  if (frame.hd.type == NGHTTP2_HEADERS && frame.headers.cat == NGHTTP2_HCAT_REQUEST) {
    stream->up_ended = end_stream;
    complete_heads_.push_back(streams_.at(frame.hd.stream_id));
  } else if ((frame.hd.type == NGHTTP2_HEADERS || frame.hd.type == NGHTTP2_DATA) && end_stream) {
    stream->up_ended = true;
    stream->up_signal.notify();
  }
  return 0;
}

int Http2Connection::on_data_chunk(std::int32_t stream_id, const std::uint8_t* data,
                                   std::size_t length) {
  // Both windows reopen only when the destination took the data, or at once when it is dropped.
  auto* stream = find(stream_id);
  if (stream == nullptr || !stream->keep_up) {
    nghttp2_session_consume(session_.get(), stream_id, length);
    return 0;
  }
  stream->up.append(reinterpret_cast<const char*>(data), length);
  stream->up_signal.notify();
  return 0;
}

int Http2Connection::on_frame_send(const nghttp2_frame& frame) {
  if (frame.hd.type != NGHTTP2_HEADERS && frame.hd.type != NGHTTP2_DATA) return 0;
  if ((frame.hd.flags & NGHTTP2_FLAG_END_STREAM) == 0) return 0;
  auto* stream = find(frame.hd.stream_id);
  // The response is complete while the client is still sending a request body nobody reads
  // any more: tell it to stop (RFC 9113, 8.1). A tunnel's END_STREAM is only a half-close.
  if (stream != nullptr && !stream->tunnel && !stream->up_ended) {
    nghttp2_submit_rst_stream(session_.get(), NGHTTP2_FLAG_NONE, stream->id, NGHTTP2_NO_ERROR);
  }
  return 0;
}

int Http2Connection::on_stream_close(std::int32_t stream_id) {
  const auto it = streams_.find(stream_id);
  if (it == streams_.end()) return 0;
  const StreamPtr stream = std::move(it->second);
  streams_.erase(it);
  stream->closed = true;
  // What it held of the request body no longer counts against the connection window.
  if (!stream->up.empty()) {
    nghttp2_session_consume_connection(session_.get(), stream->up.size());
    std::string().swap(stream->up);
  }
  wake_starved();
  stream->up_signal.notify();
  stream->down_signal.notify();
  stream->cancel.emit(asio::cancellation_type::terminal);
  return 0;
}

ssize_t Http2Connection::read_down(std::int32_t stream_id, std::uint8_t* out, std::size_t length,
                                   std::uint32_t& flags) {
  auto* stream = find(stream_id);
  if (stream == nullptr) return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;
  const std::size_t n = std::min(length, stream->down.size());
  if (n > 0) {
    std::memcpy(out, stream->down.data().data(), n);
    stream->down.consume(n);
    stream->down_signal.notify();
    wake_starved();
  }
  if (stream->down.size() == 0 && stream->down_ended) {
    flags |= NGHTTP2_DATA_FLAG_EOF;
  } else if (n == 0) {
    stream->deferred = true;
    return NGHTTP2_ERR_DEFERRED;
  }
  return static_cast<ssize_t>(n);
}

bool Http2Connection::feed(beast::flat_buffer& buffer) {
  const auto data = buffer.cdata();
  const auto rv = nghttp2_session_mem_recv(
      session_.get(), static_cast<const std::uint8_t*>(data.data()), data.size());
  buffer.consume(buffer.size());
  return rv >= 0;
}

void Http2Connection::start_streams() {
  for (auto& stream : complete_heads_) {
    ++tasks_;
    auto& cancel = stream->cancel;
    asio::co_spawn(
        executor_, serve_stream(*this, stream),
        asio::bind_cancellation_slot(cancel.slot(), [this, stream](std::exception_ptr e) {
          // A task that failed on its own leaves no stream hanging.
          if (e) reset(*stream, NGHTTP2_INTERNAL_ERROR);
          --tasks_;
          tasks_signal_.notify();
        }));
  }
  complete_heads_.clear();
}

void Http2Connection::terminate() {
  for (auto& [id, stream] : streams_) {
    stream->closed = true;
    stream->up_signal.notify();
    stream->down_signal.notify();
    stream->cancel.emit(asio::cancellation_type::terminal);
  }
  streams_.clear();
  complete_heads_.clear();
}

asio::awaitable<void> Http2Connection::read_loop(beast::flat_buffer& buffer) {
  for (;;) {
    if (!nghttp2_session_want_read(session_.get())) {
      // Only the writer has work left (a GOAWAY, the last frames); it ends the connection.
      co_await never_.wait();
      co_return;
    }
    error_code ec;
    const auto n = co_await client_.async_read_some(buffer.prepare(kChunk),
                                                    asio::redirect_error(asio::use_awaitable, ec));
    buffer.commit(n);
    if (ec) co_return;
    if (!feed(buffer)) {
      // The session cannot go on (a flood, a failed callback): say goodbye and stop reading.
      nghttp2_session_terminate_session(session_.get(), NGHTTP2_INTERNAL_ERROR);
    }
    start_streams();
    write_signal_.notify();
  }
}

asio::awaitable<void> Http2Connection::write_loop() {
  for (;;) {
    out_.clear();
    while (out_.size() < kWriteBatch) {
      const std::uint8_t* data = nullptr;
      const auto n = nghttp2_session_mem_send(session_.get(), &data);
      if (n < 0) co_return;
      if (n == 0) break;
      out_.append(reinterpret_cast<const char*>(data), static_cast<std::size_t>(n));
    }
    if (!out_.empty()) {
      error_code ec;
      co_await asio::async_write(client_, asio::buffer(out_),
                                 asio::redirect_error(asio::use_awaitable, ec));
      if (ec) co_return;
      continue;
    }
    if (!nghttp2_session_want_read(session_.get()) && !nghttp2_session_want_write(session_.get())) {
      co_return;
    }
    std::string().swap(out_);  // an idle connection holds no write buffer
    co_await write_signal_.wait();
  }
}

asio::awaitable<void> Http2Connection::run(beast::flat_buffer& buffer) {
  if (!session_) co_return;
  const nghttp2_settings_entry settings[] = {
      {NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS, kMaxConcurrentStreams},
      {NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, 0},  // see open_upload
      {NGHTTP2_SETTINGS_MAX_HEADER_LIST_SIZE, kHeaderLimit},
  };
  nghttp2_submit_settings(session_.get(), NGHTTP2_FLAG_NONE, settings, std::size(settings));
  nghttp2_session_set_local_window_size(session_.get(), NGHTTP2_FLAG_NONE, 0, kUploadBudget);

  // The bytes read while the protocol was being detected come first.
  bool alive = feed(buffer);
  if (!alive) nghttp2_session_terminate_session(session_.get(), NGHTTP2_PROTOCOL_ERROR);
  start_streams();
  {
    using namespace asio::experimental::awaitable_operators;
    co_await (read_loop(buffer) || write_loop());
  }

  terminate();
  error_code ignored;
  client_.shutdown(tcp::socket::shutdown_send, ignored);
  client_.close(ignored);
  // The tasks refer to this connection: it lives until the last one has seen its stream end.
  while (tasks_ > 0) co_await tasks_signal_.wait();
}

asio::awaitable<void> Http2Connection::refuse() {
  if (!session_) co_return;
  const nghttp2_settings_entry settings[] = {
      {NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS, 0},
  };
  nghttp2_submit_settings(session_.get(), NGHTTP2_FLAG_NONE, settings, std::size(settings));
  // No stream was processed: the client may try its requests again later.
  constexpr std::string_view reason = "too many HTTP/2 connections";
  nghttp2_submit_goaway(session_.get(), NGHTTP2_FLAG_NONE, 0, NGHTTP2_REFUSED_STREAM,
                        reinterpret_cast<const std::uint8_t*>(reason.data()), reason.size());
  out_.clear();
  for (;;) {
    const std::uint8_t* data = nullptr;
    const auto n = nghttp2_session_mem_send(session_.get(), &data);
    if (n <= 0) break;
    out_.append(reinterpret_cast<const char*>(data), static_cast<std::size_t>(n));
  }
  error_code ec;
  co_await asio::async_write(client_, asio::buffer(out_),
                             asio::redirect_error(asio::use_awaitable, ec));
  // Closing with unread bytes would reset the connection before the client reads the GOAWAY:
  // half-close and let the client close first.
  client_.shutdown(tcp::socket::shutdown_send, ec);
  char discard[1024];
  while (!ec) {
    co_await client_.async_read_some(asio::buffer(discard),
                                     asio::redirect_error(asio::use_awaitable, ec));
  }
  client_.close(ec);
}

// ---- Stream tasks --------------------------------------------------------------------------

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

// Client DATA to the destination, framed as the request announced.
asio::awaitable<void> send_body(Http2Connection& connection, Http2Stream& stream,
                                tcp::socket& socket,
                                http::request_serializer<http::buffer_body>& serializer,
                                UpstreamRequest& request, error_code& failed) {
  connection.open_upload(stream);
  std::string pending;
  for (;;) {
    while (stream.up.empty() && !stream.up_ended && !stream.closed) {
      co_await stream.up_signal.wait();
    }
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
    std::string().swap(pending);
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

  auto socket = co_await dial(*destination, context.deadlines.connect);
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
  std::string pending;
  for (;;) {
    while (stream.up.empty() && !stream.up_ended && !stream.closed) {
      co_await stream.up_signal.wait();
    }
    if (stream.closed) co_return;
    if (stream.up.empty()) {
      error_code ignored;
      socket.shutdown(tcp::socket::shutdown_send, ignored);
      co_return;
    }
    pending.swap(stream.up);
    error_code ec;
    co_await asio::async_write(socket, asio::buffer(pending),
                               asio::redirect_error(asio::use_awaitable, ec));
    connection.consume(stream, pending.size());
    std::string().swap(pending);  // an idle tunnel holds no buffer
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
    if (stream.down.size() == 0) stream.down.shrink_to_fit();  // idle: no buffer
    // Room is set aside only once there is something to read: an idle tunnel takes none.
    error_code ec;
    co_await socket.async_wait(tcp::socket::wait_read,
                               asio::redirect_error(asio::use_awaitable, ec));
    const std::size_t room = co_await connection.room_for_down(stream);
    if (room == 0) co_return;
    std::size_t n = 0;
    if (!ec) {
      // Read straight into the stream's buffer: nothing else touches it until the next await.
      n = socket.read_some(stream.down.prepare(room), ec);
      if (!ec) stream.down.commit(n);
    }
    connection.release_down(room);
    if (ec == asio::error::would_block || ec == asio::error::try_again) continue;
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
  auto socket = co_await open_destination(context, target);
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

}  // namespace

asio::awaitable<void> serve_http2(tcp::socket& client, beast::flat_buffer& buffer,
                                  const ProxyContext& context) {
  // Connections run on several workers.
  static std::atomic<std::size_t> served{0};
  struct Slot {
    ~Slot() { served.fetch_sub(1, std::memory_order_relaxed); }
  } slot;
  const bool refused = served.fetch_add(1, std::memory_order_relaxed) >= kMaxConnections;
  Http2Connection connection(client, context);
  if (refused) {
    co_await connection.refuse();
  } else {
    co_await connection.run(buffer);
  }
}

}  // namespace tarnel
