#pragma once

namespace tarnel {

// Lets the proxy hold as many sockets as the system allows this process: every tunnel holds two,
// so a soft limit of 1 024 (the usual default) would refuse clients after a few hundred tunnels
// and plain requests. Failure leaves the limit as it was.
void raise_descriptor_limit() noexcept;

}  // namespace tarnel
