/*
 * Serves HTTP/2 clients on one TCP socket by driving an nghttp2 server session with coroutines.
 * read_loop feeds client bytes to the session, whose callbacks build Http2Stream objects, collect
 * request heads and bodies, and queue finished heads that start_streams hands to serve_stream
 * tasks. Replies go through answer, respond and interim; body bytes wait in each stream's down
 * buffer, and read_down and send_data copy them into out_, the same batch buffer that write_loop
 * fills from nghttp2_session_mem_send. Upload windows open only through open_upload and consume.
 * Download buffering is capped per stream and per connection by room_for_down and release_down.
 * serve_http2 limits how many connections run at once and refuses extra ones with a GOAWAY.
 */
#include "proxy/http2/connection.hpp"
#include "proxy/http2/session.hpp"

namespace tarnel::http2 {
namespace {

// Points the pair at the strings' bytes without copying them. The casts exist only because
// nghttp2_nv holds non-const pointers; the submit calls copy the fields, so the strings need only
// outlive that call.
nghttp2_nv make_nv(const std::string& name, const std::string& value) {
  return {reinterpret_cast<std::uint8_t*>(const_cast<char*>(name.data())),
          reinterpret_cast<std::uint8_t*>(const_cast<char*>(value.data())), name.size(),
          value.size(), NGHTTP2_NV_FLAG_NONE};
}

// The session's callbacks: each finds its connection in `user_data`. Nothing may throw through
// the C library, so every failure becomes NGHTTP2_ERR_CALLBACK_FAILURE, which ends the session.
Http2Connection& connection_of(void* user_data) {
  // user_data is the `this` passed to nghttp2_session_server_new2 in the constructor, so the
  // connection must stay at one address while its session lives.
  return *static_cast<Http2Connection*>(user_data);
}

// Runs the handler and turns any exception into NGHTTP2_ERR_CALLBACK_FAILURE, so no exception
// crosses the C library.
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

// Written out rather than through guarded because the library expects an ssize_t here. The buffer
// argument is unused: read_down answers with NO_COPY, and the payload is written later in
// send_data.
ssize_t read_down(nghttp2_session*, std::int32_t stream_id, std::uint8_t*, std::size_t length,
                  std::uint32_t* data_flags, nghttp2_data_source*, void* user_data) {
  try {
    return connection_of(user_data).read_down(stream_id, length, *data_flags);
  } catch (...) {
    return NGHTTP2_ERR_CALLBACK_FAILURE;
  }
}

int send_data(nghttp2_session*, nghttp2_frame* frame, const std::uint8_t* framehd,
              std::size_t length, nghttp2_data_source*, void* user_data) {
  return guarded([&] { return connection_of(user_data).send_data(*frame, framehd, length); });
}

}  // namespace

// If any nghttp2 allocation fails, session_ stays empty and both run and refuse return at once.
Http2Connection::Http2Connection(tcp::socket& client, const ProxyContext& context)
    : client_(client),
      context_(context),
      executor_(client.get_executor()),
      write_signal_(executor_),
      tasks_signal_(executor_),
      never_(executor_) {
  nghttp2_session_callbacks* callbacks = nullptr;
  if (nghttp2_session_callbacks_new(&callbacks) != 0) return;
  nghttp2_session_callbacks_set_on_begin_headers_callback(callbacks, http2::on_begin_headers);
  nghttp2_session_callbacks_set_on_header_callback(callbacks, http2::on_header);
  nghttp2_session_callbacks_set_on_frame_recv_callback(callbacks, http2::on_frame_recv);
  nghttp2_session_callbacks_set_on_data_chunk_recv_callback(callbacks, on_data_chunk_recv);
  nghttp2_session_callbacks_set_on_frame_send_callback(callbacks, http2::on_frame_send);
  nghttp2_session_callbacks_set_on_stream_close_callback(callbacks, http2::on_stream_close);
  nghttp2_session_callbacks_set_send_data_callback(callbacks, http2::send_data);
  nghttp2_option* option = nullptr;
  if (nghttp2_option_new(&option) == 0) {
    // Stream windows open only as far as the destination has taken the data.
    nghttp2_option_set_no_auto_window_update(option, 1);
    // The session keeps no state for closed streams, so a stream leaves streams_ as soon as
    // on_stream_close runs.
    nghttp2_option_set_no_closed_streams(option, 1);
    nghttp2_session* session = nullptr;
    if (nghttp2_session_server_new2(&session, callbacks, this, option) == 0) {
      session_.reset(session);
    }
    nghttp2_option_del(option);
  }
  // The session keeps its own copy of the callbacks, so they can be freed here.
  nghttp2_session_callbacks_del(callbacks);
}

// Returns a non-owning pointer, which is valid only while the stream is still in streams_.
Http2Stream* Http2Connection::find(std::int32_t stream_id) const {
  const auto it = streams_.find(stream_id);
  return it == streams_.end() ? nullptr : it->second.get();
}

// Sends a whole response in one step. Header names are lowercased as HTTP/2 requires. The body is
// copied into down and marked ended, so read_down sets EOF after its last byte. An empty body
// submits no data provider, so the HEADERS frame itself carries END_STREAM.
void Http2Connection::answer(Http2Stream& stream, const ProxyResponse& response) {
  if (stream.closed) return;
  // Any request body still held is given back to the windows first, because nobody will read it
  // now.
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

// When with_body is false, the response ends with its HEADERS frame. If the submit fails, the
// stream is reset. The notify wakes write_loop so the queued frames go out.
void Http2Connection::respond(Http2Stream& stream, const Fields& fields, bool with_body) {
  if (stream.closed) return;
  std::vector<nghttp2_nv> nva;
  nva.reserve(fields.size());
  for (const auto& [name, value] : fields) nva.push_back(make_nv(name, value));
  nghttp2_data_provider provider{};
  provider.read_callback = http2::read_down;
  if (nghttp2_submit_response(session_.get(), stream.id, nva.data(), nva.size(),
                              with_body ? &provider : nullptr) != 0) {
    reset(stream, NGHTTP2_INTERNAL_ERROR);
  }
  write_signal_.notify();
}

// Sends HEADERS without END_STREAM and without a body. nghttp2_submit_headers returns the stream
// id on success, so only a negative result counts as failure.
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

// read_down defers a stream whose down buffer is empty and not ended. This asks the session to
// call it again. Clearing the flag means resume_data is called at most once per deferral.
void Http2Connection::resume(Http2Stream& stream) {
  if (stream.closed) return;
  if (stream.deferred) {
    stream.deferred = false;
    nghttp2_session_resume_data(session_.get(), stream.id);
  }
  write_signal_.notify();
}

// Gives n received bytes back to the client's flow-control windows once the destination has taken
// them. This is what lets the client send more.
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

// Streams start with a window of 0 (see run), so a client cannot send a request body until this
// raises the stream's window to kStreamWindow. It does nothing if the body has ended or was
// dropped.
void Http2Connection::open_upload(Http2Stream& stream) {
  if (stream.closed || stream.up_ended || !stream.keep_up) return;
  nghttp2_session_set_local_window_size(session_.get(), NGHTTP2_FLAG_NONE, stream.id,
                                        kStreamWindow);
  write_signal_.notify();
}

// Totals the bytes buffered for all responses plus the bytes reserved by reads still in flight
// (reading_).
std::size_t Http2Connection::held_down() const {
  std::size_t total = reading_;
  for (const auto& [id, stream] : streams_) total += stream->down.size();
  return total;
}

// A stream may read more while it holds less than kDownLimit, and either holds nothing or the
// connection total is under kDownBudget. An empty stream can therefore always read, even when
// other streams have used up the budget.
bool Http2Connection::may_read_down(const Http2Stream& stream) const {
  const std::size_t held = stream.down.size();
  return held < kDownLimit && (held == 0 || held_down() < kDownBudget);
}

// Waits until the stream may read, counting itself in starved_ so wake_starved knows someone is
// waiting. Returns 0 once the stream is closed. Otherwise it reserves the room in reading_;
// release_down must later undo exactly that amount.
asio::awaitable<std::size_t> Http2Connection::room_for_down(Http2Stream& stream) {
  while (!stream.closed && !may_read_down(stream)) {
    ++starved_;
    co_await stream.down_signal.wait();
    --starved_;
  }
  if (stream.closed) co_return 0;
  // The connection can be over budget here only for a stream that holds nothing, and such a stream
  // gets the smaller kStarvedRead instead of kChunk.
  const std::size_t room = held_down() < kDownBudget ? kChunk : kStarvedRead;
  reading_ += room;
  co_return room;
}

// Releasing the reservation lowers held_down, so waiting streams are woken to check again.
void Http2Connection::release_down(std::size_t room) {
  reading_ -= room;
  wake_starved();
}

// Notifies every stream, not just the waiting ones; each waiter re-checks may_read_down in its
// loop.
void Http2Connection::wake_starved() {
  if (starved_ == 0) return;
  for (auto& [id, stream] : streams_) stream->down_signal.notify();
}

// Once keep_up is false, on_data_chunk gives later DATA back at once. Bytes already held are
// returned to the windows here, and the swap frees their memory.
void Http2Connection::drop_upload(Http2Stream& stream) {
  stream.keep_up = false;
  consume(stream, stream.up.size());
  std::string().swap(stream.up);
}

// Only queues RST_STREAM. The stream is actually removed in on_stream_close, after the session has
// handled the reset.
void Http2Connection::reset(Http2Stream& stream, std::uint32_t error_code) {
  if (stream.closed) return;
  nghttp2_submit_rst_stream(session_.get(), NGHTTP2_FLAG_NONE, stream.id, error_code);
  write_signal_.notify();
}

// Creates a stream only for a request's first HEADERS; trailers reach the existing one. Ownership
// is shared so that a task can keep its stream after it leaves streams_.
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
  // Past the limit, the fields collected so far are freed and later ones are ignored. Only the
  // flag stays on the stream.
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

// A request HEADERS frame completes the head: the stream is queued for start_streams, and its
// upload has already ended if that frame carried END_STREAM. Otherwise, trailers or DATA with
// END_STREAM end the upload and wake its reader.
int Http2Connection::on_frame_recv(const nghttp2_frame& frame) {
  auto* stream = find(frame.hd.stream_id);
  if (stream == nullptr) return 0;
  const bool end_stream = (frame.hd.flags & NGHTTP2_FLAG_END_STREAM) != 0;
  if (frame.hd.type == NGHTTP2_HEADERS && frame.headers.cat == NGHTTP2_HCAT_REQUEST) {
    stream->up_ended = end_stream;
    // The task is started later by start_streams, after nghttp2_session_mem_recv has returned, not
    // from inside this callback.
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
  // With no stream, or an upload that was dropped, the bytes are returned at once so the client's
  // windows do not stay closed.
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

// A local owner keeps the stream object alive after it is erased. Marking it closed turns the
// other methods into no-ops for it. Waking both signals and emitting terminal cancellation make
// its task stop waiting.
int Http2Connection::on_stream_close(std::int32_t stream_id) {
  const auto it = streams_.find(stream_id);
  if (it == streams_.end()) return 0;
  const StreamPtr stream = std::move(it->second);
  streams_.erase(it);
  stream->closed = true;
  // What it held of the request body no longer counts against the connection window.
  if (!stream->up.empty()) {
    // Only the connection window is given back, because the session no longer tracks this stream.
    nghttp2_session_consume_connection(session_.get(), stream->up.size());
    std::string().swap(stream->up);
  }
  // The closed stream's down buffer no longer counts toward held_down, so other streams may now
  // read.
  wake_starved();
  stream->up_signal.notify();
  stream->down_signal.notify();
  stream->cancel.emit(asio::cancellation_type::terminal);
  return 0;
}

// Offers bytes without copying them; send_data copies them later. For example, with length 16384:
// 100 bytes held and ended gives 100 plus EOF; 100 held, not ended gives 100; empty and not ended
// defers; empty and ended gives 0 plus EOF, which ends the stream.
ssize_t Http2Connection::read_down(std::int32_t stream_id, std::size_t length,
                                   std::uint32_t& flags) {
  auto* stream = find(stream_id);
  // A temporal failure resets only this stream, not the whole session.
  if (stream == nullptr) return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;
  const std::size_t n = std::min(length, stream->down.size());
  if (n == stream->down.size() && stream->down_ended) {
    flags |= NGHTTP2_DATA_FLAG_EOF;
  } else if (n == 0) {
    stream->deferred = true;
    return NGHTTP2_ERR_DEFERRED;
  }
  flags |= NGHTTP2_DATA_FLAG_NO_COPY;
  return static_cast<ssize_t>(n);
}

// Builds the DATA frame in out_: the 9-byte header, then the pad-length byte, the payload and the
// padding. Because out_ is the batch that write_loop is filling, this frame keeps its place among
// the other frames.
int Http2Connection::send_data(const nghttp2_frame& frame, const std::uint8_t* head,
                               std::size_t length) {
  // A full batch goes out first; the session offers this frame again after it.
  if (out_.size() >= kWriteBatch) return NGHTTP2_ERR_WOULDBLOCK;
  auto* stream = find(frame.hd.stream_id);
  if (stream == nullptr || stream->down.size() < length) {
    return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;  // resets this stream only
  }
  constexpr std::size_t kFrameHeadSize = 9;
  const std::size_t padding = frame.data.padlen;  // none unless a padding callback is set
  out_.append(reinterpret_cast<const char*>(head), kFrameHeadSize);
  // padlen counts the pad-length byte itself. For example, padlen 5 writes the byte 4 followed by
  // 4 zero bytes.
  if (padding > 0) out_.push_back(static_cast<char>(padding - 1));
  out_.append(static_cast<const char*>(stream->down.data().data()), length);
  if (padding > 1) out_.append(padding - 1, '\0');
  if (length > 0) {
    // Bytes leave down only here, which frees budget for this stream and for starved ones.
    stream->down.consume(length);
    stream->down_signal.notify();
    wake_starved();
  }
  return 0;
}

// The session handles all the bytes synchronously, running the callbacks above before it returns.
// The buffer is emptied whatever the outcome, and a negative result means the session cannot go
// on.
bool Http2Connection::feed(beast::flat_buffer& buffer) {
  const auto data = buffer.cdata();
  const auto rv = nghttp2_session_mem_recv(
      session_.get(), static_cast<const std::uint8_t*>(data.data()), data.size());
  buffer.consume(buffer.size());
  return rv >= 0;
}

// Starts one serve_stream task for each head queued during the last feed. tasks_ lets run wait for
// them to finish. Binding the stream's cancellation slot lets on_stream_close and terminate stop
// the task. The handler holds a shared_ptr, so the stream it resets is still valid.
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

// Runs once both loops have ended: it closes every stream and cancels its task. Heads that were
// never started are dropped.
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

// When the session wants no more input, it waits on never_ until write_loop finishes and the || in
// run cancels it.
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
    // An error or end of file ends this loop, and the || in run then cancels write_loop.
    if (ec) co_return;
    if (!feed(buffer)) {
      // The session cannot go on (a flood, a failed callback): say goodbye and stop reading.
      nghttp2_session_terminate_session(session_.get(), NGHTTP2_INTERNAL_ERROR);
    }
    // Feeding may have queued replies such as SETTINGS acknowledgements or window updates, so the
    // writer is woken after each read.
    start_streams();
    write_signal_.notify();
  }
}

// Gathers frames into out_ until it reaches kWriteBatch; send_data appends DATA frames to the same
// buffer. A negative nghttp2_session_mem_send result, or a session that wants neither to read nor
// to write, ends the loop and with it the connection.
asio::awaitable<void> Http2Connection::write_loop() {
  for (;;) {
    // clear keeps the buffer's capacity for the next batch.
    out_.clear();
    while (out_.size() < kWriteBatch) {
      const std::uint8_t* data = nullptr;
      const auto n = nghttp2_session_mem_send(session_.get(), &data);
      if (n < 0) co_return;
      if (n == 0) break;
      out_.append(reinterpret_cast<const char*>(data), static_cast<std::size_t>(n));
    }
    if (!out_.empty()) {
      // A true result from write_now ends the loop. Otherwise the session is polled again at once,
      // because there may be more to send.
      if (co_await write_now(client_, asio::buffer(out_))) co_return;
      continue;
    }
    if (!nghttp2_session_want_read(session_.get()) && !nghttp2_session_want_write(session_.get())) {
      co_return;
    }
    std::string().swap(out_);  // an idle connection holds no write buffer
    co_await write_signal_.wait();
  }
}

// Announces the settings, widens the connection window and handles the bytes read earlier. It then
// runs both loops until one ends, closes the socket, and waits for every stream task before
// returning.
asio::awaitable<void> Http2Connection::run(beast::flat_buffer& buffer) {
  if (!session_) co_return;
  const nghttp2_settings_entry settings[] = {
      {NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS, kMaxConcurrentStreams},
      {NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, 0},  // see open_upload
      {NGHTTP2_SETTINGS_MAX_HEADER_LIST_SIZE, kHeaderLimit},
  };
  nghttp2_submit_settings(session_.get(), NGHTTP2_FLAG_NONE, settings, std::size(settings));
  // Stream 0 is the connection as a whole: every upload together may hold up to kUploadBudget
  // bytes unread, while each stream's own window stays 0 until open_upload.
  nghttp2_session_set_local_window_size(session_.get(), NGHTTP2_FLAG_NONE, 0, kUploadBudget);

  // The bytes read while the protocol was being detected come first.
  bool alive = feed(buffer);
  // Terminating queues a GOAWAY, which write_loop still sends.
  if (!alive) nghttp2_session_terminate_session(session_.get(), NGHTTP2_PROTOCOL_ERROR);
  start_streams();
  {
    using namespace asio::experimental::awaitable_operators;
    // The || operator cancels the other loop as soon as one of them finishes.
    co_await (read_loop(buffer) || write_loop());
  }

  // Streams are closed and their tasks cancelled before the socket goes away.
  terminate();
  error_code ignored;
  client_.shutdown(tcp::socket::shutdown_send, ignored);
  client_.close(ignored);
  // The tasks refer to this connection: it lives until the last one has seen its stream end.
  while (tasks_ > 0) co_await tasks_signal_.wait();
}

// Advertises zero concurrent streams and a GOAWAY with last stream id 0, then writes those frames
// directly without running the loops. Client input is never fed to the session.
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
  // Read data is discarded until the client closes or an error occurs. If the write or shutdown
  // already failed, ec is set and this loop is skipped.
  while (!ec) {
    co_await client_.async_read_some(asio::buffer(discard),
                                     asio::redirect_error(asio::use_awaitable, ec));
  }
  client_.close(ec);
}

}  // namespace tarnel::http2

namespace tarnel {

// Counts live connections across the whole process, and the Slot destructor undoes the count on
// every exit. fetch_add returns the count before this connection, so if kMaxConnections
// connections are already counted, this one is refused. A refused connection stays counted until
// it ends.
boost::asio::awaitable<void> serve_http2(boost::asio::ip::tcp::socket& client,
                                         boost::beast::flat_buffer& buffer,
                                         const ProxyContext& context) {
  // Connections run on several workers.
  static std::atomic<std::size_t> served{0};
  struct Slot {
    ~Slot() { served.fetch_sub(1, std::memory_order_relaxed); }
  } slot;
  const bool refused = served.fetch_add(1, std::memory_order_relaxed) >= http2::kMaxConnections;
  // The connection is built in both cases, because refuse needs its session to encode the SETTINGS
  // and GOAWAY frames.
  http2::Http2Connection connection(client, context);
  if (refused) {
    co_await connection.refuse();
  } else {
    co_await connection.run(buffer);
  }
}

}  // namespace tarnel
