// Name lookups run side by side on a pool of threads, each waited for until its deadline. The
// system's resolver is replaced by one whose "stuck" names answer only when the test lets them.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "proxy/name_lookup.hpp"

namespace tarnel {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

const auto kLocal = asio::ip::make_address("127.0.0.1");
const auto kStuck = asio::ip::make_address("192.0.2.1");

// Answers "localhost" at once; names starting with "stuck" block until `release`, then answer.
// Its state is shared with the lookups, which may outlive it on the pool's threads.
class StandInResolver {
 public:
  BlockingLookup lookup() {
    return [shared = shared_](const std::string& host, std::uint16_t) {
      if (!host.starts_with("stuck")) return std::vector<IpAddress>{kLocal};
      std::unique_lock lock(shared->mutex);
      ++shared->blocked;
      shared->changed.notify_all();
      shared->changed.wait(lock, [&] { return shared->released; });
      return std::vector<IpAddress>{kStuck};
    };
  }
  bool wait_blocked(int n) {
    std::unique_lock lock(shared_->mutex);
    return shared_->changed.wait_for(lock, 20s, [&] { return shared_->blocked >= n; });
  }
  void release() {
    std::lock_guard lock(shared_->mutex);
    shared_->released = true;
    shared_->changed.notify_all();
  }
  ~StandInResolver() { release(); }

 private:
  struct Shared {
    std::mutex mutex;
    std::condition_variable changed;
    int blocked = 0;
    bool released = false;
  };
  std::shared_ptr<Shared> shared_ = std::make_shared<Shared>();
};

using Result = std::optional<std::vector<IpAddress>>;

void start(asio::io_context& io, LookupPool& pool, std::string host, Result& result) {
  asio::co_spawn(
      io,
      [&pool, host, &result]() -> asio::awaitable<void> {
        result = co_await pool.lookup(host, 80);
      },
      asio::detached);
}

// Runs the loop until `done` holds; bounded so that a failure cannot hang the test.
template <typename Done>
bool run_until(asio::io_context& io, Done done) {
  const auto end = std::chrono::steady_clock::now() + 20s;
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    io.restart();
    io.run_for(10ms);
  }
  return true;
}

TEST(LookupPool, StuckLookupsDoNotHoldUpOthers) {
  StandInResolver resolver;
  asio::io_context io;
  LookupPool pool(resolver.lookup(), 4, 1h);
  Result stuck1, stuck2, local;
  start(io, pool, "stuck1.test", stuck1);
  start(io, pool, "stuck2.test", stuck2);
  io.poll();
  ASSERT_TRUE(resolver.wait_blocked(2));
  start(io, pool, "localhost", local);
  ASSERT_TRUE(run_until(io, [&] { return local.has_value(); }));
  EXPECT_EQ(*local, std::vector<IpAddress>{kLocal});
  EXPECT_FALSE(stuck1 || stuck2);

  resolver.release();
  ASSERT_TRUE(run_until(io, [&] { return stuck1 && stuck2; }));
  EXPECT_EQ(*stuck1, std::vector<IpAddress>{kStuck});
  EXPECT_EQ(*stuck2, std::vector<IpAddress>{kStuck});
}

TEST(LookupPool, PastTheDeadlineNoAddresses) {
  struct Case {
    const char* name;
    std::size_t threads;
    const char* host;  // looked up while "stuck0.test" holds a thread
  };
  const Case cases[] = {
      {"the lookup itself is stuck", 4, "stuck1.test"},
      {"waiting for a thread", 1, "localhost"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    StandInResolver resolver;
    asio::io_context io;
    LookupPool pool(resolver.lookup(), c.threads, 50ms);
    Result first, second;
    start(io, pool, "stuck0.test", first);
    start(io, pool, c.host, second);
    ASSERT_TRUE(run_until(io, [&] { return first && second; }));
    EXPECT_EQ(*first, std::vector<IpAddress>{});
    EXPECT_EQ(*second, std::vector<IpAddress>{});
    // A lookup that ends after its caller gave up changes nothing.
    resolver.release();
  }
}

}  // namespace
}  // namespace tarnel
