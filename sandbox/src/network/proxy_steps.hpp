#pragma once
// Steps shared by the HTTP/1.1 and HTTP/2 sides of the proxy port, so that both decide, log and
// report alike.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/system/error_code.hpp>

#include "network/proxy_context.hpp"
#include "network/proxy_request.hpp"

namespace tarnel {

// A decision together with the addresses it was taken on: the only ones that may be connected to.
struct Decided {
  std::vector<IpAddress> addresses;
  NetworkDecision decision;
};

// A plain request: a scheme other than "http" is refused without a lookup; otherwise the
// destination is resolved and decided. Either way the decision is logged under the scheme.
boost::asio::awaitable<Decided> decide_request(const ProxyContext& context,
                                               const RequestTarget& target);

// A CONNECT target, resolved, decided and logged with protocol "connect".
boost::asio::awaitable<Decided> decide_connect(const ProxyContext& context, const std::string& host,
                                               std::uint16_t port);

// The 400 text for an exchange with a destination that failed before its response head.
std::string client_error_text(const boost::system::error_code& ec);

// The CONNECT path's lines on standard error, one whole line per write so that lines of
// concurrent tunnels never interleave.
void report_connect_failure(const std::string& session_id, std::string_view error);
void report_tunnel_error(const std::string& session_id, std::string_view error);

}  // namespace tarnel
