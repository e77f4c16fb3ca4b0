#pragma once
// Deadlines for a connection's waits, kept by one timer that stays set.
//
// A connection waits on one thing at a time (a request head, a connect, a response head), and
// each wait has a deadline a minute or more away. Racing every wait against a timer of its own
// cost two child coroutines, a timer and, more often than not, a system call to re-arm the
// loop's timer. A watchdog re-arms its timer only for a deadline earlier than the one it is set
// for; a later one is taken up when the timer fires early, so most waits cost no system call.
#include <chrono>
#include <functional>
#include <memory>

#include <boost/asio/any_io_executor.hpp>
#include <boost/beast/core/stream_traits.hpp>
#include <boost/system/error_code.hpp>

namespace tarnel {

class Watchdog {
 public:
  using Clock = std::chrono::steady_clock;

  // The expiry runs on `executor`: the one the watched waits run on, so that it never races them.
  explicit Watchdog(const boost::asio::any_io_executor& executor);
  ~Watchdog();
  Watchdog(const Watchdog&) = delete;
  Watchdog& operator=(const Watchdog&) = delete;

  // From now until `disarm`, `on_expiry` runs once `after` has passed. Replaces any earlier arm.
  void arm(Clock::duration after, std::function<void()> on_expiry);
  void disarm();
  // Whether the last arm's time passed before its disarm.
  bool expired() const;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

// Ends the pending waits of `io`: a socket's are cancelled; a stream that cannot cancel is closed.
template <class Io>
void end_waits(Io& io) {
  boost::system::error_code ignored;
  if constexpr (requires { io.cancel(ignored); }) {
    io.cancel(ignored);
  } else {
    boost::beast::close_socket(io);
  }
}

// A bounded wait on `io`: armed on construction, disarmed when it leaves scope. When the time has
// passed, the waits of `io` end (with `operation_aborted` for a socket) and `expired` is true.
template <class Io>
class BoundedWait {
 public:
  BoundedWait(Watchdog& watchdog, Io& io, Watchdog::Clock::duration after)
      : watchdog_(watchdog), io_(io) {
    restart(after);
  }
  ~BoundedWait() { watchdog_.disarm(); }
  BoundedWait(const BoundedWait&) = delete;
  BoundedWait& operator=(const BoundedWait&) = delete;

  // The wait now ends `after` from now.
  void restart(Watchdog::Clock::duration after) {
    watchdog_.arm(after, [&io = io_] { end_waits(io); });
  }
  bool expired() const { return watchdog_.expired(); }

 private:
  Watchdog& watchdog_;
  Io& io_;
};

}  // namespace tarnel
