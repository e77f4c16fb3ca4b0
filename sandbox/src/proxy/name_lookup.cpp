#include "proxy/name_lookup.hpp"

#include <condition_variable>
#include <list>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <utility>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace tarnel {

namespace asio = boost::asio;

namespace {

struct Waiter;

struct Job {
  std::string host;
  std::uint16_t port = 0;
  std::shared_ptr<Waiter> waiter;
};

// One caller's wait. Its fields belong to the pool's lock.
struct Waiter {
  asio::any_io_executor executor;
  asio::steady_timer* timer = nullptr;  // the caller's; null once the caller has gone
  std::list<Job>::iterator position;    // in the queue while `queued`
  bool queued = false;
  std::optional<std::vector<IpAddress>> result;
};

}  // namespace

// Shared by the pool and its threads, so that a thread stuck in a lookup outlives the pool safely.
struct LookupPool::State {
  State(BlockingLookup f, std::size_t threads) : lookup(std::move(f)), max_threads(threads) {}

  const BlockingLookup lookup;
  const std::size_t max_threads;

  std::mutex mutex;
  std::condition_variable work;
  std::list<Job> queue;  // a job leaves it when a thread takes it or its caller gives up
  std::size_t threads = 0;
  std::size_t idle = 0;  // threads started and not inside a lookup
  bool stopping = false;

  // Under the lock. False when no thread is there to take the job and none can be started.
  static bool submit(const std::shared_ptr<State>& self, Job job) {
    State& state = *self;
    // Every waiting job, this one included, needs a thread of its own that is not inside a lookup.
    if (state.queue.size() + 1 > state.idle && state.threads < state.max_threads) {
      try {
        std::thread([self] { run(self); }).detach();
        ++state.threads;
        ++state.idle;  // counted at once, so that a burst starts no more threads than it has jobs
      } catch (const std::system_error&) {
        if (state.threads == 0) return false;
      }
    }
    auto& waiter = *job.waiter;
    waiter.position = state.queue.insert(state.queue.end(), std::move(job));
    waiter.queued = true;
    state.work.notify_one();
    return true;
  }

  static void run(const std::shared_ptr<State>& self) {
    State& state = *self;
    std::unique_lock lock(state.mutex);
    for (;;) {
      state.work.wait(lock, [&] { return state.stopping || !state.queue.empty(); });
      if (state.queue.empty()) break;  // stopping
      Job job = std::move(state.queue.front());
      state.queue.pop_front();
      job.waiter->queued = false;
      --state.idle;
      lock.unlock();
      auto addresses = state.lookup(job.host, job.port);
      lock.lock();
      ++state.idle;
      auto& waiter = *job.waiter;
      if (waiter.timer == nullptr) continue;  // the caller gave up
      waiter.result = std::move(addresses);
      // The caller is still waiting, so its loop is still there: wake it on that loop.
      asio::post(waiter.executor, [self, waiting = job.waiter] {
        std::lock_guard guard(self->mutex);
        if (waiting->timer != nullptr) waiting->timer->cancel();
      });
    }
    --state.threads;
    --state.idle;
  }
};

LookupPool::LookupPool(BlockingLookup lookup, std::size_t threads,
                       std::chrono::steady_clock::duration deadline)
    : state_(std::make_shared<State>(std::move(lookup), threads)), deadline_(deadline) {}

LookupPool::~LookupPool() {
  std::lock_guard lock(state_->mutex);
  state_->stopping = true;
  state_->work.notify_all();
}

asio::awaitable<std::vector<IpAddress>> LookupPool::lookup(std::string host, std::uint16_t port) {
  asio::steady_timer timer(co_await asio::this_coro::executor, deadline_);
  const auto state = state_;
  const auto waiter = std::make_shared<Waiter>();
  waiter->executor = timer.get_executor();
  waiter->timer = &timer;
  // However the wait ends, the job leaves the queue and its thread will not wake this frame.
  struct Leave {
    State& state;
    Waiter& waiter;
    ~Leave() {
      std::lock_guard lock(state.mutex);
      waiter.timer = nullptr;
      if (waiter.queued) state.queue.erase(waiter.position);
      waiter.queued = false;
    }
  } leave{*state, *waiter};
  bool submitted = false;
  {
    std::lock_guard lock(state->mutex);
    submitted = State::submit(state, Job{std::move(host), port, waiter});
  }
  if (!submitted) co_return std::vector<IpAddress>{};
  boost::system::error_code ec;
  co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  std::vector<IpAddress> addresses;
  {
    std::lock_guard lock(state->mutex);
    if (waiter->result) addresses = std::move(*waiter->result);
  }
  co_return addresses;
}

std::vector<IpAddress> system_lookup(const std::string& host, std::uint16_t port) {
  // The resolver needs a context to belong to; the synchronous lookup runs on this thread.
  thread_local asio::io_context context(1);
  asio::ip::tcp::resolver resolver(context);
  boost::system::error_code ec;
  const auto results = resolver.resolve(host, std::to_string(port), ec);
  std::vector<IpAddress> addresses;
  if (ec) return addresses;
  for (const auto& entry : results) addresses.push_back(entry.endpoint().address());
  return addresses;
}

}  // namespace tarnel
