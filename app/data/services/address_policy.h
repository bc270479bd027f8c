// Which network addresses a fetch that a peer can trigger (a link preview) may connect to.
#pragma once

#include <QHostAddress>

#include <functional>

namespace ostrel {

// Decides, after name resolution, whether a connection to an address is allowed.
using AddressPolicy = std::function<bool(const QHostAddress &address)>;

// False for loopback, unspecified, link-local, private-network, shared (carrier NAT), multicast, broadcast
// and reserved addresses, IPv4 embedded in IPv6 included; true for everything else.
[[nodiscard]] bool isPublicAddress(const QHostAddress &address);

} // namespace ostrel
