// The SOCKS5 handshake and access decision on fuzzer bytes, through an in-memory stream.
//
// Input: byte 0 picks the operation to fail (0: none), byte 1 the most bytes a read may return
// (0: no limit), the rest is what the client sends. No name lookups and no network: names under
// allowed.test resolve to 127.0.0.1, literals to themselves, everything else to nothing.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <string>
#include <string_view>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/beast/_experimental/test/stream.hpp>

#include "proxy/socks5/handshake.hpp"

namespace {

namespace asio = boost::asio;
namespace test = boost::beast::test;
using tarnel::IpAddress;
using tarnel::SocksError;

asio::awaitable<std::vector<IpAddress>> offline_resolve(std::string host, std::uint16_t) {
  std::vector<IpAddress> out;
  boost::system::error_code ec;
  const auto literal = asio::ip::make_address(host, ec);
  if (!ec) out.push_back(literal);
  constexpr std::string_view suffix = ".allowed.test";
  if (host.size() > suffix.size() && host.ends_with(suffix)) {
    out.push_back(asio::ip::make_address("127.0.0.1"));
  }
  co_return out;
}

const tarnel::ProxyContextPtr& context() {
  static const tarnel::ProxyContextPtr instance = [] {
    const std::vector<std::string> deny{"denied.test", "10.0.0.0/8", "2001:db8::/32"};
    const std::vector<std::string> allow{"*.allowed.test", "127.0.0.1", "::1"};
    auto matcher = tarnel::NetworkPolicyMatcher::create(deny, allow, tarnel::DefaultAction::deny);
    if (!matcher) std::abort();
    return std::make_shared<const tarnel::ProxyContext>(
        tarnel::ProxyContext{std::move(*matcher), tarnel::DecisionLog::open(std::nullopt, "fuzz"),
                             "fuzz", offline_resolve});
  }();
  return instance;
}

asio::awaitable<tl::expected<tarnel::Destination, SocksError>> handshake_and_decide(
    test::stream& stream, std::string& early) {
  auto request = co_await tarnel::socks::handshake(stream);
  if (!request) co_return tl::unexpected(request.error());
  early.assign(request->early_data.begin(), request->early_data.end());
  co_return co_await tarnel::socks::decide(stream, *context(), *request);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  const std::size_t fail_at = data[0] == 0 ? std::numeric_limits<std::size_t>::max() : data[0];
  const std::size_t read_size = data[1] == 0 ? std::numeric_limits<std::size_t>::max() : data[1];

  asio::io_context ioc;
  test::fail_count failures(fail_at);
  test::stream server(ioc, failures);
  test::stream client(ioc);
  server.connect(client);
  server.read_size(read_size);
  server.append({reinterpret_cast<const char*>(data + 2), size - 2});
  server.close_remote();

  std::string early;
  auto result = asio::co_spawn(ioc, handshake_and_decide(server, early), asio::use_future);
  ioc.run();  // everything is in memory: the handshake ends, one way or another
  const auto outcome = result.get();

  const std::string_view written = client.str();
  if (outcome) {
    // Allowed: only the method selection has been sent; the reply waits for the connection.
    if (written != std::string_view("\x05\x00", 2)) std::abort();
    // What followed the request, read or not, is passed on whole and in order.
    const std::string_view input(reinterpret_cast<const char*>(data + 2), size - 2);
    if (!input.ends_with(early + std::string(server.str()))) std::abort();
  } else if (outcome.error().message.empty()) {
    std::abort();
  }
  return 0;
}
