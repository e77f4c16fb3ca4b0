// The HTTP/1.1 session as the proxy runs it: on its client sockets.
#include "proxy/http1/session_impl.hpp"

namespace tarnel {

template boost::asio::awaitable<std::optional<Http1Tunnel>> serve_http1<tcp::socket>(
    tcp::socket&, boost::beast::flat_buffer&, const ProxyContext&, Watchdog&);

}  // namespace tarnel
