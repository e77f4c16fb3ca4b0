// Linux: the room is the socket's send buffer less the bytes it still holds (sent or not, until
// the peer acknowledges them).
#include <linux/sockios.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <algorithm>

#include "platform/tunnel_room.hpp"

namespace tarnel {

// The kernel counts buffer overhead too, so the room is only an estimate; and a nearly full
// destination is better served by one small read than by many tiny ones.
std::size_t send_room(boost::asio::ip::tcp::socket& to, std::size_t limit) {
  const int fd = to.native_handle();
  int buffer_size = 0;
  socklen_t length = sizeof buffer_size;
  int held = 0;
  if (::getsockopt(fd, SOL_SOCKET, SO_SNDBUF, &buffer_size, &length) != 0 ||
      ::ioctl(fd, SIOCOUTQ, &held) != 0) {
    return limit;
  }
  const auto room = static_cast<std::size_t>(std::max(buffer_size - held, 0));
  return std::clamp(room, std::min(kSmallRead, limit), limit);
}

}  // namespace tarnel
