/*
 * Checks and rewrites how an HTTP/1.1 request's body is delimited. `judge_request_framing`
 * compares the Transfer-Encoding field with the parser's own reading and with the obs-fold flag
 * from `has_folded_line`, refusing with 400 or 501. For an accepted head, `reframe_request` strips
 * the client's framing and Connection-named fields from the forwarded request and sets the framing
 * from what the parser read. `framing_refusal_response` turns a refusal into an answer that closes
 * the connection.
 */
#include "proxy/http1/request_framing.hpp"

#include <algorithm>
#include <array>
#include <vector>

#include <boost/beast/core/string.hpp>

namespace tarnel {

namespace beast = boost::beast;

namespace {

// Transfer codings of the IANA registry besides "chunked"; all pass through the proxy unchanged.
constexpr std::array<std::string_view, 5> kKnownCodings = {"compress", "deflate", "gzip",
                                                           "x-compress", "x-gzip"};

// Strips only spaces and tabs; other white space stays in the element.
std::string_view trim(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

// The elements of a comma-separated field value, empty ones left out.
std::vector<std::string_view> list_elements(std::string_view value) {
  std::vector<std::string_view> elements;
  // Example: " gzip , ,chunked" yields {"gzip", "chunked"}; an empty or all-comma value yields an
  // empty vector.
  while (!value.empty()) {
    const auto comma = value.find(',');
    const auto element = trim(value.substr(0, comma));
    if (!element.empty()) elements.push_back(element);
    if (comma == std::string_view::npos) break;
    value.remove_prefix(comma + 1);
  }
  return elements;
}

std::string lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    // ASCII letters only; 32 is the distance from 'A' to 'a'.
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
  }
  return out;
}

FramingRefusal bad_request(std::string text) {
  return {http::status::bad_request, ProxyError::request(std::move(text)).display()};
}

}  // namespace

std::optional<FramingRefusal> judge_request_framing(const RequestHead& head, bool reads_chunked,
                                                    bool folded) {
  if (folded) return bad_request("header field folded over lines");
  const auto [first, last] = head.equal_range(http::field::transfer_encoding);
  if (first == last) return std::nullopt;
  // Two Transfer-Encoding fields are refused outright, never merged, even when each alone would
  // pass.
  if (std::next(first) != last) return bad_request("several Transfer-Encoding fields");
  const auto codings = list_elements(first->value());
  if (codings.empty() || !beast::iequals(codings.back(), "chunked")) {
    return bad_request("Transfer-Encoding does not end in chunked");
  }
  // Checks every coding but the last, which is already known to be chunked: "gzip, chunked"
  // passes, "chunked, chunked" gets 400, "br, chunked" gets 501.
  for (std::size_t i = 0; i + 1 < codings.size(); ++i) {
    if (beast::iequals(codings[i], "chunked")) return bad_request("chunked applied twice");
    const auto name = lower(codings[i]);
    if (std::find(kKnownCodings.begin(), kKnownCodings.end(), name) == kKnownCodings.end()) {
      return FramingRefusal{http::status::not_implemented,
                            ProxyError::request("unsupported transfer coding").display()};
    }
  }
  // The parser must read the body as the list says; a spelling only one of us accepts is refused.
  if (!reads_chunked) return bad_request("Transfer-Encoding does not end in chunked");
  return std::nullopt;
}

bool has_folded_line(std::string_view head) {
  // A CRLF at the very end has nothing after it and is not counted as a fold.
  for (auto at = head.find("\r\n"); at != std::string_view::npos; at = head.find("\r\n", at + 2)) {
    if (at + 2 < head.size() && (head[at + 2] == ' ' || head[at + 2] == '\t')) return true;
  }
  return false;
}

void reframe_request(UpstreamRequest& upstream, const RequestHead& incoming, bool reads_chunked,
                     boost::optional<std::uint64_t> content_length) {
  // Names are gathered first and erased afterwards; Host is skipped so the proxy's own Host
  // survives.
  std::vector<std::string> named;
  for (const auto& field : incoming) {
    if (field.name() != http::field::connection) continue;
    for (const auto element : list_elements(field.value())) {
      if (!beast::iequals(element, "host")) named.push_back(std::string(element));
    }
  }
  for (const auto& name : named) upstream.erase(name);

  std::string codings;
  if (const auto te = incoming.find(http::field::transfer_encoding); te != incoming.end()) {
    // Judged already: the list ends in chunked, which the proxy applies again itself.
    const auto elements = list_elements(te->value());
    // Keeps every coding except the trailing chunked: "gzip, chunked" gives "gzip, ", and the
    // proxy appends its own "chunked".
    for (std::size_t i = 0; i + 1 < elements.size(); ++i) {
      codings.append(elements[i]);
      codings.append(", ");
    }
  }
  upstream.erase(http::field::content_length);
  upstream.erase(http::field::transfer_encoding);
  // With neither a chunked body nor a length, no framing field is set, which announces no body.
  if (reads_chunked) {
    upstream.set(http::field::transfer_encoding, codings + "chunked");
  } else if (content_length) {
    upstream.content_length(*content_length);
  }
}

ProxyResponse framing_refusal_response(const FramingRefusal& refusal) {
  auto response = bad_request_response(refusal.message);
  // Replaces the 400 of `bad_request_response` with the refusal's status, which may be 501.
  response.result(refusal.status);
  response.keep_alive(false);
  return response;
}

}  // namespace tarnel
