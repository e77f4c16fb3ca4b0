// Reading destinations out of proxied requests, rebuilding them for the destination, and the
// texts of the proxy's own answers.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>

#include "proxy/connection.hpp"
#include "proxy/request.hpp"

namespace tarnel {
namespace {

RequestHead parse_head(std::string text) {
  http::request_parser<http::string_body> parser;
  boost::system::error_code ec;
  parser.put(boost::asio::buffer(text), ec);
  EXPECT_FALSE(ec) << ec.message() << " in " << text;
  return parser.get().base();
}

struct AuthorityCase {
  std::string text;
  std::uint16_t default_port;
  std::string host;  // or the error message
  int port;          // -1: error expected
};

TEST(ParseAuthority, Table) {
  const std::vector<AuthorityCase> cases = {
      {"example.com", 80, "example.com", 80},
      {"example.com:8080", 80, "example.com", 8080},
      {"  example.com:81\t", 80, "example.com", 81},
      {"user:pw@host:81", 80, "host", 81},
      {"a@b@host", 443, "host", 443},
      {"", 443, "", 443},
      {"@", 80, "", 80},
      {"[::1]:8080", 80, "::1", 8080},
      {"[::1]", 443, "::1", 443},
      {"[::1]x", 443, "::1", 443},
      {"[::1]:+81", 80, "::1", 81},
      {"[::1]:00081", 80, "::1", 81},
      {"2001:db8::1", 80, "2001:db8:", 1},
      {"fe80::abcd", 80, "fe80::abcd", 80},
      {"host:+80", 80, "host:+80", 80},
      {"host:65535", 80, "host", 65535},
      {"host:0", 80, "host", 0},
      {"[::1", 80, "invalid IPv6 host", -1},
      {"host:", 80, "cannot parse integer from empty string", -1},
      {"[::1]:", 80, "cannot parse integer from empty string", -1},
      {"[::1]:8x", 80, "invalid digit found in string", -1},
      {"[::1]:+", 80, "invalid digit found in string", -1},
      {"[::1]:-1", 80, "invalid digit found in string", -1},
      {"host:65536", 80, "number too large to fit in target type", -1},
      {"host:99999999999999999999", 80, "number too large to fit in target type", -1},
      // The first fault from the left decides: overflow before the bad digit.
      {"[::1]:99999x", 80, "number too large to fit in target type", -1},
      {"[::1]:9x99999", 80, "invalid digit found in string", -1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const auto result = parse_authority(c.text, c.default_port);
    if (c.port < 0) {
      ASSERT_FALSE(result);
      EXPECT_EQ(result.error().kind, ProxyError::Kind::Request);
      EXPECT_EQ(result.error().message, c.host);
    } else {
      ASSERT_TRUE(result) << result.error().message;
      EXPECT_EQ(result->host, c.host);
      EXPECT_EQ(result->port, c.port);
    }
  }
}

TEST(RequestTarget, FormsOfTheTarget) {
  struct Case {
    std::string head;
    std::string scheme, host;
    int port;
    std::string path;
  };
  const std::vector<Case> cases = {
      {"GET http://192.0.2.10/a?b=1 HTTP/1.1\r\n\r\n", "http", "192.0.2.10", 80, "/a?b=1"},
      {"GET HTTP://h:81 HTTP/1.1\r\n\r\n", "http", "h", 81, "/"},
      {"GET http://h?q HTTP/1.1\r\n\r\n", "http", "h", 80, "/?q"},
      {"GET https://h/x HTTP/1.1\r\n\r\n", "https", "h", 443, "/x"},
      {"GET ftp://h/x HTTP/1.1\r\n\r\n", "ftp", "h", 80, "/x"},
      {"GET http://[::1]:8080/ HTTP/1.1\r\n\r\n", "http", "::1", 8080, "/"},
      {"GET /p?q HTTP/1.1\r\nHost: h:82\r\nHost: other\r\n\r\n", "http", "h", 82, "/p?q"},
      {"GET h:83 HTTP/1.1\r\n\r\n", "http", "h", 83, "/"},
      {"OPTIONS * HTTP/1.1\r\nHost: h\r\n\r\n", "http", "h", 80, "*"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.head);
    const auto target = request_target(parse_head(c.head));
    ASSERT_TRUE(target) << target.error().message;
    EXPECT_EQ(target->scheme, c.scheme);
    EXPECT_EQ(target->host, c.host);
    EXPECT_EQ(target->port, c.port);
    EXPECT_EQ(target->path, c.path);
  }
}

TEST(RequestTarget, Errors) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"GET / HTTP/1.1\r\n\r\n", "missing host header"},
      {"GET / HTTP/1.1\r\nHost: caf\xc3\xa9\r\n\r\n", "failed to convert header to a str"},
      {"GET / HTTP/1.1\r\nHost: [::1\r\n\r\n", "invalid IPv6 host"},
      {"GET http://h\"/ HTTP/1.1\r\n\r\n", "invalid uri character"},
  };
  for (const auto& [head, message] : cases) {
    SCOPED_TRACE(head);
    const auto target = request_target(parse_head(head));
    ASSERT_FALSE(target);
    EXPECT_EQ(target.error().message, message);
  }
}

TEST(BuildUpstreamRequest, HeadersAndTarget) {
  const auto head = parse_head(
      "POST http://h/a?b HTTP/1.1\r\nHost: x\r\nAccept: 1\r\nProxy-Connection: keep-alive\r\n"
      "accept: 2\r\nPROXY-AUTHORIZATION: Basic x\r\nConnection: close\r\nX-Odd: v\r\n"
      "Transfer-Encoding: chunked\r\n\r\n");
  const auto target = request_target(head);
  ASSERT_TRUE(target);
  const auto upstream = build_upstream_request(head, *target);
  ASSERT_TRUE(upstream) << upstream.error().message;
  EXPECT_EQ(upstream->method_string(), "POST");
  EXPECT_EQ(upstream->target(), "/a?b");
  std::vector<std::string> fields;
  for (const auto& f : *upstream) {
    fields.push_back(std::string(f.name_string()) + ": " + std::string(f.value()));
  }
  EXPECT_EQ(fields, (std::vector<std::string>{"Accept: 1", "Connection: close", "X-Odd: v",
                                              "Transfer-Encoding: chunked", "Host: h:80"}));
}

TEST(BuildUpstreamRequest, AuthorityMustFormAUri) {
  const auto head = parse_head("GET / HTTP/1.1\r\nHost: a\"b\r\n\r\n");
  const auto target = request_target(head);
  ASSERT_TRUE(target);
  const auto upstream = build_upstream_request(head, *target);
  ASSERT_FALSE(upstream);
  EXPECT_EQ(upstream.error().display(), "proxy request error: invalid uri character");

  const auto v6 = request_target(parse_head("GET http://[::1]/ HTTP/1.1\r\n\r\n"));
  ASSERT_TRUE(v6);
  const auto upstream_v6 = build_upstream_request(parse_head("GET / HTTP/1.1\r\n\r\n"), *v6);
  ASSERT_TRUE(upstream_v6);
  EXPECT_EQ((*upstream_v6)[http::field::host], "[::1]:80");
}

TEST(BlockedBody, Lines) {
  EXPECT_EQ(blocked_body("::1", 8080, {true, DecisionReason::default_deny, std::nullopt}),
            "Blocked by sandbox network policy\nDestination: __1:8080\n"
            "Reason: not on allow list\n");
  EXPECT_EQ(blocked_body("a.b-c.example", 443, {true, DecisionReason::deny_list, "*.b-c.example"}),
            "Blocked by sandbox network policy\nDestination: a.b-c.example:443\n"
            "Reason: deny list\nMatched rule: *.b-c.example\n");
  EXPECT_EQ(blocked_body("10.1.2.3", 80, {true, DecisionReason::deny_list, "10.0.0.0/8"}),
            "Blocked by sandbox network policy\nDestination: 10.1.2.3:80\n"
            "Reason: deny list\nMatched rule: 10.0.0.0_8\n");
}

TEST(OwnResponses, StatusTypeAndBody) {
  const std::vector<std::pair<ProxyResponse, unsigned>> cases = {{blocked_response("b"), 403},
                                                                 {bad_request_response("r"), 400},
                                                                 {bad_gateway_response("g"), 502}};
  for (const auto& [response, status] : cases) {
    EXPECT_EQ(response.result_int(), status);
    EXPECT_EQ(response[http::field::content_type], "text/plain");
    EXPECT_EQ(response[http::field::content_length], "1");
    EXPECT_FALSE(response[http::field::date].empty());
  }
}

TEST(DetectProtocol, PrefaceDecides) {
  const std::string preface = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";
  EXPECT_EQ(detect_protocol(""), ConnectionProtocol::undecided);
  EXPECT_EQ(detect_protocol("PRI * HT"), ConnectionProtocol::undecided);
  EXPECT_EQ(detect_protocol(preface), ConnectionProtocol::http2);
  EXPECT_EQ(detect_protocol(preface + "more"), ConnectionProtocol::http2);
  EXPECT_EQ(detect_protocol("GET / HTTP/1.1\r\n"), ConnectionProtocol::http1);
  EXPECT_EQ(detect_protocol("PRI * HTTP/1.1\r\n"), ConnectionProtocol::http1);
}

}  // namespace
}  // namespace tarnel
