#pragma once

namespace tarnel {

// Lets the proxy hold as many sockets as the system allows this process: every tunnel holds two,
// and a bulk one on Linux two pipe ends per direction besides, so a soft limit of 1 024 (the usual
// default) would refuse clients after a few hundred tunnels. Failure leaves the limit as it was.
void raise_descriptor_limit() noexcept;

}  // namespace tarnel
