/*
 * Turns errors from a destination exchange into client-facing text, and writes the CONNECT path's
 * diagnostic lines, each tagged with its session id.
 */
#include "proxy/steps.hpp"

#include <boost/asio/error.hpp>
#include <boost/beast/http/error.hpp>

#include "platform/diagnostics.hpp"
#include "proxy/error.hpp"

namespace tarnel {

namespace asio = boost::asio;

std::string client_error_text(const boost::system::error_code& ec) {
  namespace http = boost::beast::http;
  if (ec == http::error::end_of_stream || ec == asio::error::eof) {
    return "connection closed before message completed";
  }
  // Any other error in Beast's HTTP category counts as an unparsable response. end_of_stream is
  // checked above so that it keeps its own text.
  if (ec.category() == boost::system::error_code(http::error::end_of_stream).category()) {
    return "invalid HTTP response: " + ec.message();  // unparsable
  }
  return "connection error: " + ec.message();
}

void report_connect_failure(const std::string& session_id, std::string_view error) {
  write_diagnostic_line("sandbox: CONNECT target connection failed (session=" + session_id +
                        "): " + std::string(error));
}

void report_tunnel_error(const std::string& session_id, std::string_view error) {
  // The error is wrapped as a request ProxyError so that the line carries that type's display
  // text.
  write_diagnostic_line("sandbox: CONNECT tunnel error (session=" + session_id +
                        "): " + ProxyError::request(std::string(error)).display());
}

}  // namespace tarnel
