#pragma once
// Reads and writes that finish without a trip through the event loop when the socket can serve
// them at once, as it nearly always can on loopback.
//
// An asynchronous operation that completes at once still hands its result back through the
// loop's queue, and the loop polls the system for events before it runs the next handler: one
// system call and a queue round per operation. A non-blocking socket is asked directly first;
// only what it cannot serve waits, asynchronously, as before. Other streams (the in-memory ones
// of tests) are always served asynchronously.
#include <type_traits>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/buffers_suffix.hpp>
#include <boost/beast/http/serializer.hpp>
#include <boost/beast/http/write.hpp>
#include <boost/system/error_code.hpp>

namespace tarnel {

namespace io_now_detail {

inline bool would_block(const boost::system::error_code& ec) {
  return ec == boost::asio::error::would_block || ec == boost::asio::error::try_again;
}

template <class Stream>
bool can_use_directly(Stream& stream) {
  if constexpr (std::is_same_v<Stream, boost::asio::ip::tcp::socket>) {
    return stream.non_blocking();
  } else {
    return false;
  }
}

}  // namespace io_now_detail

// async_read_some, tried directly first. For reads that usually find their bytes waiting (the
// first bytes of a fresh connection): when none are there yet, the socket is asked twice.
template <class Stream, class MutableBufferSequence>
boost::asio::awaitable<std::size_t> read_now(Stream& stream, const MutableBufferSequence& buffers,
                                             boost::system::error_code& ec) {
  ec = {};
  if (io_now_detail::can_use_directly(stream)) {
    const std::size_t n = stream.read_some(buffers, ec);
    if (!io_now_detail::would_block(ec)) co_return n;
    ec = {};
  }
  co_return co_await stream.async_read_some(
      buffers, boost::asio::redirect_error(boost::asio::use_awaitable, ec));
}

// http::async_write_header, tried directly first.
template <class Stream, bool isRequest, class Body, class Fields>
boost::asio::awaitable<boost::system::error_code> write_header_now(
    Stream& stream, boost::beast::http::serializer<isRequest, Body, Fields>& serializer) {
  namespace http = boost::beast::http;
  boost::system::error_code ec;
  if (io_now_detail::can_use_directly(stream)) {
    http::write_header(stream, serializer, ec);
    if (!io_now_detail::would_block(ec)) co_return ec;
    ec = {};
  }
  co_await http::async_write_header(stream, serializer,
                                    boost::asio::redirect_error(boost::asio::use_awaitable, ec));
  co_return ec;
}

// http::async_write of what the serializer holds (a whole message, or the body piece a
// buffer_body points at: then `need_buffer` is its success), tried directly first.
template <class Stream, bool isRequest, class Body, class Fields>
boost::asio::awaitable<boost::system::error_code> write_now(
    Stream& stream, boost::beast::http::serializer<isRequest, Body, Fields>& serializer) {
  namespace http = boost::beast::http;
  boost::system::error_code ec;
  if (io_now_detail::can_use_directly(stream)) {
    http::write(stream, serializer, ec);
    if (!io_now_detail::would_block(ec)) co_return ec;
    ec = {};
  }
  co_await http::async_write(stream, serializer,
                             boost::asio::redirect_error(boost::asio::use_awaitable, ec));
  co_return ec;
}

// asio::async_write of a buffer sequence, tried directly first. The socket is offered all that
// is left each time (asio's composed write hands it 64 KiB at a time and goes through the loop's
// queue between pieces); only when it takes nothing does the write wait, for room to write.
template <class Stream, class ConstBufferSequence>
boost::asio::awaitable<boost::system::error_code> write_now(Stream& stream,
                                                            const ConstBufferSequence& buffers) {
  boost::system::error_code ec;
  if constexpr (std::is_same_v<Stream, boost::asio::ip::tcp::socket>) {
    if (stream.non_blocking()) {
      boost::beast::buffers_suffix<ConstBufferSequence> rest(buffers);
      while (boost::asio::buffer_size(rest) > 0) {
        const std::size_t written = stream.write_some(rest, ec);
        if (io_now_detail::would_block(ec)) {
          co_await stream.async_wait(Stream::wait_write,
                                     boost::asio::redirect_error(boost::asio::use_awaitable, ec));
        }
        if (ec) co_return ec;
        rest.consume(written);
      }
      co_return ec;
    }
  }
  co_await boost::asio::async_write(stream, buffers,
                                    boost::asio::redirect_error(boost::asio::use_awaitable, ec));
  co_return ec;
}

}  // namespace tarnel
