// Request heads as the HTTP/1.1 session reads them, through every step of the request handler
// that needs no network: target reading, the upstream request and the proxy's own answers.
#include <cstddef>
#include <cstdint>
#include <string>

#include <boost/asio/buffer.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/serializer.hpp>
#include <boost/beast/http/write.hpp>

#include "proxy/http1/session.hpp"
#include "proxy/request.hpp"

namespace {

using namespace tarnel;

// Serializes a message into memory, as the session would write it.
template <class Message>
std::string wire(Message& message) {
  std::string out;
  http::serializer<Message::is_request::value, typename Message::body_type> serializer{message};
  serializer.split(true);  // the head on its own, as the session writes it before any body
  boost::system::error_code ec;
  do {
    serializer.next(ec, [&](boost::system::error_code&, const auto& buffers) {
      for (const auto b : boost::beast::buffers_range(buffers)) {
        out.append(static_cast<const char*>(b.data()), b.size());
      }
      serializer.consume(boost::asio::buffer_size(buffers));
    });
  } while (!ec && !serializer.is_header_done());
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  RequestParser parser;
  parser.header_limit(64 * 1024);
  parser.body_limit(boost::none);
  boost::system::error_code ec;
  parser.put(boost::asio::buffer(data, size), ec);
  if (ec || !parser.is_header_done()) return 0;
  const auto& head = parser.get();

  if (head.method() == http::verb::connect) {
    const auto parts = split_target(head.target());
    if (parts && parts->authority) {
      const auto authority = parse_authority(*parts->authority, 443);
      if (authority) {
        const NetworkDecision decision{true, DecisionReason::deny_list, authority->host};
        auto response = blocked_response(blocked_body(authority->host, authority->port, decision));
        wire(response);
      }
    }
    return 0;
  }
  const auto target = request_target(head);
  if (!target) {
    auto response = bad_request_response(target.error().display());
    wire(response);
    return 0;
  }
  auto upstream = build_upstream_request(head, *target);
  if (upstream) {
    // The rebuilt head must serialize and read back as a request for the same path.
    const std::string text = wire(*upstream);
    http::request_parser<http::empty_body> check;
    check.header_limit(1 << 20);
    check.body_limit(boost::none);  // only the head is read back; a large Content-Length is fine
    check.put(boost::asio::buffer(text), ec);
    if ((ec && ec != http::error::need_more) || !check.is_header_done() ||
        check.get().target() != target->path) {
      __builtin_trap();
    }
  }
  return 0;
}
