#pragma once
#include <string_view>

#include <tl/expected.hpp>

#include "network/proxy_error.hpp"

namespace tarnel {

// The proxy-only mode: validates the policy, binds the SOCKS5 and HTTP listeners on 127.0.0.1,
// writes "OK {http} {socks}" and serves until terminated.
tl::expected<void, ProxyError> run_proxy_service(std::string_view policy_json);

}  // namespace tarnel
