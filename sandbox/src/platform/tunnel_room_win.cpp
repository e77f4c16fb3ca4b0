// Windows does not tell how much a socket's send buffer holds, and a write that cannot complete
// keeps its rest privately; so reads stay small there, which bounds what a blocked direction
// keeps.
#include "platform/tunnel_room.hpp"

namespace tarnel {

std::size_t send_room(boost::asio::ip::tcp::socket&, std::size_t) {
  return kSmallRead;
}

}  // namespace tarnel
