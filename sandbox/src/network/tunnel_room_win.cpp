// Windows does not tell how much a socket's send buffer holds, and a write that cannot complete
// keeps its rest privately; so reads stay at 64 KiB there, which bounds what a blocked direction
// keeps.
#include <algorithm>

#include "network/tunnel_copy.hpp"

namespace tarnel {

std::size_t send_room(boost::asio::ip::tcp::socket&, std::size_t limit) {
  return std::min<std::size_t>(limit, 64 * 1024);
}

}  // namespace tarnel
