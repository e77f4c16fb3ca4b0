// parse_authority over arbitrary text: never crashes, and a success keeps its promises.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "proxy/request.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  const auto default_port = static_cast<std::uint16_t>(data[0] << 8 | data[1]);
  const std::string_view text(reinterpret_cast<const char*>(data + 2), size - 2);
  const auto result = tarnel::parse_authority(text, default_port);
  if (result) {
    // The host is a piece of the input; a text without ':' keeps the default port.
    if (text.find(result->host) == std::string_view::npos) __builtin_trap();
    if (text.find(':') == std::string_view::npos && result->port != default_port) __builtin_trap();
  } else if (result.error().kind != tarnel::ProxyError::Kind::Request) {
    __builtin_trap();
  }
  return 0;
}
