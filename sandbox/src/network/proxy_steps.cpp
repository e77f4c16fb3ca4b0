/*
 * Implements the deciding and reporting steps that the HTTP sides share. Each decide function
 * resolves the destination through the context's resolver, has the policy matcher evaluate the
 * host with those addresses, and logs the result. It returns the addresses together with the
 * decision, so that the caller connects only to what was judged. Plain requests with a scheme
 * other than http skip the lookup. The report helpers write each stderr line with one write and a
 * flush.
 */
#include "network/proxy_steps.hpp"

#include <cstdio>

#include <boost/asio/error.hpp>
#include <boost/beast/http/error.hpp>

namespace tarnel {

namespace asio = boost::asio;

namespace {

// One whole line per call, so that lines of concurrent tunnels never interleave. Flushed: the
// Windows C runtime buffers standard error when it is a file or pipe.
void report(const std::string& line) {
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
}

}  // namespace

asio::awaitable<Decided> decide_request(const ProxyContext& context, const RequestTarget& target) {
  Decided decided;
  if (target.scheme != "http") {
    // Only plain http is forwarded; anything else is refused without a lookup.
    decided.decision = {true, DecisionReason::unsupported_protocol, std::nullopt};
    // This is logged under the refused scheme with no addresses, since none were looked up.
    context.decision_log.log_decision(target.scheme, target.host, target.port, {},
                                      decided.decision);
    co_return decided;
  }
  decided.addresses = co_await context.resolve(target.host, target.port);
  decided.decision = context.matcher.evaluate(target.host, decided.addresses);
  context.decision_log.log_decision("http", target.host, target.port, decided.addresses,
                                    decided.decision);
  co_return decided;
}

asio::awaitable<Decided> decide_connect(const ProxyContext& context, const std::string& host,
                                        std::uint16_t port) {
  Decided decided;
  decided.addresses = co_await context.resolve(host, port);
  decided.decision = context.matcher.evaluate(host, decided.addresses);
  context.decision_log.log_decision("connect", host, port, decided.addresses, decided.decision);
  co_return decided;
}

std::string client_error_text(const boost::system::error_code& ec) {
  namespace http = boost::beast::http;
  // Beast's end_of_stream and asio's eof both mean the destination closed before the response was
  // complete.
  if (ec == http::error::end_of_stream || ec == asio::error::eof) {
    return "connection closed before message completed";
  }
  // The error is compared by category, with end_of_stream standing for Beast's HTTP error
  // category; any other error in that category counts as an unparsable response.
  if (ec.category() == boost::system::error_code(http::error::end_of_stream).category()) {
    return "invalid HTTP response: " + ec.message();  // unparsable
  }
  return "connection error: " + ec.message();
}

void report_connect_failure(const std::string& session_id, std::string_view error) {
  report("sandbox: CONNECT target connection failed (session=" + session_id +
         "): " + std::string(error) + "\n");
}

void report_tunnel_error(const std::string& session_id, std::string_view error) {
  report("sandbox: CONNECT tunnel error (session=" + session_id +
         "): " + ProxyError::request(std::string(error)).display() + "\n");
}

}  // namespace tarnel
