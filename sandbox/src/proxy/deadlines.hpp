#pragma once
// How long the proxy waits on a peer that has stopped talking. Each bounds a wait in which a
// silent peer would otherwise hold a connection (and its descriptors) for good. Established
// tunnels have none: a tunnel idle for hours is legitimate.
#include <chrono>

namespace tarnel {

struct Deadlines {
  using Duration = std::chrono::steady_clock::duration;

  // From the first byte of a request (or the connection's start) to the end of its head; also
  // bounds the SOCKS5 greeting and request. Clients send a head in one go, so a minute is ample
  // for the slowest link (nginx client_header_timeout, HAProxy timeout http-request).
  Duration request_head = std::chrono::seconds(60);
  // An HTTP/1.1 connection with no request under way, between two requests. Above the 60 s idle
  // time clients keep pooled connections for, so a client does not lose a connection it is about
  // to reuse (nginx keepalive_timeout).
  Duration keep_alive = std::chrono::seconds(75);
  // Dialling a destination, all its addresses together. Well above the time TCP gives up on
  // one lost SYN, below what the system waits (minutes) for a host that never answers (nginx
  // proxy_connect_timeout, squid connect_timeout).
  Duration connect = std::chrono::seconds(60);
  // From the request's end to the destination's response head. Long-poll and slow-generating
  // servers answer after minutes, so this is generous, as squid's read_timeout is; it only ends
  // waits on a destination that has hung.
  Duration response_head = std::chrono::seconds(300);
};

}  // namespace tarnel
