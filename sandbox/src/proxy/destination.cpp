#include "proxy/destination.hpp"

#include <algorithm>
#include <chrono>
#include <optional>
#include <span>
#include <variant>

#include <boost/asio/error.hpp>
#include <boost/asio/ip/address.hpp>

#include "decision_log/session.hpp"
#include "policy/ip_text.hpp"
#include "proxy/addresses.hpp"
#include "proxy/steps.hpp"

namespace tarnel {

namespace asio = boost::asio;
using asio::ip::tcp;

namespace {

struct NamedHost {};
struct InvalidHost {};
// What a host text is: an address (with the scope of its zone id, if any), a name, or neither.
using HostKind = std::variant<IpAddress, NamedHost, InvalidHost>;

bool is_zone_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '.' || c == '_' || c == '~';
}

bool is_link_local(const asio::ip::address_v6& address) {
  const auto bytes = address.to_bytes();
  return bytes[0] == 0xFE && (bytes[1] & 0xC0) == 0x80;
}

// Address texts are read by one set of rules on every platform. The system's readers take any
// text after "%" as a zone id, so "::ffff:127.0.0.3%.allowed.test" would be both an address to
// dial and a name under "allowed.test": a zone id is taken only where it means something.
HostKind classify_host(std::string_view host) {
  if (const auto percent = host.find('%'); percent != std::string_view::npos) {
    const auto address = parse_ipv6_text(host.substr(0, percent));
    const auto zone = host.substr(percent + 1);
    if (!address || !is_link_local(*address) || zone.empty() ||
        !std::all_of(zone.begin(), zone.end(), is_zone_char)) {
      return InvalidHost{};
    }
    // The system maps the zone to its interface's scope: a number, or (where the system knows
    // them) an interface name. A name it does not know is no zone.
    boost::system::error_code ec;
    const auto scoped = asio::ip::make_address_v6(std::string(host), ec);
    const bool numeric =
        std::all_of(zone.begin(), zone.end(), [](char c) { return c >= '0' && c <= '9'; });
    if (ec || (!numeric && scoped.scope_id() == 0)) return InvalidHost{};
    return IpAddress(scoped);
  }
  if (const auto v4 = parse_ipv4_text(host)) return IpAddress(*v4);
  if (const auto v6 = parse_ipv6_text(host)) return IpAddress(*v6);
  return NamedHost{};
}

// The IPv4 address an IPv6 one carries in its mapped form, else nothing.
std::optional<asio::ip::address_v4> mapped_v4(const IpAddress& address) {
  if (address.is_v4()) return address.to_v4();
  if (address.to_v6().is_v4_mapped()) {
    return asio::ip::make_address_v4(asio::ip::v4_mapped, address.to_v6());
  }
  return std::nullopt;
}

// 0.0.0.0/8, :: and their mapped forms: connecting there reaches this host (on Linux, and so
// under Wine), under a name no loopback entry of a policy matches.
bool is_unspecified(const IpAddress& address) {
  if (const auto v4 = mapped_v4(address)) return v4->to_bytes()[0] == 0;
  return address.to_v6().is_unspecified();
}

bool is_loopback(const IpAddress& address) {
  if (const auto v4 = mapped_v4(address)) return v4->to_bytes()[0] == 127;
  return address.to_v6().is_loopback();
}

std::string_view log_protocol(const DestinationTarget& target) {
  switch (target.route) {
    case Route::http:
      return "http";
    case Route::connect:
      return "connect";
    case Route::socks5:
      return "socks5";
  }
  return "http";
}

// Every decision goes to the log; a refusal is also told to whoever sums them up for the user.
void record_decision(const ProxyContext& context, std::string_view protocol,
                     const DestinationTarget& target, std::span<const IpAddress> addresses,
                     const NetworkDecision& decision) {
  context.decision_log.log_decision(protocol, target.host, target.port, addresses, decision);
  if (decision.denied && context.refusals)
    context.refusals->add(target.host, target.port, decision);
}

}  // namespace

asio::awaitable<tl::expected<Destination, Refused>> decide_destination(
    const ProxyContext& context, const DestinationTarget& target) {
  const HostKind kind = classify_host(target.host);
  if (std::holds_alternative<InvalidHost>(kind)) {
    co_return tl::unexpected(Refused{Refusal::invalid_host, {}, {}});
  }

  if (target.route == Route::http && target.scheme != "http") {
    // Only plain http is forwarded; anything else is refused without a lookup.
    const NetworkDecision decision{true, DecisionReason::unsupported_protocol, std::nullopt};
    record_decision(context, target.scheme, target, {}, decision);
    co_return tl::unexpected(Refused{Refusal::denied, decision, {}});
  }

  std::vector<IpAddress> addresses;
  std::string_view name = target.host;
  if (const auto* address = std::get_if<IpAddress>(&kind)) {
    addresses.push_back(*address);
    // An address is matched as an address only: no name entry matches the empty name.
    name = {};
  } else if (!target.host.empty()) {
    // An empty name is no name: the system's lookup would answer with this host's own addresses.
    addresses = co_await context.resolve(std::string(target.host), target.port);
  }

  const NetworkDecision decision = context.matcher.evaluate(name, addresses);
  record_decision(context, log_protocol(target), target, addresses, decision);
  if (decision.denied) co_return tl::unexpected(Refused{Refusal::denied, decision, {}});

  if (context.listening->contains(target.port) &&
      std::any_of(addresses.begin(), addresses.end(),
                  [](const IpAddress& a) { return is_loopback(a) || is_unspecified(a); })) {
    co_return tl::unexpected(Refused{Refusal::own_endpoint, decision, {}});
  }

  std::erase_if(addresses, is_unspecified);
  co_return Destination{std::move(addresses), target.port};
}

asio::awaitable<tl::expected<tcp::socket, Refused>> dial(const Destination& destination,
                                                         Deadlines::Duration deadline,
                                                         Watchdog& watchdog) {
  if (destination.addresses.empty()) {
    co_return tl::unexpected(Refused{Refusal::no_addresses, {}, no_addresses_error()});
  }
  auto socket =
      co_await connect_to_any(destination.addresses, destination.port, deadline, watchdog);
  if (!socket) co_return tl::unexpected(Refused{Refusal::connect_failed, {}, socket.error()});
  co_return std::move(*socket);
}

asio::awaitable<tl::expected<tcp::socket, Refused>> open_destination(
    const ProxyContext& context, const DestinationTarget& target, Watchdog& watchdog) {
  auto destination = co_await decide_destination(context, target);
  if (!destination) co_return tl::unexpected(destination.error());
  co_return co_await dial(*destination, context.deadlines.connect, watchdog);
}

ProxyResponse http_refusal(const DestinationTarget& target, const Refused& refused,
                           const std::string& session_id) {
  switch (refused.reason) {
    case Refusal::invalid_host:
      return bad_request_response(ProxyError::request("invalid host").display());
    case Refusal::denied:
      return blocked_response(blocked_body(target.host, target.port, refused.decision));
    case Refusal::own_endpoint:
      return loop_detected_response("Refused: the destination is this proxy itself\nDestination: " +
                                    sanitize_token(target.host) + ":" +
                                    std::to_string(target.port) + "\n");
    case Refusal::no_addresses:
    case Refusal::connect_failed:
      break;
  }
  const auto text = refused.error.message();
  if (target.route == Route::connect) {
    report_connect_failure(session_id, text);
    return bad_gateway_response("Failed to connect to target: " + text);
  }
  // A plain request's failed exchange with its destination is a 400, whatever failed.
  return bad_request_response("error trying to connect: " + text);
}

SocksRefusal socks_refusal(const SocksRequest& request, const Refused& refused) {
  const auto authority = format_authority(request.host, request.port);
  switch (refused.reason) {
    case Refusal::invalid_host:
      return {socks::Reply::general_failure, unspecified_address_part(),
              SocksError::protocol("invalid destination host: " + request.host)};
    case Refusal::denied:
      return {socks::Reply::not_allowed, request.dest_bytes,
              SocksError::policy_denied(request.host + ":" + std::to_string(request.port) +
                                        " denied by policy")};
    case Refusal::own_endpoint:
      return {socks::Reply::not_allowed, request.dest_bytes,
              SocksError::policy_denied(authority + " is this proxy itself")};
    case Refusal::no_addresses:
    case Refusal::connect_failed:
      break;
  }
  const auto reply = refused.error == asio::error::connection_refused
                         ? socks::Reply::connection_refused
                         : socks::Reply::host_unreachable;
  return {reply, request.dest_bytes,
          SocksError::io("failed to connect to " + authority + ": " + refused.error.message())};
}

}  // namespace tarnel
