#pragma once
#include <cstdint>

namespace tarnel {

// How the command's network access is handled; decided by the run sequence, acted on by the
// child environment.
enum class NetworkMode : std::uint8_t {
  Direct = 0,  // leave the child's network settings alone
  Deny = 1,    // offline environment
  Proxy = 2,   // routed through the proxy child's two loopback ports
};

// The proxy child's ports as announced on its readiness line; socks_port 0 means none.
struct ProxyPorts {
  std::uint16_t http_port = 0;
  std::uint16_t socks_port = 0;
};

}  // namespace tarnel
