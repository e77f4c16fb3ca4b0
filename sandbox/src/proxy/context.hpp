#pragma once
#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "decision_log/decision_log.hpp"
#include "decision_log/refusal_report.hpp"
#include "policy/matcher.hpp"
#include "proxy/deadlines.hpp"

namespace tarnel {

using AddressResolver =
    std::function<boost::asio::awaitable<std::vector<IpAddress>>(std::string host, std::uint16_t)>;

// The ports the proxy listens on, recorded as each listener is bound, before it is announced. A
// destination on one of them at a loopback or unspecified address is the proxy itself.
class ListeningPorts {
 public:
  void add(std::uint16_t port) {
    for (auto& slot : ports_) {
      std::uint16_t empty = 0;
      if (slot.compare_exchange_strong(empty, port)) return;
    }
  }
  bool contains(std::uint16_t port) const {
    for (const auto& slot : ports_) {
      if (port != 0 && slot.load() == port) return true;
    }
    return false;
  }

 private:
  std::array<std::atomic<std::uint16_t>, 2> ports_{};  // HTTP and SOCKS5
};

// Built once at start-up, then shared read-only by every connection. The decision log is the only
// piece with a lock of its own.
struct ProxyContext {
  NetworkPolicyMatcher matcher;
  DecisionLog decision_log;
  std::string session_id;
  AddressResolver resolve;  // `resolve_addresses`; tests substitute their own
  // Filled in by the service as it binds; the rest of the context never changes.
  std::shared_ptr<ListeningPorts> listening = std::make_shared<ListeningPorts>();
  // Where the proxy child tells its parent about each refusal; null: nobody is told.
  std::shared_ptr<RefusalReport> refusals = nullptr;
  Deadlines deadlines{};  // tests shorten them
};

using ProxyContextPtr = std::shared_ptr<const ProxyContext>;

}  // namespace tarnel
