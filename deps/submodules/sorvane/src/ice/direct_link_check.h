#pragma once

// Whether a remote address sits on the same network link as a local
// address, with no router between them.

#include <address.h>

#include "ice/network_interfaces.h"

namespace sorvane {

bool IsDirectLinkPeer(const NiceAddress& local, const NiceAddress& remote);
bool IsDirectLinkPeer(const NiceAddress& local, const NiceAddress& remote, const NetworkInterfaceSource& interfaces,
                      const RouteSource& routes);

}  // namespace sorvane
