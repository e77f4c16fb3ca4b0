#pragma once
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "network/logging.hpp"
#include "network/matcher.hpp"

namespace tarnel {

using AddressResolver =
    std::function<boost::asio::awaitable<std::vector<IpAddress>>(std::string host, std::uint16_t)>;

// Built once at start-up, then shared read-only by every connection. The decision log is the only
// piece with a lock of its own.
struct ProxyContext {
  NetworkPolicyMatcher matcher;
  DecisionLog decision_log;
  std::string session_id;
  AddressResolver resolve;  // `resolve_addresses`; tests substitute their own
};

using ProxyContextPtr = std::shared_ptr<const ProxyContext>;

}  // namespace tarnel
