#include "proxy/socks5/server.hpp"

#include <chrono>
#include <cstdio>
#include <string>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "platform/diagnostics.hpp"
#include "proxy/destination.hpp"
#include "proxy/io_now.hpp"
#include "proxy/socks5/handshake.hpp"
#include "proxy/tunnel.hpp"
#include "proxy/watchdog.hpp"

namespace tarnel {

namespace asio = boost::asio;
using asio::ip::tcp;
using boost::system::error_code;

namespace {

// Errors after which an immediate retry would fail the same way (the pending connection stays
// queued), so the loop would spin and flood standard error.
bool is_resource_exhaustion(const error_code& ec) {
  return ec == asio::error::no_descriptors || ec == asio::error::no_buffer_space ||
         ec == asio::error::no_memory;
}

// The greeting and request, bounded by the request head deadline. A client that stalls in them
// gets no reply, as there is none for that.
asio::awaitable<tl::expected<SocksRequest, SocksError>> handshake_in_time(
    tcp::socket& client, Watchdog& watchdog, Deadlines::Duration deadline) {
  const BoundedWait wait(watchdog, client, deadline);
  auto request = co_await socks::handshake(client);
  if (!request && wait.expired()) co_return tl::unexpected(SocksError::io("handshake timed out"));
  co_return request;
}

asio::awaitable<void> serve_and_report(tcp::socket client, ProxyContextPtr context) {
  // The line is written while the client socket is still open: a client that sees the
  // connection end can rely on the line being there.
  if (auto served = co_await serve_socks_client(client, std::move(context)); !served) {
    write_diagnostic_line("sandbox: SOCKS5 client error: " + served.error().display());
  }
}

asio::awaitable<void> accept_loop(tcp::acceptor listener, ProxyContextPtr context,
                                  ClientPlaceSource client_place) {
  for (;;) {
    // Each client runs on one logical thread (its handshake and both relay directions touch its
    // sockets) while the clients run in parallel.
    auto place = client_place();
    error_code ec;
    tcp::socket client = co_await listener.async_accept(
        place.executor, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) {
      write_diagnostic_line("sandbox: SOCKS5 accept error: " + ec.message());
      if (is_resource_exhaustion(ec)) {
        asio::steady_timer pause(listener.get_executor(), std::chrono::milliseconds(50));
        co_await pause.async_wait(asio::redirect_error(asio::use_awaitable, ec));
      }
      continue;
    }
    // Set once here: asio would set it with the first wait, and the relay needs it anyway.
    client.non_blocking(true, ec);
    asio::co_spawn(place.executor, serve_and_report(std::move(client), context),
                   [hold = place.hold ? place.hold() : nullptr](std::exception_ptr failure) {
                     report_task_failure("SOCKS5 client", failure);
                   });
  }
}

}  // namespace

void start_socks_server(tcp::acceptor listener, ProxyContextPtr context,
                        ClientPlaceSource client_place) {
  const auto executor = listener.get_executor();
  if (!client_place) {
    client_place = [executor] { return ClientPlace{asio::make_strand(executor), nullptr}; };
  }
  asio::co_spawn(
      executor, accept_loop(std::move(listener), std::move(context), std::move(client_place)),
      [](std::exception_ptr failure) { report_task_failure("SOCKS5 accept loop", failure); });
}

asio::awaitable<tl::expected<void, SocksError>> serve_socks_client(tcp::socket& client,
                                                                   ProxyContextPtr context) {
  // A client that stalls in its greeting or request is let go at the request head deadline; it
  // gets no reply, as there is none for that.
  Watchdog watchdog(client.get_executor());
  auto request = co_await handshake_in_time(client, watchdog, context->deadlines.request_head);
  if (!request) co_return tl::unexpected(request.error());
  auto decided = co_await socks::decide(client, *context, *request);
  if (!decided) co_return tl::unexpected(decided.error());

  auto destination = co_await dial(*decided, context->deadlines.connect, watchdog);
  if (!destination) {
    co_return tl::unexpected(co_await socks::refuse(client, *request, destination.error()));
  }

  error_code ec;
  const auto local = destination->local_endpoint(ec);
  const auto bound = ec ? unspecified_address_part() : endpoint_address_part(local);
  if (auto sent = co_await socks::send_reply(client, socks::Reply::succeeded, bound); !sent) {
    co_return tl::unexpected(sent.error());
  }
  if (!request->early_data.empty()) {
    if (const auto ec = co_await write_now(*destination, asio::buffer(request->early_data)); ec) {
      co_return tl::unexpected(SocksError::io(ec.message()));
    }
  }
  co_await relay(client, *destination);
  co_return tl::expected<void, SocksError>{};
}

}  // namespace tarnel
