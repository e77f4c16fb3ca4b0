/*
 * Works out where a proxied request goes and what is sent there, and builds the proxy's own
 * plain-text answers. split_target cuts a raw target into optional scheme, optional authority and
 * path, checking characters as it goes. request_target then picks the scheme, takes the authority
 * from the target or else the Host header, and runs parse_authority to get host and port.
 * build_upstream_request turns that result back into an origin-form HTTP/1.1 head. connect_target
 * reuses split_target and parse_authority with 443 as the default port.
 */
#include "proxy/request.hpp"

#include <chrono>
#include <cstdio>
#include <unordered_set>

#include <boost/beast/http/field.hpp>

#include "decision_log/session.hpp"
#include "proxy/addresses.hpp"
#include "text/ascii.hpp"
#include "text/unicode.hpp"

namespace tarnel {

namespace {

bool is_digit(char c) {
  return c >= '0' && c <= '9';
}
bool is_alpha(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

// Characters an authority may hold in a URI: unreserved, sub-delims, ":", "@", "[", "]", "%".
bool is_authority_char(char c) {
  if (is_alpha(c) || is_digit(c)) return true;
  switch (c) {
    case '-':
    case '.':
    case '_':
    case '~':
    case '!':
    case '$':
    case '&':
    case '\'':
    case '(':
    case ')':
    case '*':
    case '+':
    case ',':
    case ';':
    case '=':
    case ':':
    case '@':
    case '[':
    case ']':
    case '%':
      return true;
    default:
      return false;
  }
}

// An empty text passes here; split_target rejects an empty target through its own check.
bool valid_authority(std::string_view text) {
  for (const char c : text) {
    if (!is_authority_char(c)) return false;
  }
  return true;
}

// RFC 3986 scheme: ALPHA *( ALPHA / DIGIT / "+" / "-" / "." )
bool valid_scheme(std::string_view text) {
  // The first character must be a letter, so "1http" fails while "svn+ssh" passes.
  if (text.empty() || !is_alpha(text.front())) return false;
  for (const char c : text) {
    if (!is_alpha(c) && !is_digit(c) && c != '+' && c != '-' && c != '.') return false;
  }
  return true;
}

bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    // Only ASCII capitals are folded, by adding 32 ('A' is 65, 'a' is 97); other bytes are
    // compared exactly.
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

ProxyError invalid_uri() {
  return ProxyError::request("invalid uri character");
}

// "Sun, 06 Nov 1994 08:49:37 GMT"
std::string http_date() {
  using namespace std::chrono;
  // Flooring to whole days splits the time into a calendar date and the seconds since midnight;
  // for example 08:49:37 gives an hms of 8, 49 and 37.
  const auto now = floor<seconds>(system_clock::now());
  const auto days = floor<std::chrono::days>(now);
  const year_month_day ymd{days};
  const hh_mm_ss hms{now - days};
  const weekday wd{days};
  // c_encoding() counts Sunday as 0, matching this table's order; months run 1 to 12, hence the
  // minus 1 below.
  static constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  char text[40];
  std::snprintf(text, sizeof text, "%s, %02u %s %04d %02d:%02d:%02d GMT", kDays[wd.c_encoding()],
                static_cast<unsigned>(ymd.day()), kMonths[static_cast<unsigned>(ymd.month()) - 1],
                static_cast<int>(ymd.year()), static_cast<int>(hms.hours().count()),
                static_cast<int>(hms.minutes().count()), static_cast<int>(hms.seconds().count()));
  return text;
}

ProxyResponse own_response(http::status status, std::string body) {
  // Version 11 is HTTP/1.1; prepare_payload sets Content-Length from the body before Date is
  // added.
  ProxyResponse response{status, 11};
  response.set(http::field::content_type, "text/plain");
  response.body() = std::move(body);
  response.prepare_payload();
  response.set(http::field::date, http_date());
  return response;
}

}  // namespace

tl::expected<TargetParts, ProxyError> split_target(std::string_view target) {
  TargetParts parts;
  // Origin form and "*" carry no scheme or authority, so the whole target is the path and nothing
  // else is checked.
  if (target == "*" || (!target.empty() && target.front() == '/')) {
    parts.path = target;
    return parts;
  }
  std::string_view rest = target;
  if (const auto sep = target.find("://"); sep != std::string_view::npos) {
    if (!valid_scheme(target.substr(0, sep))) return tl::unexpected(invalid_uri());
    parts.scheme = target.substr(0, sep);
    rest = target.substr(sep + 3);
    const auto end = rest.find_first_of("/?#");
    parts.authority = rest.substr(0, end);
    if (end != std::string_view::npos) {
      parts.path = rest.substr(end);
      parts.path = parts.path.substr(0, parts.path.find('#'));
    }
  } else {
    // Authority form: the whole target is "host[:port]".
    parts.authority = target;
  }
  // An empty target reaches the authority-form branch with an empty authority, which passes
  // valid_authority, so it is refused here.
  if (!valid_authority(*parts.authority) || target.empty()) return tl::unexpected(invalid_uri());
  return parts;
}

tl::expected<Authority, ProxyError> parse_authority(std::string_view text,
                                                    std::uint16_t default_port) {
  std::string_view rest = unicode::trim(text);
  // User information up to the last "@" is dropped: "u:p@h:8080" becomes "h:8080".
  if (const auto at = rest.rfind('@'); at != std::string_view::npos) rest.remove_prefix(at + 1);
  if (rest.empty()) return Authority{std::string(), default_port};

  if (rest.front() == '[') {
    const auto close = rest.find(']');
    if (close == std::string_view::npos) {
      return tl::unexpected(ProxyError::request("invalid IPv6 host"));
    }
    // "[::1]:8443" gives close 4, host "::1" and port 8443; with no ":" after "]", the default
    // port is used.
    Authority authority{std::string(rest.substr(1, close - 1)), default_port};
    // Anything after "]" other than ":port" is ignored.
    if (close + 1 < rest.size() && rest[close + 1] == ':') {
      auto port = parse_port(rest.substr(close + 2));
      if (!port) return tl::unexpected(ProxyError::request(std::move(port.error())));
      authority.port = *port;
    }
    return authority;
  }

  // The last colon is taken, and the port is used only if everything after it is a digit:
  // "example.com:8080" gives port 8080.
  const auto colon = rest.rfind(':');
  if (colon == std::string_view::npos) return Authority{std::string(rest), default_port};
  const auto after = rest.substr(colon + 1);
  for (const char c : after) {
    // Not a port: the colon belongs to the host (an unbracketed IPv6 literal, for one).
    if (!is_digit(c)) return Authority{std::string(rest), default_port};
  }
  auto port = parse_port(after);
  if (!port) return tl::unexpected(ProxyError::request(std::move(port.error())));
  return Authority{std::string(rest.substr(0, colon)), *port};
}

tl::expected<RequestTarget, ProxyError> request_target(const RequestHead& request) {
  const auto parts = split_target(request.target());
  if (!parts) return tl::unexpected(parts.error());
  return request_target(*parts, request);
}

tl::expected<RequestTarget, ProxyError> request_target(const TargetParts& parts,
                                                       const RequestHead& request) {
  RequestTarget target;
  // "HTTP" or "Https" are lowercased; any other scheme is kept exactly as written.
  if (!parts.scheme) {
    target.scheme = "http";
  } else if (iequals(*parts.scheme, "http") || iequals(*parts.scheme, "https")) {
    target.scheme = lower_ascii(*parts.scheme);
  } else {
    target.scheme = std::string(*parts.scheme);
  }

  std::string_view authority_text;
  if (parts.authority) {
    authority_text = *parts.authority;
  } else {
    // The Host header is read only when the target has no authority, that is in origin form or
    // "*".
    const auto host = request.find(http::field::host);
    if (host == request.end()) return tl::unexpected(ProxyError::request("missing host header"));
    for (const char c : host->value()) {
      const auto b = static_cast<unsigned char>(c);
      // Control bytes other than tab, DEL and every byte above 0x7E are refused.
      if (b != '\t' && (b < 0x20 || b > 0x7E)) {
        return tl::unexpected(ProxyError::request("failed to convert header to a str"));
      }
    }
    authority_text = host->value();
  }

  // The scheme picks the default port: 443 for "https", 80 for anything else.
  auto authority = parse_authority(authority_text, target.scheme == "https" ? 443 : 80);
  if (!authority) return tl::unexpected(authority.error());
  target.host = std::move(authority->host);
  target.port = authority->port;

  // A query without a path still asks for the root: "/?q".
  const bool path_given = !(parts.authority && !parts.scheme) && !parts.path.empty();
  if (!path_given || parts.path.front() == '?') target.path.push_back('/');
  if (path_given) target.path.append(parts.path);
  return target;
}

tl::expected<UpstreamRequest, ProxyError> build_upstream_request(const RequestHead& request,
                                                                 const RequestTarget& target) {
  const std::string authority = format_authority(target.host, target.port);
  // The absolute target must be a valid URI even though only its path goes on the wire.
  const auto parts = split_target("http://" + authority + target.path);
  if (!parts) return tl::unexpected(parts.error());
  // This stricter pass also refuses spaces, controls, DEL and non-ASCII bytes in the path that
  // split_target would let through.
  for (const char c : target.path) {
    const auto b = static_cast<unsigned char>(c);
    if (b <= 0x20 || b >= 0x7F) return tl::unexpected(invalid_uri());
  }

  UpstreamRequest upstream;
  upstream.version(11);
  upstream.method_string(request.method_string());
  upstream.target(target.path);

  // Names are compared lowercased, so "Accept" and "accept" count as one name, and only the
  // earliest value in header order is copied.
  std::unordered_set<std::string> seen;
  for (const auto& field : request) {
    std::string name = lower_ascii(field.name_string());
    if (name == "proxy-authorization" || name == "proxy-connection") continue;
    if (!seen.insert(std::move(name)).second) continue;  // only the first value of each name
    upstream.insert(field.name_string(), field.value());
  }
  // set replaces any Host copied above, so the destination always sees the authority derived from
  // the target.
  upstream.set(http::field::host, authority);
  return upstream;
}

std::string blocked_body(std::string_view host, std::uint16_t port,
                         const NetworkDecision& decision) {
  std::string body = "Blocked by sandbox network policy\n";
  body += "Destination: " + sanitize_token(host) + ":" + std::to_string(port) + "\n";
  body += "Reason: ";
  body += reason_display(decision.reason);
  body += "\n";
  if (decision.matched_rule)
    body += "Matched rule: " + sanitize_token(*decision.matched_rule) + "\n";
  return body;
}

ProxyResponse blocked_response(std::string body) {
  return own_response(http::status::forbidden, std::move(body));
}

ProxyResponse bad_request_response(std::string message) {
  return own_response(http::status::bad_request, std::move(message));
}

ProxyResponse bad_gateway_response(std::string message) {
  return own_response(http::status::bad_gateway, std::move(message));
}

ProxyResponse loop_detected_response(std::string message) {
  return own_response(http::status::loop_detected, std::move(message));
}

ProxyResponse request_timeout_response(std::string message) {
  return own_response(http::status::request_timeout, std::move(message));
}

ProxyResponse gateway_timeout_response(std::string message) {
  return own_response(http::status::gateway_timeout, std::move(message));
}

tl::expected<Authority, std::string> connect_target(std::optional<std::string_view> target) {
  // A missing target and one without an authority, such as "/x", get the same message;
  // "example.com" alone means port 443.
  if (!target) return tl::unexpected(std::string("Missing CONNECT authority"));
  const auto parts = split_target(*target);
  if (!parts || !parts->authority) return tl::unexpected(std::string("Missing CONNECT authority"));
  auto authority = parse_authority(*parts->authority, 443);
  if (!authority) return tl::unexpected(authority.error().display());
  return std::move(*authority);
}

}  // namespace tarnel
