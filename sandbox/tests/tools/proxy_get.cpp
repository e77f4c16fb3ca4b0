// Test tool: a minimal HTTP client that honours HTTP_PROXY the way ordinary tools do, so the
// tests can show that a sandboxed program of either platform is routed through the proxy child.
// Usage: proxy_get http://host:port/path   (prints the response's status line and body)
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>

namespace asio = boost::asio;
using asio::ip::tcp;

int main(int argc, char** argv) {
  if (argc != 2) {
    std::cerr << "usage: proxy_get URL\n";
    return 2;
  }
  const std::string url = argv[1];
  const char* proxy = std::getenv("HTTP_PROXY");
  if (proxy == nullptr) {
    std::cerr << "proxy_get: HTTP_PROXY is not set\n";
    return 2;
  }
  // "http://127.0.0.1:PORT"
  const std::string proxy_url = proxy;
  const auto host_start = proxy_url.find("://") + 3;
  const auto colon = proxy_url.rfind(':');
  const std::string proxy_host = proxy_url.substr(host_start, colon - host_start);
  const std::string proxy_port = proxy_url.substr(colon + 1);
  const auto authority_start = url.find("://") + 3;
  const std::string authority =
      url.substr(authority_start, url.find('/', authority_start) - authority_start);

  try {
    asio::io_context io;
    tcp::socket socket(io);
    asio::connect(socket, tcp::resolver(io).resolve(proxy_host, proxy_port));
    const std::string request = "GET " + url + " HTTP/1.1\r\nHost: " + authority +
                                "\r\nConnection: close\r\n\r\n";
    asio::write(socket, asio::buffer(request));
    std::string response;
    boost::system::error_code ec;
    asio::read(socket, asio::dynamic_buffer(response), ec);
    if (ec && ec != asio::error::eof) throw boost::system::system_error(ec);
    const auto status_end = response.find("\r\n");
    const auto body_start = response.find("\r\n\r\n");
    if (status_end == std::string::npos || body_start == std::string::npos) {
      std::cerr << "proxy_get: malformed response\n";
      return 1;
    }
    std::cout << response.substr(0, status_end) << "\n" << response.substr(body_start + 4);
    std::cout.flush();
  } catch (const std::exception& e) {
    std::cerr << "proxy_get: " << e.what() << "\n";
    return 1;
  }
  return 0;
}
