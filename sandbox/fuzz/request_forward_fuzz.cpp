// A request as the HTTP/1.1 session forwards it: head and body read by the session's parser,
// refused when its framing is ambiguous, else re-framed for the destination and written the way
// the session writes it (the head, then the body piece by piece as it is read). What the
// destination reads must be exactly one request, carrying exactly the body the proxy read, with
// nothing after it: anything else is a request smuggled past the proxy's decision.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include <boost/asio/buffer.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/serializer.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>

#include "proxy/http1/request_framing.hpp"
#include "proxy/http1/session.hpp"
#include "proxy/request.hpp"

namespace {

using namespace tarnel;
using boost::system::error_code;

// The destination's side of the connection: everything written to it, in order.
struct Recorder {
  std::string bytes;
  template <class Buffers>
  std::size_t write_some(const Buffers& buffers, error_code& ec) {
    ec = {};
    std::size_t n = 0;
    for (const auto b : boost::beast::buffers_range(buffers)) {
      bytes.append(static_cast<const char*>(b.data()), b.size());
      n += b.size();
    }
    return n;
  }
  template <class Buffers>
  std::size_t write_some(const Buffers& buffers) {
    error_code ec;
    return write_some(buffers, ec);
  }
};

// Small pieces, so that chunk boundaries fall anywhere in the body.
constexpr std::size_t kPiece = 7;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  RequestParser parser;
  parser.header_limit(64 * 1024);
  parser.body_limit(boost::none);
  error_code ec;
  const std::size_t head_size = parser.put(boost::asio::buffer(input.data(), input.size()), ec);
  if (!parser.is_header_done()) return 0;
  const bool folded = has_folded_line(input.substr(0, head_size));
  input.remove_prefix(head_size);
  const auto& head = parser.get();
  if (judge_request_framing(head, parser.chunked(), folded)) return 0;  // refused, nothing sent
  if (head.method() == http::verb::connect) return 0;
  const auto target = request_target(head);
  if (!target) return 0;
  auto request = build_upstream_request(head, *target);
  if (!request) return 0;
  reframe_request(*request, head, parser.chunked(), parser.content_length());

  Recorder destination;
  http::request_serializer<http::buffer_body> serializer{*request};
  http::write_header(destination, serializer, ec);
  if (ec) __builtin_trap();

  // The body as the session streams it: each piece read goes out at once.
  std::string body_read;
  char piece[kPiece];
  while (!parser.is_done()) {
    parser.get().body().data = piece;
    parser.get().body().size = sizeof piece;
    const std::size_t used = parser.put(boost::asio::buffer(input.data(), input.size()), ec);
    input.remove_prefix(used);
    if (ec == http::error::need_buffer) ec = {};
    if (ec == http::error::need_more || (!ec && used == 0 && !parser.is_done())) {
      // The input ends inside the body: the client's end of stream.
      parser.put_eof(ec);
      if (ec) return 0;  // a cut-off body: the session closes both connections
    } else if (ec) {
      return 0;  // a malformed body: the session closes both connections
    }
    const std::size_t n = sizeof piece - parser.get().body().size;
    body_read.append(piece, n);
    if (n == 0 && !parser.is_done()) continue;
    request->body().data = n == 0 ? nullptr : piece;
    request->body().size = n;
    request->body().more = !parser.is_done();
    http::write(destination, serializer, ec);
    if (ec == http::error::need_buffer) ec = {};
    if (ec) __builtin_trap();
  }
  if (!serializer.is_done()) {
    request->body().data = nullptr;
    request->body().size = 0;
    request->body().more = false;
    http::write(destination, serializer, ec);
    if (ec == http::error::need_buffer) ec = {};
    if (ec) __builtin_trap();
  }

  // The destination reads one whole request with that body, and nothing is left over.
  http::request_parser<http::string_body> check;
  check.header_limit(1 << 20);
  check.body_limit(boost::none);
  check.eager(true);
  const auto& bytes = destination.bytes;
  const std::size_t read = check.put(boost::asio::buffer(bytes), ec);
  if (ec || !check.is_done() || read != bytes.size()) __builtin_trap();
  if (check.get().body() != body_read) __builtin_trap();
  if (check.get().method_string() != head.method_string()) __builtin_trap();
  return 0;
}
