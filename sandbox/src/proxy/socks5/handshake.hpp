#pragma once
// The SOCKS5 handshake up to and including the access decision, over any Asio byte stream. The
// server runs it on its TCP connections; tests and the fuzzer run it on in-memory streams.
//
// Each read takes what the client has sent so far, so that a greeting or a request costs one read
// however the client splits it; the handshake takes its messages from what was read. Bytes a
// client sends right behind its request come back with the request, for the destination.
#include <algorithm>
#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <tl/expected.hpp>

#include "policy/ip_text.hpp"
#include "proxy/context.hpp"
#include "proxy/destination.hpp"
#include "proxy/io_now.hpp"
#include "proxy/socks5/wire.hpp"
#include "text/unicode.hpp"

namespace tarnel::socks {

// What has been read from the client and not yet taken by the handshake. Room for a greeting
// (257 bytes) and a request (262) sent together, and some bytes behind them.
class ClientInput {
 public:
  std::span<const std::uint8_t> bytes() const {
    return std::span(storage_).subspan(begin_, end_ - begin_);
  }
  void consume(std::size_t n) { begin_ += n; }

  // Reads until at least `n` bytes are held; `n` is at most what a message can take.
  template <class Stream>
  boost::asio::awaitable<tl::expected<void, SocksError>> fill(Stream& stream, std::size_t n) {
    if (storage_.size() - begin_ < n) {
      std::copy(storage_.begin() + begin_, storage_.begin() + end_, storage_.begin());
      end_ -= begin_;
      begin_ = 0;
    }
    while (end_ - begin_ < n) {
      boost::system::error_code ec;
      const auto room = boost::asio::buffer(storage_.data() + end_, storage_.size() - end_);
      // The greeting of a client that has just connected is usually there already; later
      // messages wait for the replies before them.
      const auto read =
          end_ == 0 ? co_await read_now(stream, room, ec)
                    : co_await stream.async_read_some(
                          room, boost::asio::redirect_error(boost::asio::use_awaitable, ec));
      end_ += read;
      if (ec == boost::asio::error::eof) co_return tl::unexpected(SocksError::io("early eof"));
      if (ec) co_return tl::unexpected(SocksError::io(ec));
    }
    co_return tl::expected<void, SocksError>{};
  }

 private:
  std::array<std::uint8_t, 1024> storage_{};
  std::size_t begin_ = 0;
  std::size_t end_ = 0;
};

// `send_reply`: 05, REP, 00 and the address part, written in one piece and waited for.
template <class Stream>
boost::asio::awaitable<tl::expected<void, SocksError>> send_reply(
    Stream& stream, Reply reply, std::span<const std::uint8_t> address) {
  const auto bytes = encode_reply(reply, address);
  if (const auto ec = co_await write_now(stream, boost::asio::buffer(bytes)); ec) {
    co_return tl::unexpected(SocksError::io(ec.message()));
  }
  co_return tl::expected<void, SocksError>{};
}

// Greeting and method selection. Only "no authentication" is offered; when the client does not
// offer it, FF is sent and the connection fails.
template <class Stream>
boost::asio::awaitable<tl::expected<void, SocksError>> negotiate_method(Stream& stream,
                                                                        ClientInput& input) {
  if (auto r = co_await input.fill(stream, 2); !r) co_return r;
  const auto version = input.bytes()[0];
  const std::size_t count = input.bytes()[1];
  if (version != kVersion) {
    co_return tl::unexpected(
        SocksError::protocol("unsupported SOCKS version: " + std::to_string(version)));
  }
  if (count == 0) co_return tl::unexpected(SocksError::protocol("no authentication methods"));
  if (auto r = co_await input.fill(stream, 2 + count); !r) co_return r;
  const auto offered = input.bytes().subspan(2, count);
  const bool no_auth =
      std::find(offered.begin(), offered.end(), kNoAuthentication) != offered.end();
  input.consume(2 + count);

  const std::array<std::uint8_t, 2> selection{kVersion,
                                              no_auth ? kNoAuthentication : kNoAcceptableMethod};
  if (const auto ec = co_await write_now(stream, boost::asio::buffer(selection)); ec) {
    co_return tl::unexpected(SocksError::io(ec.message()));
  }
  if (!no_auth) {
    co_return tl::unexpected(SocksError::protocol("no acceptable authentication method"));
  }
  co_return tl::expected<void, SocksError>{};
}

// The request, without any reply: VER CMD RSV ATYP, the address and the port.
template <class Stream>
boost::asio::awaitable<tl::expected<SocksRequest, SocksError>> read_request(Stream& stream,
                                                                            ClientInput& input) {
  namespace asio = boost::asio;
  if (auto r = co_await input.fill(stream, 4); !r) co_return tl::unexpected(r.error());
  const auto head = input.bytes().first(4);
  if (head[0] != kVersion) {
    co_return tl::unexpected(
        SocksError::protocol("unsupported SOCKS version in request: " + std::to_string(head[0])));
  }
  SocksRequest request;
  request.command = head[1];
  const std::uint8_t atyp = head[3];

  // The address, after VER CMD RSV ATYP.
  std::size_t address_end = 4;
  switch (static_cast<AddressType>(atyp)) {
    case AddressType::ipv4: {
      address_end += 4;
      if (auto r = co_await input.fill(stream, address_end); !r)
        co_return tl::unexpected(r.error());
      asio::ip::address_v4::bytes_type v4{};
      std::copy_n(input.bytes().begin() + 4, 4, v4.begin());
      request.host = asio::ip::address_v4(v4).to_string();
      break;
    }
    case AddressType::domain: {
      if (auto r = co_await input.fill(stream, 5); !r) co_return tl::unexpected(r.error());
      const std::size_t length = input.bytes()[4];
      address_end += 1 + length;
      if (auto r = co_await input.fill(stream, address_end); !r)
        co_return tl::unexpected(r.error());
      const auto name = input.bytes().subspan(5, length);
      std::string host(name.begin(), name.end());
      if (!unicode::is_valid_utf8(host)) {
        co_return tl::unexpected(SocksError::protocol("invalid domain encoding"));
      }
      request.host = std::move(host);
      break;
    }
    case AddressType::ipv6: {
      address_end += 16;
      if (auto r = co_await input.fill(stream, address_end); !r)
        co_return tl::unexpected(r.error());
      std::array<std::uint8_t, 16> v6{};
      std::copy_n(input.bytes().begin() + 4, 16, v6.begin());
      request.host = address_text(asio::ip::address_v6(v6));
      break;
    }
    default:
      co_return tl::unexpected(
          SocksError::protocol("unsupported address type: " + std::to_string(atyp)));
  }

  const std::size_t request_end = address_end + 2;
  if (auto r = co_await input.fill(stream, request_end); !r) co_return tl::unexpected(r.error());
  const auto bytes = input.bytes();
  request.dest_bytes.assign(bytes.begin() + 3, bytes.begin() + request_end);
  request.port = static_cast<std::uint16_t>((bytes[address_end] << 8) | bytes[address_end + 1]);
  input.consume(request_end);
  co_return request;
}

// Greeting, request and command check. A request that cannot be read or understood is answered
// with REP 01, a command other than CONNECT with REP 07; a failed reply replaces the error. A read
// cancelled because the server stopped waiting gets no reply: there is none for that.
template <class Stream>
boost::asio::awaitable<tl::expected<SocksRequest, SocksError>> handshake(Stream& stream) {
  ClientInput input;
  if (auto r = co_await negotiate_method(stream, input); !r) co_return tl::unexpected(r.error());

  auto request = co_await read_request(stream, input);
  if (!request && request.error().cause == boost::asio::error::operation_aborted) {
    co_return tl::unexpected(request.error());
  }
  if (!request) {
    const auto address = unspecified_address_part();
    if (auto sent = co_await send_reply(stream, Reply::general_failure, address); !sent) {
      co_return tl::unexpected(sent.error());
    }
    co_return tl::unexpected(request.error());
  }
  if (request->command != kConnect) {
    if (auto sent = co_await send_reply(stream, Reply::command_not_supported, request->dest_bytes);
        !sent) {
      co_return tl::unexpected(sent.error());
    }
    co_return tl::unexpected(
        SocksError::protocol("unsupported command: " + std::to_string(request->command)));
  }
  const auto early = input.bytes();
  request->early_data.assign(early.begin(), early.end());
  co_return request;
}

// Answers a refusal of the destination path with its reply; the connection's error is the
// refusal's, or the send error when the reply cannot be sent.
template <class Stream>
boost::asio::awaitable<SocksError> refuse(Stream& stream, const SocksRequest& request,
                                          const Refused& refused) {
  auto answer = socks_refusal(request, refused);
  if (auto sent = co_await send_reply(stream, answer.reply, answer.address); !sent) {
    co_return sent.error();
  }
  co_return std::move(answer.error);
}

// The access decision, recorded before it is acted on. A refused destination is answered at once
// (REP 02 when denied); an allowed one yields the addresses it was decided on, the only ones to
// connect to.
template <class Stream>
boost::asio::awaitable<tl::expected<Destination, SocksError>> decide(Stream& stream,
                                                                     const ProxyContext& context,
                                                                     const SocksRequest& request) {
  auto destination = co_await decide_destination(
      context, DestinationTarget{Route::socks5, {}, request.host, request.port});
  if (!destination) co_return tl::unexpected(co_await refuse(stream, request, destination.error()));
  co_return std::move(*destination);
}

}  // namespace tarnel::socks
