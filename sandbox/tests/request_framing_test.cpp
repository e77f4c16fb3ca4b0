/*
 * Checks how the HTTP/1 proxy judges and rewrites a request's framing fields. Each case builds a
 * raw head and parses it with Beast's parser. The parsed fields, the parser's chunked flag and
 * has_folded_line's scan of the raw bytes go to judge_request_framing, which returns a refusal
 * carrying a status, or nothing. A head it accepts is copied into an upstream request and passed
 * to reframe_request, which rewrites the framing fields from the parsed length or chunking.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/parser.hpp>

#include "proxy/http1/request_framing.hpp"

namespace tarnel {
namespace {

// A head as the proxy's parser reads it: the fields, whether it reads the body as chunked, and
// whether the raw bytes fold a line.
struct Parsed {
  // The parsed fields alone; their raw order and spelling are what the forwarding test copies.
  RequestHead head;
  bool chunked = false;
  boost::optional<std::uint64_t> length;
  bool folded = false;
};

// Parses only the head, with an empty body type. A head the parser cannot finish is reported as a
// test failure, but the partial result is still returned.
Parsed parse(const std::string& raw) {
  http::request_parser<http::empty_body> parser;
  boost::system::error_code ec;
  parser.put(boost::asio::buffer(raw), ec);
  EXPECT_TRUE(parser.is_header_done()) << raw << ": " << ec.message();
  // The folded flag comes from the raw text, because the parsed fields no longer show whether a
  // value was continued on the next line.
  return {parser.get().base(), parser.chunked(), parser.content_length(), has_folded_line(raw)};
}

TEST(RequestFraming, AmbiguousHeadsAreRefused) {
  struct Case {
    const char* fields;
    unsigned status;  // 0: served
  };
  // Accepted: one Transfer-Encoding field whose last coding is chunked, appearing once, with only
  // gzip or x-gzip before it (empty list entries are skipped). A split field, a missing or
  // repeated chunked, parameters or a folded line give 400. A known but unsupported coding before
  // chunked, such as identity or br, gives 501.
  const Case cases[] = {
      {"", 0},
      {"Content-Length: 5\r\n", 0},
      {"Transfer-Encoding: chunked\r\n", 0},
      {"Transfer-Encoding: CHUNKED\r\n", 0},
      {"Transfer-Encoding: gzip, chunked\r\n", 0},
      {"Transfer-Encoding: gzip,,  x-gzip ,chunked\r\n", 0},
      {"Transfer-Encoding: gzip\r\nTransfer-Encoding: chunked\r\n", 400},
      {"Transfer-Encoding: chunked, identity\r\n", 400},
      {"Transfer-Encoding: xchunked\r\n", 400},
      {"Transfer-Encoding: gzip\r\n", 400},
      {"Transfer-Encoding: \r\n", 400},
      {"Transfer-Encoding: chunked;x=1\r\n", 400},
      {"Transfer-Encoding: chunked, chunked\r\n", 400},
      {"Transfer-Encoding: identity, chunked\r\n", 501},
      {"Transfer-Encoding: br, chunked\r\n", 501},
      {"X-A: a\r\n b\r\n", 400},
      {"X-A: a\r\n\tb\r\nContent-Length: 1\r\n", 400},
      {"Transfer-Encoding: gzip,\r\n chunked\r\n", 400},
  };
  for (const auto& c : cases) {
    const auto parsed = parse(std::string("POST / HTTP/1.1\r\nHost: h\r\n") + c.fields + "\r\n");
    const auto refusal = judge_request_framing(parsed.head, parsed.chunked, parsed.folded);
    EXPECT_EQ(refusal ? static_cast<unsigned>(refusal->status) : 0u, c.status) << c.fields;
  }
}

TEST(RequestFraming, ForwardedHeadCarriesTheProxysFraming) {
  struct Case {
    const char* fields;
    std::vector<std::string> expected;  // the forwarded fields after "Host"
  };
  // Content-Length moves after the other fields, and the coding list is rejoined as "GZIP,
  // chunked". Keep-Alive and the fields named in Connection are dropped, while Connection itself
  // is forwarded.
  const Case cases[] = {
      {"Content-Length: 5\r\nX-A: 1\r\n", {"X-A: 1", "Content-Length: 5"}},
      {"Transfer-Encoding: chunked\r\n", {"Transfer-Encoding: chunked"}},
      {"Transfer-Encoding: GZIP , chunked\r\n", {"Transfer-Encoding: GZIP, chunked"}},
      {"X-A: 1\r\n", {"X-A: 1"}},
      {"Connection: keep-alive, X-Secret\r\nKeep-Alive: 5\r\nX-Secret: s\r\nX-A: 1\r\n",
       {"Connection: keep-alive, X-Secret", "X-A: 1"}},
      // Connection may not take away the proxy's own fields.
      {"Connection: host, content-length\r\nContent-Length: 2\r\n",
       {"Connection: host, content-length", "Content-Length: 2"}},
      {"Connection: transfer-encoding\r\nTransfer-Encoding: chunked\r\n",
       {"Connection: transfer-encoding", "Transfer-Encoding: chunked"}},
  };
  for (const auto& c : cases) {
    const auto parsed = parse(std::string("POST / HTTP/1.1\r\nHost: h\r\n") + c.fields + "\r\n");
    // Every forwarding case must first pass the judgment, since reframe_request is only meant to
    // run on accepted heads.
    ASSERT_FALSE(judge_request_framing(parsed.head, parsed.chunked, parsed.folded)) << c.fields;
    UpstreamRequest upstream;
    upstream.set(http::field::host, "h:80");
    // Host is set first from the target, so every other field is copied after it, in order.
    for (const auto& field : parsed.head) {
      if (field.name() != http::field::host) upstream.insert(field.name_string(), field.value());
    }
    reframe_request(upstream, parsed.head, parsed.chunked, parsed.length);
    std::vector<std::string> forwarded;
    for (const auto& field : upstream) {
      forwarded.push_back(std::string(field.name_string()) + ": " + std::string(field.value()));
    }
    ASSERT_FALSE(forwarded.empty());
    EXPECT_EQ(forwarded.front(), "Host: h:80");
    forwarded.erase(forwarded.begin());
    EXPECT_EQ(forwarded, c.expected) << c.fields;
  }
}

// A framing refusal says the connection will not be kept open, and carries its message as the
// whole body.
TEST(RequestFraming, RefusalsCloseTheConnection) {
  const auto response = framing_refusal_response(
      {http::status::not_implemented, "proxy request error: unsupported transfer coding"});
  EXPECT_EQ(response.result_int(), 501u);
  EXPECT_FALSE(response.keep_alive());
  EXPECT_EQ(response.body(), "proxy request error: unsupported transfer coding");
}

}  // namespace
}  // namespace tarnel
