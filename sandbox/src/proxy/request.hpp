#pragma once
// Reading the destination out of a proxied request, rebuilding the request for the destination,
// and the answers the proxy gives itself (400, 403, 502).
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>
#include <tl/expected.hpp>

#include "policy/matcher.hpp"
#include "proxy/error.hpp"

namespace tarnel {

namespace http = boost::beast::http;

using RequestHead = http::request_header<>;
using UpstreamRequest = http::request<http::buffer_body>;
using ProxyResponse = http::response<http::string_body>;

// The pieces of a request target as written: absolute form ("http://host:80/p?q"), authority form
// ("host:443"), origin form ("/p?q") or "*".
struct TargetParts {
  std::optional<std::string_view> scheme;
  std::optional<std::string_view> authority;
  std::string_view path;  // path and query; may be empty
};
tl::expected<TargetParts, ProxyError> split_target(std::string_view target);

struct Authority {
  std::string host;  // without brackets
  std::uint16_t port = 0;
};
// Host and port of an authority text; user information is dropped, a missing port is
// `default_port`. Port errors carry the messages of the unsigned integer reader.
tl::expected<Authority, ProxyError> parse_authority(std::string_view text,
                                                    std::uint16_t default_port);

// The destination of a plain (non-CONNECT) request.
struct RequestTarget {
  std::string scheme;  // "http" when the target names none
  std::string host;
  std::uint16_t port = 0;
  std::string path;  // path and query, "/" when there is none
};
tl::expected<RequestTarget, ProxyError> request_target(const RequestHead& request);
// The same from the target's pieces as given; the "host" header of `request` stands in for a
// missing authority. HTTP/2 requests carry their scheme, authority and path as separate fields.
tl::expected<RequestTarget, ProxyError> request_target(const TargetParts& parts,
                                                       const RequestHead& request);

// The request head for the destination: same method, origin-form target, the first value of every
// header but "proxy-authorization" and "proxy-connection", and "host" set to the authority with
// its port. The body is streamed in afterwards through the buffer body.
tl::expected<UpstreamRequest, ProxyError> build_upstream_request(const RequestHead& request,
                                                                 const RequestTarget& target);

// "Blocked by sandbox network policy\nDestination: ...\nReason: ...\n[Matched rule: ...\n]"
std::string blocked_body(std::string_view host, std::uint16_t port,
                         const NetworkDecision& decision);

// A 1xx response other than 101: a final response follows it on the same request.
inline bool is_interim(unsigned status) {
  return status >= 100 && status < 200 && status != 101;
}

// Responses of the proxy's own: "Content-Type: text/plain", the body as given, plus framing.
ProxyResponse blocked_response(std::string body);
ProxyResponse bad_request_response(std::string message);
ProxyResponse bad_gateway_response(std::string message);
ProxyResponse loop_detected_response(std::string message);    // 508: the destination is the proxy
ProxyResponse request_timeout_response(std::string message);  // 408: the request head stalled
ProxyResponse gateway_timeout_response(std::string message);  // 504: the response head stalled

// The host and port of a CONNECT request's authority-form target (HTTP/2: its ":authority"), or
// the body of the 400 answer: "Missing CONNECT authority" when there is none, else the display
// text of the authority's error. A CONNECT without a port means port 443.
tl::expected<Authority, std::string> connect_target(std::optional<std::string_view> target);

}  // namespace tarnel
