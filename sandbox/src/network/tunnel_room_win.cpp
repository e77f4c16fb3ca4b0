// Windows does not tell how much a socket's send buffer holds: every read may fill the buffer,
// and a write that cannot complete keeps its rest privately.
#include "network/tunnel_copy.hpp"

namespace tarnel {

std::size_t send_room(boost::asio::ip::tcp::socket&, std::size_t limit) {
  return limit;
}

}  // namespace tarnel
