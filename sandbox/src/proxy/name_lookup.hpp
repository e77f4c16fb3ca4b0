#pragma once
// Name lookups away from the event loops. The system's resolver blocks its thread, and Asio gives
// each event loop a single lookup thread, so one name that never resolves would hold up every
// later lookup of its loop. Here lookups run side by side on a small pool of threads, and the
// caller waits for each at most until its deadline.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "policy/matcher.hpp"

namespace tarnel {

// A lookup that blocks its thread until it has an answer: the system's resolver, or a stand-in in
// tests. Returns the addresses in the resolver's order, possibly repeated; none on failure.
using BlockingLookup =
    std::function<std::vector<IpAddress>(const std::string& host, std::uint16_t port)>;

class LookupPool {
 public:
  // At most `threads` lookups run at once; others wait for a thread, their wait counting against
  // their deadline.
  LookupPool(BlockingLookup lookup, std::size_t threads,
             std::chrono::steady_clock::duration deadline);
  // Threads still inside a lookup are left to finish it on their own.
  ~LookupPool();
  LookupPool(const LookupPool&) = delete;
  LookupPool& operator=(const LookupPool&) = delete;

  // The lookup's addresses; none when it is not done by the deadline, when no thread can be
  // started, or when the awaiting coroutine is cancelled. Never fails.
  boost::asio::awaitable<std::vector<IpAddress>> lookup(std::string host, std::uint16_t port);

 private:
  struct State;
  std::shared_ptr<State> state_;
  std::chrono::steady_clock::duration deadline_;
};

// The system's resolver (getaddrinfo), for a TCP connection to host and port.
std::vector<IpAddress> system_lookup(const std::string& host, std::uint16_t port);

// How long a request waits for the addresses of its destination, and how many lookups run at once.
inline constexpr auto kLookupDeadline = std::chrono::seconds(10);
inline constexpr std::size_t kLookupThreads = 16;

}  // namespace tarnel
