#pragma once
// Steps shared by the HTTP/1.1 and HTTP/2 sides of the proxy port, so that both report alike.
#include <string>
#include <string_view>

#include <boost/system/error_code.hpp>

namespace tarnel {

// The 400 text for an exchange with a destination that failed before its response head.
std::string client_error_text(const boost::system::error_code& ec);

// The CONNECT path's lines on standard error.
void report_connect_failure(const std::string& session_id, std::string_view error);
void report_tunnel_error(const std::string& session_id, std::string_view error);

}  // namespace tarnel
