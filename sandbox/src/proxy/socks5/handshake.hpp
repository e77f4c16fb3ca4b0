#pragma once
// The SOCKS5 handshake up to and including the access decision, over any Asio byte stream. The
// server runs it on its TCP connections; tests and the fuzzer run it on in-memory streams.
//
// Every read takes exactly the bytes the protocol says come next, however the peer splits them,
// so bytes a client sends right behind its request stay in the stream for the relay.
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
#include "proxy/socks5/wire.hpp"
#include "proxy/write_now.hpp"
#include "text/unicode.hpp"

namespace tarnel::socks {

template <class Stream>
boost::asio::awaitable<tl::expected<void, SocksError>> read_exact(Stream& stream,
                                                                  boost::asio::mutable_buffer out) {
  boost::system::error_code ec;
  co_await boost::asio::async_read(stream, out,
                                   boost::asio::redirect_error(boost::asio::use_awaitable, ec));
  // async_read reports end of stream only when it came before the last expected byte.
  if (ec == boost::asio::error::eof) co_return tl::unexpected(SocksError::io("early eof"));
  if (ec) co_return tl::unexpected(SocksError::io(ec));
  co_return tl::expected<void, SocksError>{};
}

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
boost::asio::awaitable<tl::expected<void, SocksError>> negotiate_method(Stream& stream) {
  std::array<std::uint8_t, 2> head{};
  if (auto r = co_await read_exact(stream, boost::asio::buffer(head)); !r) co_return r;
  if (head[0] != kVersion) {
    co_return tl::unexpected(
        SocksError::protocol("unsupported SOCKS version: " + std::to_string(head[0])));
  }
  if (head[1] == 0) co_return tl::unexpected(SocksError::protocol("no authentication methods"));

  std::array<std::uint8_t, 255> methods{};
  const auto offered = std::span(methods).first(head[1]);
  if (auto r = co_await read_exact(stream, boost::asio::buffer(offered.data(), offered.size()));
      !r) {
    co_return r;
  }
  bool no_auth = false;
  for (const auto method : offered) no_auth = no_auth || method == kNoAuthentication;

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
boost::asio::awaitable<tl::expected<SocksRequest, SocksError>> read_request(Stream& stream) {
  namespace asio = boost::asio;
  std::array<std::uint8_t, 4> head{};
  if (auto r = co_await read_exact(stream, asio::buffer(head)); !r) {
    co_return tl::unexpected(r.error());
  }
  if (head[0] != kVersion) {
    co_return tl::unexpected(
        SocksError::protocol("unsupported SOCKS version in request: " + std::to_string(head[0])));
  }

  SocksRequest request;
  request.command = head[1];
  const std::uint8_t atyp = head[3];
  auto& dest = request.dest_bytes;
  dest.push_back(atyp);
  switch (static_cast<AddressType>(atyp)) {
    case AddressType::ipv4: {
      asio::ip::address_v4::bytes_type v4{};
      if (auto r = co_await read_exact(stream, asio::buffer(v4)); !r) {
        co_return tl::unexpected(r.error());
      }
      dest.insert(dest.end(), v4.begin(), v4.end());
      request.host = asio::ip::address_v4(v4).to_string();
      break;
    }
    case AddressType::domain: {
      std::uint8_t length = 0;
      if (auto r = co_await read_exact(stream, asio::buffer(&length, 1)); !r) {
        co_return tl::unexpected(r.error());
      }
      std::string name(length, '\0');
      if (auto r = co_await read_exact(stream, asio::buffer(name)); !r) {
        co_return tl::unexpected(r.error());
      }
      if (!unicode::is_valid_utf8(name)) {
        co_return tl::unexpected(SocksError::protocol("invalid domain encoding"));
      }
      dest.push_back(length);
      dest.insert(dest.end(), name.begin(), name.end());
      request.host = std::move(name);
      break;
    }
    case AddressType::ipv6: {
      std::array<std::uint8_t, 16> v6{};
      if (auto r = co_await read_exact(stream, asio::buffer(v6)); !r) {
        co_return tl::unexpected(r.error());
      }
      dest.insert(dest.end(), v6.begin(), v6.end());
      request.host = address_text(asio::ip::address_v6(v6));
      break;
    }
    default:
      co_return tl::unexpected(
          SocksError::protocol("unsupported address type: " + std::to_string(atyp)));
  }

  std::array<std::uint8_t, 2> port{};
  if (auto r = co_await read_exact(stream, asio::buffer(port)); !r) {
    co_return tl::unexpected(r.error());
  }
  dest.insert(dest.end(), port.begin(), port.end());
  request.port = static_cast<std::uint16_t>((port[0] << 8) | port[1]);
  co_return request;
}

// Greeting, request and command check. A request that cannot be read or understood is answered
// with REP 01, a command other than CONNECT with REP 07; a failed reply replaces the error. A read
// cancelled because the server stopped waiting gets no reply: there is none for that.
template <class Stream>
boost::asio::awaitable<tl::expected<SocksRequest, SocksError>> handshake(Stream& stream) {
  if (auto r = co_await negotiate_method(stream); !r) co_return tl::unexpected(r.error());

  auto request = co_await read_request(stream);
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
