#pragma once
#include <cstdint>
#include <string_view>

#include <tl/expected.hpp>

#include "proxy/error.hpp"

namespace tarnel {

// The proxy-only mode: validates the policy, binds the SOCKS5 and HTTP listeners on 127.0.0.1,
// writes "OK {http} {socks}" and serves until terminated.
tl::expected<void, ProxyError> run_proxy_service(std::string_view policy_json);

// "OK {http_port} {socks_port}\n" on standard output, flushed.
tl::expected<void, ProxyError> write_ready_line(std::uint16_t http_port, std::uint16_t socks_port);

}  // namespace tarnel
