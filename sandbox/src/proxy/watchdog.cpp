#include "proxy/watchdog.hpp"

#include <utility>

#include <boost/asio/error.hpp>
#include <boost/asio/steady_timer.hpp>

namespace tarnel {

namespace asio = boost::asio;

// Shared with the timer's pending wait, which may complete after the watchdog is gone.
struct Watchdog::State : std::enable_shared_from_this<State> {
  explicit State(const asio::any_io_executor& executor) : timer(executor) {}

  asio::steady_timer timer;
  Clock::time_point deadline = Clock::time_point::max();  // max: nothing watched
  std::function<void()> on_expiry;
  bool waiting = false;  // a wait is pending on the timer, for timer.expiry()
  bool expired = false;

  void wait_until(Clock::time_point when) {
    timer.expires_at(when);  // completes a pending wait with operation_aborted
    waiting = true;
    timer.async_wait([self = shared_from_this()](const boost::system::error_code& ec) {
      // A cancelled wait was replaced by a newer one, or the watchdog is gone.
      if (ec != asio::error::operation_aborted) self->fired();
    });
  }

  void fired() {
    waiting = false;
    if (deadline == Clock::time_point::max()) return;  // idle until the next arm
    if (Clock::now() < deadline) {
      wait_until(deadline);  // the deadline moved on since the timer was set
      return;
    }
    expired = true;
    deadline = Clock::time_point::max();
    if (auto action = std::exchange(on_expiry, nullptr)) action();
  }
};

Watchdog::Watchdog(const asio::any_io_executor& executor)
    : state_(std::make_shared<State>(executor)) {}

Watchdog::~Watchdog() {
  state_->on_expiry = nullptr;
  state_->deadline = Clock::time_point::max();
  state_->timer.cancel();
}

void Watchdog::arm(Clock::duration after, std::function<void()> on_expiry) {
  auto& state = *state_;
  state.deadline = Clock::now() + after;
  state.on_expiry = std::move(on_expiry);
  state.expired = false;
  if (!state.waiting || state.deadline < state.timer.expiry()) state.wait_until(state.deadline);
}

void Watchdog::disarm() {
  state_->deadline = Clock::time_point::max();
  state_->on_expiry = nullptr;
}

bool Watchdog::expired() const {
  return state_->expired;
}

}  // namespace tarnel
