/*
 * A stub for the proxy-only mode that always fails with a startup error.
 */
#include "network/proxy_service.hpp"

namespace tarnel {

tl::expected<void, ProxyError> run_proxy_service(std::string_view) {
  return tl::unexpected(ProxyError::startup("serving is not built yet"));
}

}  // namespace tarnel
